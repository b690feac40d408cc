// The recording BuilderForm of the data side's tests: it keeps field texts, toggles and
// sensitivities in maps, and records every dialog raised or popped down, every error,
// information and question dialog and every submission in one event list, in call order. The
// questions' handlers are kept so a test answers them (answer). Every window counts as built
// unless a test says otherwise (missing_windows). For tests only.
//
// Thread safety: owned by the test that uses it.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERFORMRECORDER_H
#define QV_MONITOR_BUILDER_CORE_BUILDERFORMRECORDER_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qorva_monitor/builder/core/BuilderForm.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qvapi/log/debug.h"

class BuilderFormRecorder : public BuilderForm {
 public:
  // One thing the data side asked for. kind: "raise", "popdown", "error", "info", "ask",
  // "relabel", "clusterfile", "submit", "toggle" (a setToggle with notify).
  struct Event {
    std::string kind;
    std::string window;  // the window, dialog, toggle or (submit) the path
    std::string text;    // the message, question, label, entry or command line
    int help = 0;        // help topic; the row index for "clusterfile"; 1 temporary for "submit"
    std::string name;    // the information dialog's name, the question's title
  };

  std::string getField(const std::string& row) override {
    auto it = fields.find(row);
    return it == fields.end() ? std::string() : it->second;
  }
  void setField(const std::string& row, const std::string& text) override { fields[row] = text; }
  bool getToggle(const std::string& toggle) override {
    auto it = toggles.find(toggle);
    return it != toggles.end() && it->second;
  }
  void setToggle(const std::string& toggle, bool on, bool notify) override {
    toggles[toggle] = on;
    if (notify) events.push_back({"toggle", toggle, on ? "on" : "off", 0, ""});
  }
  void setSensitive(const std::string& handle, bool sensitive) override { sensitivity[handle] = sensitive; }
  void setLabel(const std::string& handle, const std::string& text) override { labels[handle] = text; }

  bool windowExists(const std::string& window) override { return missing_windows.count(window) == 0; }
  void raiseDialog(const std::string& window) override {
    missing_windows.erase(window);
    events.push_back({"raise", window, "", 0, ""});
  }
  void popdownDialog(const std::string& window) override { events.push_back({"popdown", window, "", 0, ""}); }
  void showError(const std::string& window, const std::string& text, int help) override {
    events.push_back({"error", window, text, help, ""});
  }
  void showInfo(const std::string& window, const std::string& name, const std::string& text, int help) override {
    events.push_back({"info", window, text, help, name});
  }
  void ask(const std::string& window, const XqMessage& title, const XqMessage& question, std::function<void()> yes,
           std::function<void()> no, bool always) override {
    if (!prompt && !always) {
      if (yes) yes();
      return;
    }
    events.push_back({"ask", window, question.text, 0, title.text});
    pending.emplace_back(std::move(yes), std::move(no));
  }
  void relabelSubmit(const std::string& cluster) override {
    events.push_back({"relabel", "BuildSubmit", cluster, 0, ""});
  }
  void setClusterFile(const std::string& window, int index, const std::string& entry) override {
    if (!windowExists(window)) return;
    events.push_back({"clusterfile", window, entry, index, ""});
  }
  void runSubmit(const std::string& line, const std::string& path, bool temporary) override {
    events.push_back({"submit", path, line, temporary ? 1 : 0, ""});
  }

  // Answers the oldest open question: Yes runs its yes handler, No its no handler. false when
  // no question is open.
  bool answer(bool yes) {
    if (pending.empty()) return false;
    auto handlers = std::move(pending.front());
    pending.erase(pending.begin());
    auto& run = yes ? handlers.first : handlers.second;
    if (run) run();
    return true;
  }

  // The events of one kind, in order.
  std::vector<Event> of(const std::string& kind) const {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  std::map<std::string, std::string> fields;
  std::map<std::string, bool> toggles;
  std::map<std::string, bool> sensitivity;
  std::map<std::string, std::string> labels;  // setLabel: the last label or title
  std::set<std::string> missing_windows;
  std::vector<Event> events;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> pending;
  bool prompt = true;  // the Prompt setting
};

// Collects what the printer writes to the message area while it lives (one at a time): the
// printer's output routine is installed with DebugFlags at D_ALWAYS, and both are put back at
// the end. For tests only.
class BuilderMessageCapture {
 public:
  BuilderMessageCapture() : saved_(DebugFlags) {
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS), 0};
    text().clear();
    xq_set_output_routine(&BuilderMessageCapture::append);
  }
  ~BuilderMessageCapture() {
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
  }
  BuilderMessageCapture(const BuilderMessageCapture&) = delete;
  BuilderMessageCapture& operator=(const BuilderMessageCapture&) = delete;

  // Everything printed so far (time stamps included), and a fresh start.
  const std::string& all() const { return text(); }
  void clear() { text().clear(); }
  bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }

 private:
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void append(char* piece) { text() += piece; }
  XqDebugFlags saved_;
};

#endif
