/*
 * Supplies the form used while no window is attached: reads come back empty or off, and changes
 * and dialogs are dropped. Only a submission has an effect, which is to hand its path to one of
 * the two cmdSubmit routines.
 */
#include "qorva_monitor/builder/core/BuilderForm.h"

#include "qorva_monitor/core/XqScripts.h"

namespace {

class NullForm : public BuilderForm {
 public:
  std::string getField(const std::string&) override { return {}; }
  void setField(const std::string&, const std::string&) override {}
  bool getToggle(const std::string&) override { return false; }
  void setToggle(const std::string&, bool, bool) override {}
  void setSensitive(const std::string&, bool) override {}
  bool windowExists(const std::string&) override { return false; }
  void raiseDialog(const std::string&) override {}
  void popdownDialog(const std::string&) override {}
  void showError(const std::string&, const std::string&, int) override {}
  void showInfo(const std::string&, const std::string&, const std::string&, int) override {}
  // Neither handler is called, even when always is false, so a caller must not wait for yes or no.
  void ask(const std::string&, const XqMessage&, const XqMessage&, std::function<void()>, std::function<void()>,
           bool) override {}
  void relabelSubmit(const std::string&) override {}
  void setClusterFile(const std::string&, int, const std::string&) override {}
  // Nothing runs without a window: the submission ends at once, and the builder's own file
  // does not stay behind in /tmp.
  void runSubmit(const std::string&, const std::string& path, bool temporary) override {
    if (temporary)
      cmdSubmit_Cleanup(new XqSubmission{path});
    else
      cmdSubmit_Refresh(new XqSubmission{path});
  }
};

}  // namespace

BuilderForm& builder_null_form() {
  // Built on the first call and then shared; the class has no fields, so nothing carries over
  // between users.
  static NullForm form;
  return form;
}
