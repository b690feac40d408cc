// The end-to-end tests' hands and eyes on the front end's window. The hands go through the X
// server: pointer moves, clicks and key strokes through the XTEST extension (so the toolkit's
// own sensitivity, translations and focus decide what happens) and, since no window manager
// runs, the WM_DELETE_WINDOW message a window manager would send. The eyes are the front end's
// probe (tests/gui/XqProbe.h) and screenshots (xwd, made into PNG by ImageMagick's convert and
// checked with identify). Tests only.
//
// Thread safety: owned by the test thread that made it.
#ifndef QV_TESTS_GUI_GUIDRIVER_H
#define QV_TESTS_GUI_GUIDRIVER_H

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace gui_test {

// A probe answer: key to value (lists are one item a line).
using ProbeAnswer = std::map<std::string, std::string>;

// The lines of a list value ("" is no line).
std::vector<std::string> linesOf(const std::string& value);
// The blank-separated words of a text.
std::vector<std::string> wordsOf(const std::string& text);

class GuiDriver {
 public:
  // display ":N" with its authorization file; probeSocket the front end's probe.
  GuiDriver(std::string display, std::string authFile, std::string probeSocket);
  ~GuiDriver();
  GuiDriver(const GuiDriver&) = delete;
  GuiDriver& operator=(const GuiDriver&) = delete;

  // Connects to the server and checks for XTEST. false with *why.
  bool open(std::string* why);

  // One probe request; an empty answer when the probe did not answer (the front end ended).
  ProbeAnswer ask(const std::string& request) const;
  ProbeAnswer widget(const std::string& path) const { return ask("widget " + path); }
  // Waits up to ms until pred holds, polling every 50 ms; pred's last answer.
  static bool waitFor(const std::function<bool()>& pred, int ms);
  // Waits until the probe says the front end is idle.
  bool waitIdle(int ms) const;

  // A top-level window whose WM_NAME is title (a viewable one when there is one), or 0.
  Window windowTitled(const std::string& title) const;
  // Whether window is mapped and all its ancestors are.
  bool isViewable(Window window) const;
  // "<width>x<height>" of window ("" when there is no such window).
  std::string sizeOf(Window window) const;
  // Pointer to a root position; button press and release there.
  void moveTo(int x, int y);
  // A single click: never taken together with the click before it as a double click.
  void click(int x, int y, unsigned button = 1);
  // Two clicks within the toolkit's multi-click interval.
  void doubleClick(int x, int y, unsigned button = 1);
  // Clicks the middle of a widget the probe finds; false when it is not shown.
  bool clickWidget(const std::string& path, unsigned button = 1);
  // Clicks (or double-clicks) the middle of the shown item at position (1-based) of the list
  // at path; false when the list or the item is not shown.
  bool clickListItem(const std::string& path, int position, bool twice = false);
  // Chooses entry of the pulldown of cascade in the menubar at menubar (Xt paths below the
  // application shell): a click on the cascade posts the pulldown, a click on the shown entry
  // activates it. false when either is not shown within ms.
  bool chooseMenu(const std::string& menubar, const std::string& cascade, const std::string& entry, int ms);
  // Moves the pointer to the middle of a shown widget (with the pointer focus policy, its
  // window then takes the keys); false when it is not shown.
  bool pointAt(const std::string& path);
  // Types text with the key strokes that make each character ("\n" Return, "\b" BackSpace).
  void type(const std::string& text);
  // Sends WM_DELETE_WINDOW to window, as a window manager does on close.
  bool deleteWindow(Window window);

  // Takes a screenshot of window into dir/name.png (dir is made); false with *why, also when
  // the picture is not width x height or has a single colour.
  bool screenshot(Window window, const std::string& dir, const std::string& name, int width, int height,
                  std::string* why) const;

 private:
  // Longer than the toolkit's multi-click interval (its default is 200 ms).
  static constexpr long kMultiClickMs = 600;

  std::string display_, auth_, probe_;
  Display* dpy_ = nullptr;
  std::chrono::steady_clock::time_point lastClick_{};
};

}  // namespace gui_test

#endif
