/*
 * Answers questions about a running Xt/Motif window over a local socket, so that a test can read
 * widget state from inside the process. Installing it creates the listener and registers it with
 * the Xt event loop, which then calls the handler when a peer connects. The handler reads one
 * request line, turns a path into a widget where the request needs one, and writes back key=value
 * lines closed by "end". It works on the live widget tree and needs the application context to
 * exist before installation.
 */
#include "tests/gui/XqProbe.h"

#include <Xm/List.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>
#include <X11/IntrinsicP.h>
#include <X11/ShellP.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qorva_monitor/builder/ui/BuildDialogs.h"
#include "qorva_monitor/builder/ui/BuildMainForm.h"
#include "qorva_monitor/ui/XqMainWindow.h"
#include "qorva_monitor/ui/XqRunner.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qvapi/stream/UnixSocket.h"

namespace {

// Stays null unless the probe is installed. The input callback dereferences it unchecked, which
// holds because the callback is registered only after listening succeeded.
std::unique_ptr<UnixSocket> g_listener;

// Keeps each value on one line of the answer. Backslashes are doubled so the reader can tell a
// real newline, sent as \n, from a backslash followed by the letter n, sent as \\n.
std::string escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void put(std::string& out, const std::string& key, const std::string& value) {
  out += key + "=" + escape(value) + "\n";
}

// Motif allocates the extracted text, so it is copied and released with XtFree. A null or
// unconvertible string gives "".
std::string xm_text(XmString s) {
  char* text = nullptr;
  if (s == nullptr || !XmStringGetLtoR(s, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text) || text == nullptr)
    return "";
  std::string out = text;
  XtFree(text);
  return out;
}

// The windows a path may begin with: the application shell's own tree, and the shells the
// toolkit layer makes as application shells of their own.
std::vector<Widget> roots() {
  std::vector<Widget> out;
  for (Widget w :
       {TEST_details_shell(), TEST_errdetails_shell(), TEST_help_shell(), builder_shell(), TEST_submit_shell()}) {
    if (w != nullptr) out.push_back(w);
  }
  for (Widget w : TEST_popen_windows()) out.push_back(w);
  return out;
}

// Resolves a path in order: empty means the application shell, then a builder handle, then a root
// whose name equals the part before the first dot, then a search below the application shell. For
// "details.*text" the first part is "details", and "*text" is looked up under that shell. A path
// such as "*prompt*Text" has no dot, matches no root by name and reaches the last search.
Widget find(const std::string& path) {
  if (path.empty()) return toplevel;
  // The job builder's fields, toggles and buttons by their row handles ("BuildExecutable").
  if (Widget w = bld_handle_widget(path.c_str())) return w;
  const std::string first = path.substr(0, path.find('.'));
  for (Widget root : roots()) {
    if (first != XtName(root)) continue;
    if (first.size() == path.size()) return root;
    if (Widget w = XtNameToWidget(root, path.substr(first.size() + 1).c_str())) return w;
  }
  return XtNameToWidget(toplevel, path.c_str());
}

void describe(Widget w, std::string& out) {
  put(out, "found", "1");
  put(out, "class", XtClass(w)->core_class.class_name);
  put(out, "name", XtName(w));
  const bool realized = XtIsRealized(w);
  // A gadget has no window of its own, so it reports window 0 and therefore viewable 0 even while
  // it shows on screen.
  Window win = realized && XtIsWidget(w) ? XtWindow(w) : 0;
  put(out, "window", std::to_string(win));
  Position x = 0, y = 0;
  if (realized) XtTranslateCoords(w, 0, 0, &x, &y);
  Dimension width = 0, height = 0;
  XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, nullptr);
  put(out, "x", std::to_string(x));
  put(out, "y", std::to_string(y));
  put(out, "width", std::to_string(width));
  put(out, "height", std::to_string(height));
  put(out, "managed", XtIsManaged(w) ? "1" : "0");
  bool viewable = false;
  if (win != 0) {
    XWindowAttributes a;
    if (XGetWindowAttributes(XtDisplay(w), win, &a)) viewable = a.map_state == IsViewable;
  }
  put(out, "viewable", viewable ? "1" : "0");
  put(out, "sensitive", XtIsSensitive(w) ? "1" : "0");
  if (XmIsLabel(w) || XmIsLabelGadget(w)) {
    XmString label = nullptr;
    XtVaGetValues(w, XmNlabelString, &label, nullptr);
    put(out, "label", xm_text(label));
    // Reading the label resource of a label hands out a copy that the caller must free, unlike the
    // list items below, which stay the list's own.
    XmStringFree(label);
  }
  if (XmIsText(w)) {
    char* t = XmTextGetString(w);
    put(out, "text", t != nullptr ? t : "");
    XtFree(t);
  } else if (XmIsTextField(w)) {
    char* t = XmTextFieldGetString(w);
    put(out, "text", t != nullptr ? t : "");
    XtFree(t);
  }
  if (XmIsList(w)) {
    int count = 0;
    XmStringTable items = nullptr;
    XtVaGetValues(w, XmNitemCount, &count, XmNitems, &items, nullptr);
    std::string all;
    for (int i = 0; i < count; ++i) all += xm_text(items[i]) + (i + 1 < count ? "\n" : "");
    put(out, "items", all);
    put(out, "item_count", std::to_string(count));
    int* positions = nullptr;
    int n = 0;
    std::string selected;
    // The position array is allocated only when something is selected, so it is freed only in this
    // branch. Positions count from 1 and are joined by spaces, as in "2 4".
    if (XmListGetSelectedPos(w, &positions, &n)) {
      for (int i = 0; i < n; ++i) selected += (i ? " " : "") + std::to_string(positions[i]);
      XtFree(reinterpret_cast<char*>(positions));
    }
    put(out, "selected", selected);
    // Where each shown item is, relative to the list: "<position> <x> <y> <width> <height>".
    std::string bounds;
    for (int i = 1; i <= count; ++i) {
      Position bx = 0, by = 0;
      Dimension bw = 0, bh = 0;
      // Items scrolled out of view have no bounds and are skipped, so this can hold fewer lines
      // than the item list. That is why each line carries its position.
      if (!XmListPosToBounds(w, i, &bx, &by, &bw, &bh)) continue;
      if (!bounds.empty()) bounds += "\n";
      bounds += std::to_string(i) + " " + std::to_string(bx) + " " + std::to_string(by) + " " + std::to_string(bw) +
                " " + std::to_string(bh);
    }
    put(out, "item_bounds", bounds);
  }
  if (XmIsToggleButton(w) || XmIsToggleButtonGadget(w)) put(out, "toggle", XmToggleButtonGetState(w) ? "1" : "0");
  if (XtIsWMShell(w)) {
    char* title = nullptr;
    XtVaGetValues(w, XmNtitle, &title, nullptr);
    put(out, "title", title != nullptr ? title : "");
  }
  if (XtIsComposite(w)) {
    WidgetList kids = nullptr;
    Cardinal n = 0;
    XtVaGetValues(w, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
    std::string names;
    for (Cardinal i = 0; i < n; ++i) names += std::string(XtName(kids[i])) + (i + 1 < n ? "\n" : "");
    put(out, "children", names);
  }
}

// Walks popup children as well as ordinary children, since Xt keeps the two in separate lists and
// a dialog shell may hang below any widget. Each shell that is up adds one line with name, tab and
// title.
void popped_up(Widget w, std::string& out) {
  if (XtIsShell(w) && reinterpret_cast<ShellWidget>(w)->shell.popped_up) {
    char* title = nullptr;
    if (XtIsWMShell(w)) XtVaGetValues(w, XmNtitle, &title, nullptr);
    put(out, "shell", std::string(XtName(w)) + "\t" + (title != nullptr ? title : ""));
  }
  // A gadget (a RectObj) has no popup list: only widgets carry the core part.
  if (!XtIsWidget(w)) return;
  for (Cardinal i = 0; i < w->core.num_popups; ++i) popped_up(w->core.popup_list[i], out);
  if (XtIsComposite(w)) {
    CompositeWidget c = reinterpret_cast<CompositeWidget>(w);
    for (Cardinal i = 0; i < c->composite.num_children; ++i) popped_up(c->composite.children[i], out);
  }
}

std::string answer(const std::string& request) {
  std::string out;
  const std::string verb = request.substr(0, request.find(' '));
  // "widget details.*text" splits into "widget" and "details.*text". A bare "widget" leaves the
  // argument empty, which selects the application shell.
  const std::string arg = request.size() > verb.size() ? request.substr(verb.size() + 1) : "";
  if (verb == "widget") {
    Widget w = find(arg);
    if (w == nullptr)
      put(out, "found", "0");
    else
      describe(w, out);
  } else if (verb == "shells") {
    // The application shell's tree holds its dialogs; the toolkit layer's own shells are roots.
    popped_up(toplevel, out);
    for (Widget root : roots()) popped_up(root, out);
  } else if (verb == "idle") {
    // Idle needs all three: no pending Xt events, timers or inputs, no running command and no
    // pending popen.
    const bool idle = XtAppPending(AppContext) == 0 && TEST_running_commands() == 0 && TEST_popen_pending() == 0;
    put(out, "idle", idle ? "1" : "0");
  } else if (verb == "commands") {
    for (const TkCommandRecord& c : TEST_command_log())
      put(out, "command", std::to_string(c.status) + "\t" + c.command);
  } else if (verb == "state") {
    put(out, "message_limit", std::to_string(message_area.limit));
    put(out, "job_refresh", std::to_string(Job_Refresh_Timeout));
    put(out, "host_refresh", std::to_string(Host_Refresh_Timeout));
  } else {
    put(out, "error", "unknown request " + verb);
  }
  // Every other line holds a key and an equals sign, so a bare "end" cannot be mistaken for data.
  return out + "end\n";
}

// One connection: its request line, then the answer. A peer that sends nothing within the
// limit is dropped, so a broken test cannot hang the window.
void serve(XtPointer, int*, XtInputId*) {
  std::unique_ptr<UnixSocket> peer(g_listener->accept(0));
  if (!peer) return;
  std::string request;
  char c;
  // Reading byte by byte stops exactly at the newline, and the size cap bounds a request that
  // never sends one.
  while (request.size() < 4096) {
    int n = peer->read(&c, 1, 5000);
    if (n <= 0 || c == '\n') break;
    request += c;
  }
  const std::string text = answer(request);
  peer->write(text.data(), static_cast<int>(text.size()), 5000);
}

}  // namespace

void xq_probe_install() {
  const char* path = std::getenv("XQ_PROBE_SOCKET");
  // Without a socket path in the environment the program runs with no listener at all.
  if (path == nullptr || *path == '\0') return;
  g_listener.reset(UnixSocket::listen(path));
  if (!g_listener) {
    std::fprintf(stderr, "xqorva probe: cannot listen on %s\n", path);
    std::exit(2);
  }
  XtAppAddInput(AppContext, g_listener->fd(), reinterpret_cast<XtPointer>(XtInputReadMask), serve, nullptr);
}
