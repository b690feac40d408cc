/*
 * Drives a running front end from outside over two channels: a probe socket that answers questions
 * about widgets, and an X connection that plays pointer and key events through XTEST. An action
 * typically asks the probe for a widget's position and size, works out a point on the screen and
 * clicks there, so the program gets its input as from a real user. The window and input methods
 * use the connection made by open, which must succeed first; the probe questions do not need it.
 * Clicks share the time of the last one, which keeps separate clicks from merging into a double
 * click.
 */
#include "tests/gui/GuiDriver.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "qvapi/stream/UnixSocket.h"
#include "tests/e2e/ClusterRun.h"

namespace gui_test {
namespace {

// Works in one pass from the left, so an escaped backslash is used up before the next character is
// looked at: backslash, backslash, n gives a backslash and an n, not a newline. A lone backslash
// at the end is kept.
std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      ++i;
      out += v[i] == 'n' ? '\n' : v[i];
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

// Empty lines inside the value are kept, but a newline at its end adds no further element.
std::vector<std::string> linesOf(const std::string& value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  std::istringstream in(value);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

GuiDriver::GuiDriver(std::string display, std::string authFile, std::string probeSocket)
    : display_(std::move(display)), auth_(std::move(authFile)), probe_(std::move(probeSocket)) {}

GuiDriver::~GuiDriver() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

bool GuiDriver::open(std::string* why) {
  // Xlib reads the authorization file named by XAUTHORITY when it connects.
  setenv("XAUTHORITY", auth_.c_str(), 1);
  dpy_ = XOpenDisplay(display_.c_str());
  if (dpy_ == nullptr) {
    *why = "cannot open display " + display_ + " with " + auth_;
    return false;
  }
  // Clicks and keys depend on this extension. If it is lacking, the connection stays open until
  // the destructor closes it.
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy_, &event, &error, &major, &minor)) {
    *why = "the server has no XTEST extension";
    return false;
  }
  return true;
}

// Each request uses a connection of its own. A failed connection or a short write gives an empty
// answer, so a caller that compares a key with "1" sees a plain no and can poll again.
ProbeAnswer GuiDriver::ask(const std::string& request) const {
  ProbeAnswer out;
  std::unique_ptr<UnixSocket> s(UnixSocket::connect(probe_.c_str(), 5000));
  if (!s) return out;
  const std::string line = request + "\n";
  if (s->write(line.data(), static_cast<int>(line.size()), 5000) != static_cast<int>(line.size())) return out;
  std::string text;
  char buf[4096];
  for (;;) {
    int n = s->read(buf, sizeof buf, 10000);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == "end") break;
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    // Only the first equals sign separates, so a value may hold more of them. Unescaping has to
    // come after the split into lines, since it can put newlines into the value.
    const std::string key = l.substr(0, eq), value = unescape(l.substr(eq + 1));
    // A key that repeats (shells) collects its values one a line.
    auto it = out.find(key);
    if (it == out.end())
      out[key] = value;
    else
      it->second += "\n" + value;
  }
  return out;
}

bool GuiDriver::waitFor(const std::function<bool()>& pred, int ms) { return e2e::waitFor(pred, ms); }

bool GuiDriver::waitIdle(int ms) const {
  // An unanswered request has no idle key and counts as busy, so polling goes on until the time is
  // up.
  return waitFor([&] { return ask("idle")["idle"] == "1"; }, ms);
}

Window GuiDriver::windowTitled(const std::string& title) const {
  // Only direct children of the root are searched, which finds a top-level window as long as no
  // window manager has put it inside a frame.
  Window root = DefaultRootWindow(dpy_), parent = 0, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(dpy_, root, &root, &parent, &kids, &n)) return 0;
  // A shown window of that title wins over one not (yet) mapped.
  for (unsigned i = 0; i < n && !isViewable(found); ++i) {
    char* name = nullptr;
    if (XFetchName(dpy_, kids[i], &name) && name != nullptr) {
      if (title == name && (found == 0 || isViewable(kids[i]))) found = kids[i];
      XFree(name);
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

bool GuiDriver::isViewable(Window window) const {
  XWindowAttributes a;
  return window != 0 && XGetWindowAttributes(dpy_, window, &a) && a.map_state == IsViewable;
}

std::string GuiDriver::sizeOf(Window window) const {
  XWindowAttributes a;
  if (window == 0 || !XGetWindowAttributes(dpy_, window, &a)) return "";
  return std::to_string(a.width) + "x" + std::to_string(a.height);
}

void GuiDriver::moveTo(int x, int y) {
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
  // Xlib buffers requests; the sync sends the motion and returns once the server has processed it.
  XSync(dpy_, False);
}

void GuiDriver::click(int x, int y, unsigned button) {
  moveTo(x, y);
  // A press soon after the last click would make the toolkit see a double click: the server
  // holds this press back until the multi-click interval since that click has passed.
  const auto now = std::chrono::steady_clock::now();
  const long since = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - lastClick_).count());
  const unsigned long delay = since < kMultiClickMs ? static_cast<unsigned long>(kMultiClickMs - since) : 0;
  XTestFakeButtonEvent(dpy_, button, True, delay);
  XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  XSync(dpy_, False);
  lastClick_ = std::chrono::steady_clock::now();
}

void GuiDriver::doubleClick(int x, int y, unsigned button) {
  click(x, y, button);
  // The first click has already waited out the interval since any earlier one. This second press
  // carries no delay, so that the toolkit pairs it with the first.
  XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  XSync(dpy_, False);
  lastClick_ = std::chrono::steady_clock::now();
}

