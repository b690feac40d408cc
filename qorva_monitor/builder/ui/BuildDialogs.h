// The Build a Job window's sub-dialogs and file tools, and the main window's Submit a Job
// window: requirements, preferences, limits, checkpoint fields, resources, nodes, custom task
// geometry, network, Gridframe, MCM options, cluster selection and cluster files, the script
// window, Save, Restore, View Entire Job, Submit, the class chooser and the feature and pool
// choices. Each is built with the main form's field engine (bldCreate_Field) where it has a
// field table, registers its shell, fields, toggles and buttons with the window's BuilderForm,
// and hands every user action to the data side (qorva_monitor/builder/core BuilderDialogs.h,
// BuilderFiles.h). bld_install_dialogs (BuildMainForm.h) registers them all.
//
// Thread safety: owned by the toolkit's event thread, as every widget.
#ifndef QV_MONITOR_BUILDER_UI_BUILDDIALOGS_H
#define QV_MONITOR_BUILDER_UI_BUILDDIALOGS_H

#include <X11/Intrinsic.h>

// File > Submit a Job...: builds the "submit" window on the first call, then raises it.
// XtCallbackProc form.
void BuildSubmit(Widget w, XtPointer client, XtPointer call);

// For testing: the Submit a Job window's shell and file selection box (null before the first
// BuildSubmit).
Widget TEST_submit_shell();
Widget TEST_submit_box();

#endif
