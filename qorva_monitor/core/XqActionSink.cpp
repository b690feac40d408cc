#include "qorva_monitor/core/XqActionSink.h"

#include "qorva_monitor/core/XqJobList.h"

namespace {

class DefaultSink : public XqActionSink {
 public:
  void showLines(const XqMessage&, int, const XqLines& lines) override {
    for (const std::string& l : lines) xqorva_dprintf(XQ_TEXT_NOHDR, 0, "%s", l.c_str());
  }
  // Without a display nobody can answer, so the action that waits for the answer never runs.
  void prompt(const XqPrompt& p, std::function<void(const std::string&)>) override {
    xqorva_dprintf(XQ_TRACE, 0, "No dialog for the prompt \"%s\" without a display.\n", p.title.text);
  }
  void confirm(const XqMessage& title, const XqMessage&, std::function<void()>) override {
    xqorva_dprintf(XQ_TRACE, 0, "No dialog for the question \"%s\" without a display.\n", title.text);
  }
  void refreshJobs() override { cmdJobList(); }
};

XqActionSink* g_sink = nullptr;

}  // namespace

XqActionSink& xq_action_sink() {
  static DefaultSink library;
  return g_sink != nullptr ? *g_sink : library;
}

void xq_set_action_sink(XqActionSink* sink) { g_sink = sink; }
