// The launch dialogue of a multicluster: started without a selected cluster, the front end
// offers to start a copy of itself for each other configured cluster (a check box per cluster,
// all checked). Start runs, for each checked cluster in configuration order, the program with
// -X and that cluster, the start-up arguments and the main window's size, each copy placed
// 100 pixels right and 25 pixels down from the one before.
//
// The cluster name and every start-up argument reach the command line as shell words of their
// own, so neither can add a command.
//
// Thread safety: owned by the toolkit's event thread.
#ifndef QV_MONITOR_UI_XQLAUNCHDIALOG_H
#define QV_MONITOR_UI_XQLAUNCHDIALOG_H

#include <X11/Intrinsic.h>

#include <string>

// Opens the dialogue over main (the application shell); returns the dialogue's shell.
Widget tkLaunchDialog(Widget main);
// The Start button (XtCallbackProc form).
void cluster_launch_cb(Widget, XtPointer, XtPointer);

// The command that starts the copy for cluster at (x, y) with the main window's size.
std::string xq_launch_command(const std::string& cluster, const std::string& args, int width, int height, int x, int y);

#endif
