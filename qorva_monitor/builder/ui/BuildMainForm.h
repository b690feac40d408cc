// The Build a Job window: the top-level shell "builder" (title "Build a Job") with its menu bar
// (Tools, Edit, Help), the basic fields of the current step in a scrolled frame, the radio boxes
// below them, the eight buttons that open the sub-dialogs and the Submit, Save and Close
// buttons. The window is built on the first File > Build a Job and lives until the program
// ends; Close only hides it. It shows one step at a time; the steps, their checks and the
// commit are the data side's (qorva_monitor/builder/core), which reaches the widgets through
// this window's BuilderForm by row handle ("BuildExecutable", "BuildNodeModel", ...).
//
// Fields are made from the data side's field tables by bldCreate_Field: a form named after the
// row holding a label and an input named "input" (a text field, a combo box or a radio box of
// toggles named after the toggle rows). The sub-dialogs (requirements, preferences, limits,
// resources, checkpoint, nodes, network, Gridframe, MCM options, cluster files) are made by
// their own code with the same engine and register their shells, fields, toggles and buttons
// here, so the form commit reaches them too; each dialog's opener is registered by its window
// name (bld_set_dialog_opener) and called once, hidden, while the main form is built.
//
// Thread safety: owned by the toolkit's event thread, as every widget.
#ifndef QV_MONITOR_BUILDER_UI_BUILDMAINFORM_H
#define QV_MONITOR_BUILDER_UI_BUILDMAINFORM_H

#include <X11/Intrinsic.h>

#include <functional>
#include <string>

#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderProc.h"

// Makes File > Build a Job open this window (the programs call it before the main window is
// built; the entry is insensitive without it).
void bld_install();

// The menu handler: builds the window on the first call, then applies the job type (client
// data, 0 from the File menu) and raises the window. XtCallbackProc form.
void BuildJob(Widget w, XtPointer job_type, XtPointer call);

// The job the window shows (created with the window's first build) and the window's shell
// (null before it).
BuilderJob& builder_job();
Widget builder_shell();

// ---- the field engine (also for the sub-dialogs) --------------------------------------------

// Creates one labelled field of a row in container, after anchor (null: the first field, at
// the container's top). layout 1 stacks fields (label left, input right), 0 places them side by
// side (label above). With wide the input ends at 80 per cent of the field's width so that a
// button fits to its right. A row whose name begins with "Cluster" creates nothing outside a
// multicluster set-up. Answers the field's form (null when nothing was made); the input and
// every toggle and button are registered under their handles and names, and committing them
// (Enter, a selection, a user's toggle change) calls the row's setter on builder_job().
Widget bldCreate_Field(Widget container, const BuilderFieldRow& row, Widget anchor, int layout, int wide);

// Registrations of the sub-dialogs' widgets with the window's BuilderForm.
void bld_register_window(const char* name, Widget shell);
void bld_register_field(const char* handle, Widget input);
void bld_register_toggle(const char* name, Widget toggle);
void bld_register_button(const char* handle, Widget button);
// The opener of a sub-dialog: called with first true while the main form is built (it builds
// the dialog hidden), then with false by the dialog's button and by BuilderForm::raiseDialog.
void bld_set_dialog_opener(const char* window, std::function<void(bool first)> open);
// Handlers of a button of the main form that the sub-dialogs' code provides (the "Choices" and
// "More" buttons by their handles).
void bld_set_button_action(const char* handle, std::function<void()> action);

// What shows an entry ("local,remote", "" empties) in row index of a cluster file window
// (BuilderForm::setClusterFile): the cluster file dialogs' code.
void bld_set_cluster_file_writer(std::function<void(const std::string& window, int index, const std::string& entry)> w);

// The sub-dialogs' code defines this to register its openers, actions and the cluster file
// writer; bld_install calls it when it is linked in.
void bld_install_dialogs() __attribute__((weak));

// Keys of bld_set_button_action that the main form runs: "BuildSubmit", "BuildSave" (the action
// buttons), "Tools_Set_Cluster", "Tools_Script", "Tools_Restore", "Tools_View_Job" (menu
// entries), and the handles of the fields' buttons ("BuildClassChoices", "BuildMCMopts",
// "BuildClusterInputMore", "BuildClusterOutputMore", "BuildReqFeaturesChoices", ...).

// The widget registered under a handle, toggle name or window name, or null (the end-to-end
// probe resolves the builder's fields by their handles).
Widget bld_handle_widget(const char* name);

#endif
