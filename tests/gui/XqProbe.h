// The probe of the front end's end-to-end tests: xqorva_probe and xqorva_so_probe are the
// front end's own library and main with this probe added. It serves, from the toolkit's event
// loop, what the tests need to see of the window (widgets by Xt name path, the shells popped up,
// whether the front end is idle) on a Unix socket whose path the test gives in XQ_PROBE_SOCKET,
// inside a directory only the front end's user can enter. The probe never acts on the window:
// the test's driver does, through the X server (GuiDriver.h).
//
// Protocol: one request line a connection; the answer is lines "key=value" (values with "\\"
// written "\\\\" and a newline "\\n") ended by the line "end". Requests:
//   widget <path>   a widget found by XtNameToWidget from the application shell, or from a
//                   window of its own when the path begins with that shell's name: found, class,
//                   window, x, y (root position), width, height, managed, viewable, sensitive,
//                   and as the class has them: label, text, items (one a line), selected
//                   (positions, blank-separated), item_bounds (of each shown item, one a line:
//                   position, x, y, width, height relative to the list), toggle, title,
//                   children (names, one a line); a path that is a job builder handle
//                   ("BuildExecutable", "Notify_Never", "builder") names that field's input,
//                   toggle, button or window
//   shells          the popped-up shells: name and title, one "shell=<name>\t<title>" each
//   commands        the runner's ended commands, oldest first: "command=<exit code>\t<line>" each
//   idle            idle=1 when no event, due timer or command of the runner is pending
//   state           message_limit and the two automatic refresh intervals
//
// Thread safety: owned by the toolkit's event thread.
#ifndef QV_TESTS_GUI_XQPROBE_H
#define QV_TESTS_GUI_XQPROBE_H

// Starts serving when XQ_PROBE_SOCKET is set (run from startup just before the event loop).
void xq_probe_install();

#endif