bool GuiDriver::pointAt(const std::string& path) {
  ProbeAnswer w = widget(path);
  if (w["found"] != "1" || w["viewable"] != "1") return false;
  moveTo(std::atoi(w["x"].c_str()) + std::atoi(w["width"].c_str()) / 2,
         std::atoi(w["y"].c_str()) + std::atoi(w["height"].c_str()) / 2);
  return true;
}

bool GuiDriver::clickWidget(const std::string& path, unsigned button) {
  ProbeAnswer w = widget(path);
  if (w["found"] != "1" || w["viewable"] != "1") return false;
  click(std::atoi(w["x"].c_str()) + std::atoi(w["width"].c_str()) / 2,
        std::atoi(w["y"].c_str()) + std::atoi(w["height"].c_str()) / 2, button);
  return true;
}

bool GuiDriver::clickListItem(const std::string& path, int position, bool twice) {
  ProbeAnswer w = widget(path);
  if (w["found"] != "1" || w["viewable"] != "1") return false;
  // Each line holds position, x, y, width and height, with x and y relative to the list. For a
  // list at 200,300 the line "3 2 40 100 18" puts the click for position 3 at 200+2+50=252 and
  // 300+40+9=349. A position without a line gives false.
  for (const std::string& line : linesOf(w["item_bounds"])) {
    std::vector<std::string> b = wordsOf(line);
    if (b.size() != 5 || std::atoi(b[0].c_str()) != position) continue;
    const int x = std::atoi(w["x"].c_str()) + std::atoi(b[1].c_str()) + std::atoi(b[3].c_str()) / 2;
    const int y = std::atoi(w["y"].c_str()) + std::atoi(b[2].c_str()) + std::atoi(b[4].c_str()) / 2;
    if (twice)
      doubleClick(x, y);
    else
      click(x, y);
    return true;
  }
  return false;
}

bool GuiDriver::chooseMenu(const std::string& menubar, const std::string& cascade, const std::string& entry, int ms) {
  const std::string cascadePath = menubar + "." + cascade, entryPath = menubar + "*" + entry;
  // The entry becomes viewable only once the click on the cascade has posted its menu, hence two
  // waits in this order. Each may take ms, so the call can last about twice that.
  if (!waitFor([&] { return widget(cascadePath)["viewable"] == "1"; }, ms) || !clickWidget(cascadePath)) return false;
  if (!waitFor([&] { return widget(entryPath)["viewable"] == "1"; }, ms)) return false;
  return clickWidget(entryPath);
}

void GuiDriver::type(const std::string& text) {
  const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
  for (char c : text) {
    // Latin-1 characters have their own code as keysym; the cast through unsigned char keeps those
    // above 127 from turning negative.
    KeySym sym = c == '\n'   ? XK_Return
                 : c == '\t' ? XK_Tab
                 : c == '\b' ? XK_BackSpace
                             : static_cast<KeySym>(static_cast<unsigned char>(c));
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    // A character that no key of the server's keyboard map produces is left out without notice.
    if (code == 0) continue;
    // The character is the shifted symbol of its key when the unshifted one is another.
    const bool shifted = XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym;
    // Shift is held for this one character only: where a and A share a key, A becomes shift down,
    // key down, key up, shift up.
    if (shifted) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
  }
  XSync(dpy_, False);
}

// Sends the message a window manager sends for its close button, so the program itself decides
// what to do. True means only that the message was sent, not that the window has gone.
bool GuiDriver::deleteWindow(Window window) {
  if (window == 0) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(dpy_, window, False, NoEventMask, &e) != 0;
  XSync(dpy_, False);
  return sent;
}

bool GuiDriver::screenshot(Window window, const std::string& dir, const std::string& name, int width, int height,
                           std::string* why) const {
  // The error code overload does not throw; if the directory cannot be made, xwd fails to write
  // and its message reaches why.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string xwd = dir + "/" + name + ".xwd", png = dir + "/" + name + ".png";
  e2e::RunOptions o;
  o.env = {"DISPLAY=" + display_, "XAUTHORITY=" + auth_};
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(window));
  // The programs by their full paths: the picture tools of the system, not a stand-in of PATH.
  e2e::CommandResult r = e2e::runCommand({"/usr/bin/xwd", "-display", display_, "-id", id, "-silent", "-out", xwd}, o);
  if (r.status != 0) {
    *why = "xwd: " + r.out + r.err;
    return false;
  }
  r = e2e::runCommand({"/usr/bin/convert", "xwd:" + xwd, "png:" + png}, o);
  // Removed before the status is checked, so the raw dump does not stay behind when the conversion
  // fails.
  std::filesystem::remove(xwd, ec);
  if (r.status != 0) {
    *why = "convert: " + r.out + r.err;
    return false;
  }
  // Prints width, height and the number of distinct colours, such as "620 835 57".
  r = e2e::runCommand({"/usr/bin/identify", "-format", "%w %h %k", png}, o);
  std::vector<std::string> w = wordsOf(r.out);
  if (r.status != 0 || w.size() != 3) {
    *why = "identify: " + r.out + r.err;
    return false;
  }
  if (std::atoi(w[0].c_str()) != width || std::atoi(w[1].c_str()) != height) {
    *why = png + " is " + w[0] + "x" + w[1] + ", not " + std::to_string(width) + "x" + std::to_string(height);
    return false;
  }
  // A window that has not been drawn yet can have the right size, so a picture of one colour
  // counts as a failure. The PNG stays on disk for inspection.
  if (std::atoi(w[2].c_str()) <= 1) {
    *why = png + " has a single colour";
    return false;
  }
  return true;
}

}  // namespace gui_test
