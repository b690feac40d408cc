// A private X server for the Motif layer's tests: one Xvfb started with -displayfd on the first
// use (no -auth: nobody else knows its number), one display connection and one application
// context for the whole test program, the server ended by its pid at exit. Widgets made by a
// test go under the returned toplevel; tests wait on conditions with run_until, never on time.
//
// Thread safety: the test program's main thread only.
#ifndef QV_MONITOR_UI_TESTING_XVFBDISPLAY_H
#define QV_MONITOR_UI_TESTING_XVFBDISPLAY_H

#include <X11/Intrinsic.h>

#include <functional>
#include <string>

namespace xqtest {

// Whether the Xvfb program is installed (tests skip only when it is not).
bool xvfb_available();

// Starts the server and the toolkit on first call and sets toplevel and AppContext (the
// layer's globals); answers false with *why when it could not. Later calls answer the same.
bool open_toolkit(std::string* why);

// Runs the event loop until done() holds or an overall guard of 20 seconds passes (so a broken
// runner fails the test instead of hanging it); answers done().
bool run_until(const std::function<bool()>& done);

// Runs the event loop until nothing is pending.
void run_idle();

}  // namespace xqtest

#endif
