// Test doubles of the runner and the action sink for the data side's tables: the runner
// records every command line with the way it was run and answers captures with a scripted
// output; the sink records what an entry shows and keeps the handlers of the dialogs it was
// asked to open, so a test can answer them. For tests only.
//
// Thread safety: owned by the test that installs them.
#ifndef QV_MONITOR_CORE_XQACTIONFAKES_H
#define QV_MONITOR_CORE_XQACTIONFAKES_H

#include <functional>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqActionSink.h"
#include "qorva_monitor/core/XqRunner.h"

class XqRecordingRunner : public XqRunner {
 public:
  bool capture(const std::string& line, std::string& output) override {
    lines.push_back("capture: " + line);
    output = answer;
    return true;
  }
  void system(const std::string& line) override { lines.push_back("system: " + line); }
  void window(const std::string& line) override { lines.push_back("window: " + line); }
  std::vector<std::string> lines;
  std::string answer;
};

class XqRecordingSink : public XqActionSink {
 public:
  void showLines(const XqMessage& title, int help, const XqLines& shown) override {
    this->title = title.text;
    this->help = help;
    lines = shown;
  }
  void prompt(const XqPrompt& p, std::function<void(const std::string&)> ok) override {
    prompts.push_back(p);
    okay = std::move(ok);
  }
  void confirm(const XqMessage& t, const XqMessage& question, std::function<void()> yes) override {
    questions.push_back(std::string(t.text) + " / " + question.text);
    this->yes = std::move(yes);
  }
  void refreshJobs() override { ++refreshes; }

  std::string title;
  int help = 0;
  XqLines lines;
  std::vector<XqPrompt> prompts;
  std::function<void(const std::string&)> okay;
  std::vector<std::string> questions;
  std::function<void()> yes;
  int refreshes = 0;
};

#endif
