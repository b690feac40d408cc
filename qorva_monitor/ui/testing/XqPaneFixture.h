// The fixture of the menu and action tests: the main window's three panes with their menus
// under a shell of the private X server, a recording runner for the commands, rows put straight
// into the job and machine lists (and their lines into the panes), the messages collected from
// the message area, the main window's timers recorded instead of run, and the list refreshes
// counted. For tests only.
//
// Thread safety: the test program's main thread only.
#ifndef QV_MONITOR_UI_TESTING_XQPANEFIXTURE_H
#define QV_MONITOR_UI_TESTING_XQPANEFIXTURE_H

#include <gtest/gtest.h>

#include <X11/Intrinsic.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqActionFakes.h"
#include "qorva_monitor/ui/XqMainWindow.h"

namespace xqtest {

// Timers recorded, run only when a test fires them.
class RecordingTimers : public XqTimerSource {
 public:
  unsigned long add(int ms, std::function<void()> fn) override {
    pending.push_back({++last, ms, std::move(fn)});
    return last;
  }
  void remove(unsigned long id) override {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->id == id) {
        pending.erase(it);
        return;
      }
    }
  }
  struct Timer {
    unsigned long id;
    int ms;
    std::function<void()> fn;
  };
  std::vector<Timer> pending;
  unsigned long last = 0;
};

struct JobRow {
  const char* host;
  int job;
  const char* owner;
  int prio = 50;
};

class PaneFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the panes and their menus (full or submit-only) with the facts set so far.
  void build(bool submit_only = false);
  // Replaces the job rows (and the pane's lines, keeping its selection by id).
  void set_jobs(const std::vector<JobRow>& rows);
  void set_machines(const std::vector<const char*>& names);
  // Selects the 1-based lines of a list (the others deselected).
  void select_jobs(const std::vector<int>& positions);
  void select_machines(const std::vector<int>& positions);

  // What the message area holds.
  std::string messages() const;
  // The widget at a name path under the shell ("*job_status*Actions_Cancel"), or null.
  Widget find(const char* path) const;
  // The label text of a label or button.
  static std::string label(Widget w);
  // The dialogues open now whose name is name (newest last).
  std::vector<Widget> dialogues(const char* name) const;
  // The message text of a message dialogue.
  static std::string message_of(Widget dialog);
  // Answers a question / prompt / choices dialogue: OK (Yes) or Cancel (No); a prompt gets
  // text typed into its field first.
  static void answer(Widget dialog, bool ok);
  static void type_and_ok(Widget prompt, const std::string& text);
  // Activates a menu entry as a click would (its activate callbacks).
  void click(const char* path);

  Widget shell_ = nullptr;
  XqRecordingRunner runner_;
  RecordingTimers timers_;
  int job_refreshes_ = 0;
  int machine_refreshes_ = 0;
};

}  // namespace xqtest

#endif
