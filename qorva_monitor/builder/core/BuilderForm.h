// What the job builder's data side asks of its windows: read or set a field by its row handle,
// switch toggles, change sensitivity, raise or pop down a sub-dialog, show an error, information
// or question dialog in a window, relabel the Submit button, show a cluster file row, and run
// a submission. The Motif forms of qorva_monitor/builder/ui implement it; the data side's
// tests use BuilderFormRecorder, which keeps the values and records every dialog and message.
//
// Names are plain words the two sides agree on:
// - a row handle is "Build" followed by the row's name in the builder's field tables
//   ("BuildExecutable", "BuildWorkdir", "BuildClusterOutput", "BuildNodeModel", ...); a button
//   is named likewise ("BuildCkpt", "BuildMCMopts", "BuildSubmit");
// - a toggle is named by its row's toggle name ("Restart_yes", "Notify_Never", "MPI", ...);
// - a window is "builder" (the Build a Job window) or a sub-dialog's name, which is the name of
//   the main form's button that opens it ("Nodes", "Network", "Requirements", "Resources",
//   "Preferences", "Limits", "Ckpt", "Gridframe") or "MCMopts", "ClusterInput",
//   "ClusterOutput".
// An unknown handle reads as "" (or off) and a change to it is ignored.
//
// Thread safety: owned by the front end's event thread, as the widgets behind it.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERFORM_H
#define QV_MONITOR_BUILDER_CORE_BUILDERFORM_H

#include <functional>
#include <string>

#include "qorva_monitor/core/XqDprintf.h"

// The window names used by the data side.
inline constexpr const char* kBuilderWindow = "builder";

class BuilderForm {
 public:
  virtual ~BuilderForm() = default;

  // ---- fields, toggles, sensitivity ----------------------------------------------------------
  // The text of the row's input ("" when the row does not exist).
  virtual std::string getField(const std::string& row) = 0;
  virtual void setField(const std::string& row, const std::string& text) = 0;
  // Whether the toggle is on (off when it does not exist).
  virtual bool getToggle(const std::string& toggle) = 0;
  // Switches the toggle; with notify its value-changed callback runs as for a click.
  virtual void setToggle(const std::string& toggle, bool on, bool notify) = 0;
  virtual void setSensitive(const std::string& handle, bool sensitive) = 0;
  // The label of a button or toggle, or the title of a window, by its handle or name.
  virtual void setLabel(const std::string& /*handle*/, const std::string& /*text*/) {}

  // ---- windows -------------------------------------------------------------------------------
  // Whether the window has been built (sub-dialogs are built on first use).
  virtual bool windowExists(const std::string& window) = 0;
  // Builds the sub-dialog when needed and raises it.
  virtual void raiseDialog(const std::string& window) = 0;
  // Pops the sub-dialog down when it is up.
  virtual void popdownDialog(const std::string& window) = 0;
  // An error dialog in window, titled "Error", with the help topic (0 none).
  virtual void showError(const std::string& window, const std::string& text, int help) = 0;
  // An information dialog named name in window, titled "Information", with the help topic.
  virtual void showInfo(const std::string& window, const std::string& name, const std::string& text, int help) = 0;
  // The question dialog "verify" in window. When the Prompt setting is off and always is
  // false, yes runs at once and nothing is shown; otherwise yes runs on Yes (OK) and no on No
  // (Cancel or a close). Either may be empty.
  virtual void ask(const std::string& window, const XqMessage& title, const XqMessage& question,
                   std::function<void()> yes, std::function<void()> no, bool always) = 0;

  // ---- the cluster parts ---------------------------------------------------------------------
  // Relabels the Submit button for the cluster text (bldJobSubmitCluster).
  virtual void relabelSubmit(const std::string& cluster) = 0;
  // Shows entry (a "local,remote" text, "" empties the row) in row index (0-based) of the
  // cluster file window ("ClusterOutput" or "ClusterInput"); a row that does not exist yet is
  // added (build_set_cluster_file). Nothing when the window does not exist.
  virtual void setClusterFile(const std::string& window, int index, const std::string& entry) = 0;

  // ---- submission ----------------------------------------------------------------------------
  // Runs the submit command line (the path already quoted in it) through the command runner.
  // When it has ended: for a temporary file (the builder's own) the file at path is removed
  // and the job list refreshed once no other submission runs (cmdSubmit_Cleanup), else only
  // the refresh (cmdSubmit_Refresh).
  virtual void runSubmit(const std::string& line, const std::string& path, bool temporary) = 0;
};

// A form with no window: reads give "", changes are dropped, questions run nothing and a
// submission is not run: it ends at once through cmdSubmit_Cleanup (a temporary file is
// removed, so nothing is left in /tmp) or cmdSubmit_Refresh. The builder's state uses it until
// a form is attached.
BuilderForm& builder_null_form();

#endif
