// What the data side's menu actions ask of the toolkit layer: the details window, the prompt
// and question dialogs, and the job list refresh. The toolkit layer installs its own sink; the
// library's default serves without a display (lines go to the message area, nothing can be
// asked so nothing that needs an answer runs, a refresh re-reads the job list).
//
// Titles are catalogue entries of set 34 (XqMessage, the default text compiled in); prompt
// labels are numbers of set 35, help topics numbers of the help texts.
//
// Thread safety: owned by the front end's event thread.
#ifndef QV_MONITOR_CORE_XQACTIONSINK_H
#define QV_MONITOR_CORE_XQACTIONSINK_H

#include <functional>
#include <string>

#include "qorva_monitor/core/XqCommands.h"
#include "qorva_monitor/core/XqDprintf.h"

// A text prompt (or, with fileSelection, a file-selection prompt).
struct XqPrompt {
  XqMessage title;
  int label = 0;
  int help = 0;
  std::string preset;  // the text the field starts with
  bool fileSelection = false;
};

class XqActionSink {
 public:
  virtual ~XqActionSink() = default;
  // Shows lines in a details window titled title, help topic help.
  virtual void showLines(const XqMessage& title, int help, const XqLines& lines) = 0;
  // Asks for a text; ok runs with the typed text on OK, nothing runs on Cancel.
  virtual void prompt(const XqPrompt& prompt, std::function<void(const std::string&)> ok) = 0;
  // Asks question in the "verify" dialog titled title; yes runs on Yes only.
  virtual void confirm(const XqMessage& title, const XqMessage& question, std::function<void()> yes) = 0;
  // Refreshes the job list now (JobRefresh).
  virtual void refreshJobs() = 0;
};

// The sink in use; null restores the library's default.
XqActionSink& xq_action_sink();
void xq_set_action_sink(XqActionSink* sink);

#endif
