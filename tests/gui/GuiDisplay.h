// A private X server for one end-to-end case: Xvfb started with -displayfd (it picks a free
// display number and reports it once it accepts connections), no TCP listener, and an
// authorization file with a fresh cookie that only the front end's user (and root) can read.
// Ended by its pid. Tests only.
//
// Thread safety: owned by the test thread that made it.
#ifndef QV_TESTS_GUI_GUIDISPLAY_H
#define QV_TESTS_GUI_GUIDISPLAY_H

#include <sys/types.h>

#include <string>

namespace gui_test {

class GuiDisplay {
 public:
  GuiDisplay() = default;
  ~GuiDisplay();
  GuiDisplay(const GuiDisplay&) = delete;
  GuiDisplay& operator=(const GuiDisplay&) = delete;

  // Starts the server; the authorization file is dir/xauth, owned by user (mode 0600). false
  // with *why when the server did not come up.
  bool start(const std::string& dir, const std::string& user, std::string* why);
  // Ends the server (SIGTERM, then a wait for it).
  void stop();

  // ":N", and the authorization file, for DISPLAY and XAUTHORITY.
  const std::string& name() const { return name_; }
  const std::string& authFile() const { return auth_; }

 private:
  pid_t pid_ = -1;
  std::string name_, auth_;
};

}  // namespace gui_test

#endif
