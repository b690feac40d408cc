// The dialogues the menu actions open: the text and file prompts, the choices box, the "verify"
// question of actions that ask before they act, the list refreshes the actions ask for, and
// the toolkit's action sink (what the data side's entries show and ask goes through these).
//
// Each dialogue is created anew for every use and destroyed when it is answered; the handlers
// it was given live in a record owned by the dialogue and freed with it. A handler runs after
// the dialogue has been taken down, so it may open the next dialogue.
//
// Thread safety: owned by the toolkit's event thread (callbacks of AppContext).
#ifndef QV_MONITOR_UI_XQDIALOGS_H
#define QV_MONITOR_UI_XQDIALOGS_H

#include <X11/Intrinsic.h>

#include <functional>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqDprintf.h"

// What a prompt shows and accepts.
struct TkPromptSpec {
  int label = 0;                    // set 35 number of the label ("Enter data:" / "Enter file name:")
  const char* title = nullptr;      // dialogue title; null keeps the toolkit's
  int help = 0;                     // help topic; 0 (-1 for the file prompt) is topic 80
  std::string preset;               // the text (path) the field starts with
  XtCallbackProc filter = nullptr;  // modify-verify filter of the field; null: tkAscio
  XtPointer filter_data = nullptr;
};

// A text prompt "prompt": ok gets the typed text on OK, cancel (when given) runs on Cancel.
Widget tkPrompt(Widget parent, const TkPromptSpec& spec, std::function<void(const std::string&)> ok,
                std::function<void()> cancel = {});
// A file-selection prompt "prompt"; the directory mask is the preset's directory and "/*".
Widget tkFsbPrompt(Widget parent, const TkPromptSpec& spec, std::function<void(const std::string&)> ok);

// A selection dialogue name titled title over items. OK hands the chosen (or typed) text to ok;
// with must_match a text that is no item goes to no_match instead. With apply, an Apply button
// hands the text to it and the dialogue stays.
struct TkChoices {
  const char* name = "choices";
  const char* title = nullptr;
  const char* list_label = nullptr;
  std::vector<std::string> items;
  bool must_match = false;
  int help = 0;
  std::function<void(Widget box, const std::string&)> ok;
  std::function<void(Widget box, const std::string&)> no_match;
  std::function<void(Widget box, const std::string&)> apply;
};
Widget tkCreateChoicesBox(Widget parent, const TkChoices& choices);

// The monitor's compiled-in text of (set, number), else fallback.
const char* xq_compiled_text(int set, int number, const char* fallback);
// The compiled-in label of set 35 number number: the monitor's text for it, else "Enter data:"
// ("Enter file name:" for a file prompt).
const char* xq_prompt_label(int number, bool file);

// A set 34 title or question with its compiled-in default, as the catalogue gives it.
const char* xq_text(const XqMessage& m);

// Asks question in a "verify" question dialogue titled title when the prompt resource is on
// (Prompt), else runs yes at once; with always, asks whatever the resource says.
void xq_confirm(const XqMessage& title, const XqMessage& question, std::function<void()> yes, bool always = false);

// The list refreshes the actions ask for at once: the main window's JobRefresh and HostRefresh
// (qorva_monitor/ui/XqMainWindow.h) unless a test replaces them.
extern std::function<void()> xq_refresh_jobs;
extern std::function<void()> xq_refresh_machines;
// A one-shot job list refresh ms milliseconds from now (the actions' "refresh later"), through
// the main window's timers.
void xq_refresh_jobs_later(int ms);

// Makes the toolkit's dialogues the data side's action sink.
void tk_install_action_sink();

// The lines of a list of the project's strings, for the toolkit's list calls.
template <typename S>
std::vector<std::string> xq_std_lines(const std::vector<S>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const S& l : lines) out.emplace_back(l.c_str());
  return out;
}

// For testing: the dialogues now open, oldest first (prompts, choices, questions).
const std::vector<Widget>& TEST_open_dialogues();

#endif
