/*
 * Builds the job builder's main Motif window from row tables and keeps one MotifForm that maps
 * handles to widgets, through which the data side reads and writes the screen. User actions travel
 * the other way: an Xt callback gets its table row as client data and calls a setter or builder
 * function with builder_job(). Sub-dialogs plug in through the bld_register_ and bld_set_
 * functions. Their openers have to be set before the first BuildJob, because build_window calls
 * them once while it makes the buttons. There is one form, one job and one shell, each made on
 * first use.
 */
#include "qorva_monitor/builder/ui/BuildMainForm.h"

#include <Xm/CascadeB.h>
#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderDialogs.h"
#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderForm.h"
#include "qorva_monitor/builder/core/BuilderSteps.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqScripts.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqMenuBuild.h"
#include "qorva_monitor/ui/XqRunner.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

// Tells getField and setField how to reach the text. Text and Combo carry a text; for the other
// kinds getField gives an empty string and setField does nothing.
enum class InputKind { Text, Combo, Radio, Button, Toggle };

// Two widgets are kept because reading and writing go to the input, while greying out goes to the
// row, so that the label and the choices button are greyed with it.
struct Registered {
  Widget widget = nullptr;  // the input (text field, combo box, radio box, button, toggle)
  Widget row = nullptr;     // the field's form (what sensitivity applies to), or the widget
  InputKind kind = InputKind::Text;
};

// The window's BuilderForm over the registered widgets.
class MotifForm : public BuilderForm {
 public:
  std::string getField(const std::string& handle) override {
    // An unknown handle reads as an empty string, the same as an empty field, so a caller can't
    // tell the two apart; windowExists answers for windows.
    auto it = fields.find(handle);
    if (it == fields.end() || !it->second.widget) return "";
    Widget w = it->second.widget;
    switch (it->second.kind) {
      case InputKind::Text: return text_of(w);
      case InputKind::Combo: {
        Widget tf = nullptr;
        // A combo box with a text field is read from there, since the user may have typed a text
        // that is not in the list.
        XtVaGetValues(w, XmNtextField, &tf, nullptr);
        if (tf && XmIsTextField(tf)) return text_of(tf);
        // A drop-down list shows its selected item; the toolkit hands out a copy of it.
        XmString item = nullptr;
        XtVaGetValues(w, XmNselectedItem, &item, nullptr);
        if (item == nullptr) return std::string();
        std::string shown = xm_text(item);
        XmStringFree(item);
        return shown;
      }
      default: return "";
    }
  }

  void setField(const std::string& handle, const std::string& text) override {
    auto it = fields.find(handle);
    if (it == fields.end() || !it->second.widget) {
      // A button reached as a field (a "Choices" button's label).
      auto b = buttons.find(handle);
      if (b != buttons.end()) setLabel(handle, text);
      return;
    }
    // XmTextFieldSetString runs the modify-verify callbacks too, so a text set by the program
    // passes through the same filter as typing does.
    Widget w = it->second.widget;
    switch (it->second.kind) {
      case InputKind::Text: XmTextFieldSetString(w, const_cast<char*>(text.c_str())); break;
      case InputKind::Combo: {
        XmString item = XmStringCreateLocalized(const_cast<char*>(text.c_str()));
        Widget list = nullptr;
        XtVaGetValues(w, XmNlist, &list, nullptr);
        // An item can be selected only if the list holds it. Any other value goes straight into
        // the text field, so a job file's own value still shows.
        if (list && XmListItemExists(list, item)) {
          XmComboBoxSelectItem(w, item);
        } else {
          Widget tf = nullptr;
          XtVaGetValues(w, XmNtextField, &tf, nullptr);
          if (tf && XmIsTextField(tf)) XmTextFieldSetString(tf, const_cast<char*>(text.c_str()));
        }
        XmStringFree(item);
        break;
      }
      default: break;
    }
  }

  bool getToggle(const std::string& name) override {
    auto it = toggles.find(name);
    return it != toggles.end() && XmToggleButtonGetState(it->second);
  }
  // With notify on, the toggle's callbacks run but carry no event, so toggle_changed doesn't take
  // the change for a user's choice and write it back to the job.
  void setToggle(const std::string& name, bool on, bool notify) override {
    auto it = toggles.find(name);
    if (it != toggles.end()) XmToggleButtonSetState(it->second, on, notify);
  }
  void setSensitive(const std::string& handle, bool sensitive) override {
    if (Widget w = row_of(handle)) XtSetSensitive(w, sensitive);
  }
  // A handle is looked for among the buttons, then the toggles, and only then the windows, where
  // the text becomes the title. The string is built with CreateLtoR, which turns a newline into a
  // line break in the label.
  void setLabel(const std::string& handle, const std::string& text) override {
    Widget w = nullptr;
    if (auto b = buttons.find(handle); b != buttons.end()) w = b->second;
    if (auto t = toggles.find(handle); !w && t != toggles.end()) w = t->second;
    if (w) {
      XmString s = XmStringCreateLtoR(const_cast<char*>(text.c_str()), const_cast<char*>(XmFONTLIST_DEFAULT_TAG));
      XtVaSetValues(w, XmNlabelString, s, nullptr);
      XmStringFree(s);
      return;
    }
    if (auto win = windows.find(handle); win != windows.end())
      XtVaSetValues(win->second, XmNtitle, text.c_str(), nullptr);
  }

  bool windowExists(const std::string& window) override { return windows.count(window) != 0; }
  void raiseDialog(const std::string& window) override {
    // An opener takes precedence over the plain popup: called with false, it shows the window and
    // can refresh its contents first. A name with neither an opener nor a registered window is
    // ignored.
    auto op = openers.find(window);
    if (op != openers.end()) {
      op->second(false);
      return;
    }
    auto it = windows.find(window);
    if (it == windows.end()) return;
    XtPopup(it->second, XtGrabNone);
    // XtWindow is null until a shell is realized, so the raise is guarded.
    if (XtIsRealized(it->second)) XRaiseWindow(XtDisplay(it->second), XtWindow(it->second));
  }
  void popdownDialog(const std::string& window) override {
    auto it = windows.find(window);
    if (it != windows.end()) XtPopdown(it->second);
  }
  void showError(const std::string& window, const std::string& text, int help) override {
    // One error box a window: the one shown before goes (a dismissed box is only unmanaged, so
    // each error would otherwise add a dialog that lives as long as the program).
    Widget parent = parent_of(window);
    auto last = errors.find(parent);
    if (last != errors.end()) {
      Widget old = last->second;
      errors.erase(last);  // first: outside a dispatch the destroy callback runs at once
      // The box is the child of its own dialog shell, and destroying that parent removes both.
      XtDestroyWidget(XtParent(old));
    }
    Widget d = tkErrorDialogue(parent, "error", tk_catalog_text(34, 103, "Error"), text.c_str(), nullptr, nullptr,
                               nullptr, nullptr, help > 0 ? help : -1);
    errors[parent] = d;
    // Gone with its window too: the entry goes with it.
    XtAddCallback(
        d, XmNdestroyCallback,
        [](Widget w, XtPointer self, XtPointer) {
          auto& kept = static_cast<MotifForm*>(self)->errors;
          // The entry is found by the box and not by the window. During a dispatch Xt delays the
          // destruction, so the old box's callback may run when the map already holds the new one;
          // a search by window would then drop the wrong entry.
          for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->second == w) {
              kept.erase(it);
              break;
            }
          }
        },
        this);
  }
  void showInfo(const std::string& window, const std::string& name, const std::string& text, int help) override {
    tkInformationDialogue(parent_of(window), name.c_str(), tk_catalog_text(34, 102, "Information"), text.c_str(),
                          nullptr, nullptr, help > 0 ? help : -1);
  }
  void ask(const std::string& window, const XqMessage& title, const XqMessage& question, std::function<void()> yes,
           std::function<void()> no, bool always) override {
    // With prompting switched off the answer counts as yes and is run before ask returns. Callers
    // that pass always get the question regardless.
    if (!Prompt && !always) {
      if (yes) yes();
      return;
    }
    Widget d = tkQuestionDialogue(parent_of(window), "verify", xq_text(title), xq_text(question), nullptr, nullptr,
                                  nullptr, nullptr);
    // The dialog owns the two answers: its destroy callback deletes them, however the dialog ends,
    // so the button callbacks must not.
    auto* h = new Answer{std::move(yes), std::move(no)};
    XtAddCallback(
        d, XmNdestroyCallback, [](Widget, XtPointer c, XtPointer) { delete static_cast<Answer*>(c); }, h);
    XtAddCallback(d, XmNokCallback, answered<true>, h);
    XtAddCallback(d, XmNcancelCallback, answered<false>, h);
  }

  void relabelSubmit(const std::string& cluster) override {
    auto it = buttons.find("BuildSubmit");
    // An empty cluster name leaves the label as it is.
    if (it == buttons.end() || cluster.empty()) return;
    setLabel("BuildSubmit", builder_submit_label(cluster.c_str()));
    Widget shell = builder_shell();
    if (shell) {
      XtPopdown(shell);
      XtPopup(shell, XtGrabNone);
    }
  }
  void setClusterFile(const std::string& window, int index, const std::string& entry) override {
    // Entries are dropped while the cluster file window is not registered or no writer is set, so
    // the data side may call this at any time.
    if (cluster_file_writer && windowExists(window)) cluster_file_writer(window, index, entry);
  }
  void runSubmit(const std::string& line, const std::string& path, bool temporary) override {
    // Holds what is needed when the command ends, which is after runSubmit has returned and its
    // arguments are gone.
    struct Done {
      TkCompletion completion;
      std::string path;
      bool temporary;
    };
    auto* done = new Done{{}, path, temporary};
    // The completion record is part of Done and points back to it. The action therefore gets the
    // whole from the record alone, and must be the last to use the record, since the unique_ptr
    // frees it on return.
    done->completion.data = done;
    done->completion.action = [](TkCompletion* record) {
      std::unique_ptr<Done> d(static_cast<Done*>(record->data));
      // The flag picks the follow-up: a temporary command file goes to the cleanup, a file of the
      // user's to the refresh.
      if (d->temporary)
        cmdSubmit_Cleanup(new XqSubmission{d->path});
      else
        cmdSubmit_Refresh(new XqSubmission{d->path});
    };
    // The data side counted the submission (cmd_Pending_Submits) before it asked to run it.
    tkSystem(line.c_str(), &done->completion);
  }

  // Finds what sensitivity applies to: the row for a field, the widget itself for a button or
  // toggle, null for an unknown handle. Fields win when a name is in several maps.
  Widget row_of(const std::string& handle) {
    if (auto it = fields.find(handle); it != fields.end()) return it->second.row;
    if (auto b = buttons.find(handle); b != buttons.end()) return b->second;
    if (auto t = toggles.find(handle); t != toggles.end()) return t->second;
    return nullptr;
  }

  // A window that isn't registered falls back to the main window, and before that is built to the
  // application's toplevel, so a message box gets a parent at every stage.
  Widget parent_of(const std::string& window) {
    auto it = windows.find(window);
    if (it != windows.end()) return it->second;
    return builder_shell() ? builder_shell() : toplevel;
  }

  // These maps are keyed by handle or name, and registering a name again replaces the earlier
  // widget, so names have to be unique across the main window and its sub-dialogs.
  std::map<std::string, Registered> fields;
  std::map<std::string, Widget> toggles;
  std::map<std::string, Widget> buttons;
  std::map<std::string, Widget> windows;
  std::map<Widget, Widget> errors;  // the error box shown last over each window
  // Keyed by window name. The argument is true for the one call that builds the window hidden and
  // false for each later call that shows it.
  std::map<std::string, std::function<void(bool)>> openers;
  // What a button or menu entry runs, keyed by its handle. It is looked up at the press, so an
  // action may be set after the button exists.
  std::map<std::string, std::function<void()>> actions;
  std::function<void(const std::string&, int, const std::string&)> cluster_file_writer;

 private:
  struct Answer {
    std::function<void()> yes, no;
  };
  template <bool Yes>
  static void answered(Widget d, XtPointer c, XtPointer) {
    auto* h = static_cast<Answer*>(c);
    // The function is copied out first, because destroying the dialog can run the destroy callback
    // that deletes h. The dialog goes before the answer runs, so the answer may open another one.
    std::function<void()> run = Yes ? h->yes : h->no;
    XtDestroyWidget(XtParent(d));
    if (run) run();
  }
  static std::string text_of(Widget tf) {
    char* s = XmTextFieldGetString(tf);
    std::string out = s ? s : "";
    XtFree(s);
    return out;
  }

 public:
  // Gives an empty string when the conversion fails or yields nothing. The caller keeps ownership
  // of the XmString; the text that Motif allocates is freed here.
  static std::string xm_text(XmString s) {
    char* t = nullptr;
    if (!XmStringGetLtoR(s, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &t) || t == nullptr) return "";
    std::string out = t;
    XtFree(t);
    return out;
  }
};

MotifForm& form() {
  // Made on first use, so dialogs can register openers and actions before there is a window or a
  // job.
  static MotifForm f;
  return f;
}

// Null until build_window has run, which is also how BuildJob knows whether the window has to be
// built.
Widget g_shell = nullptr;
std::unique_ptr<BuilderJob> g_job;

XmString xs(const char* text) { return XmStringCreateLocalized(const_cast<char*>(text)); }

void run_action(const char* key) {
  // A key without an action is ignored, so a button whose dialog isn't installed does nothing when
  // pressed.
  auto it = form().actions.find(key);
  if (it != form().actions.end() && it->second) it->second();
}

// ---- commit handlers ------------------------------------------------------------------------

// Build_Get_String: the text field's text to the row's setter, then the focus to the next
// field.
void text_committed(Widget w, XtPointer row_ptr, XtPointer) {
  auto* row = static_cast<const BuilderFieldRow*>(row_ptr);
  if (row->text_setter) {
    char* s = XmTextFieldGetString(w);
    row->text_setter(builder_job(), s ? s : "");
    XtFree(s);
  }
  // Each text field is a tab group of its own (see bldCreate_Field), so moving to the next group
  // means moving to the next field.
  XmProcessTraversal(w, XmTRAVERSE_NEXT_TAB_GROUP);
}

// For the text field that belongs to one toggle of a radio box. The setter comes from the toggle's
// row, and the focus stays where it is.
void child_text_committed(Widget w, XtPointer toggle_ptr, XtPointer) {
  auto* t = static_cast<const BuilderToggleRow*>(toggle_ptr);
  if (t->child_setter) {
    char* s = XmTextFieldGetString(w);
    t->child_setter(builder_job(), s ? s : "");
    XtFree(s);
  }
}

// The combo boxes' selection: the chosen (or, for a no-match report, typed) text.
void combo_selected(Widget, XtPointer row_ptr, XtPointer call) {
  auto* row = static_cast<const BuilderFieldRow*>(row_ptr);
  auto* cbs = static_cast<XmComboBoxCallbackStruct*>(call);
  std::string text = cbs->item_or_text ? MotifForm::xm_text(cbs->item_or_text) : std::string();
  // A position of 0 means that the text was typed and isn't in the list; the last argument passes
  // this on.
  builder_combo_selected(builder_job(), *row, text, cbs->item_position > 0);
}

// Build_Get_Radio: a toggle switched on by the user hands its value to the radio box's setter.
struct ToggleData {
  // The row is kept by address, so it must come from a table that outlives the widget.
  const BuilderFieldRow* row;
  int value;
};
void toggle_changed(Widget, XtPointer data, XtPointer call) {
  auto* d = static_cast<ToggleData*>(data);
  auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
  // A click in a radio box reports two changes, the old toggle going off and the new one coming
  // on, and only the second is a choice. A null event marks a change made by the program, which
  // must not be written back to the job.
  if (!cbs->set || cbs->event == nullptr || d->row->choice_setter == nullptr) return;
  d->row->choice_setter(builder_job(), d->value);
}

void button_pressed(Widget, XtPointer key, XtPointer) { run_action(static_cast<const char*>(key)); }

XtTranslations updown_translations() {
  // Parsed once and shared by the text fields; the actions rely on each field being a tab group.
  static XtTranslations t = XtParseTranslationTable("<Key>osfUp: prev-tab-group()\n<Key>osfDown: next-tab-group()");
  return t;
}

// Gives the modify-verify callback for a filter and, in data, its client data. Null means that the
// field takes any text, and add_filter then adds no callback.
XtCallbackProc filter_of(BuilderFilter f, XtPointer* data) {
  *data = nullptr;
  switch (f) {
    case BuilderFilter::Ascii: return tkAscio;
    case BuilderFilter::Digits: return tkDgto;
    case BuilderFilter::DgtX: return tkDgtxo;
    case BuilderFilter::DgtMax: return tkDgtMaxo;
    case BuilderFilter::Name: *data = reinterpret_cast<XtPointer>(1); return tkName;
    case BuilderFilter::Any: return nullptr;
  }
  return nullptr;
}

void add_filter(Widget tf, BuilderFilter f) {
  XtPointer data = nullptr;
  if (XtCallbackProc proc = filter_of(f, &data)) XtAddCallback(tf, XmNmodifyVerifyCallback, proc, data);
}

std::vector<std::string> items_of(const BuilderFieldRow& row) {
  std::vector<std::string> items;
  // The group list comes from the configuration instead of the table. It is read when the field is
  // made, so groups that change later don't show up in an open window.
  if (std::strcmp(row.handle, "BuildGroup") == 0) {
    for (const string& g : builder_info.groups) items.emplace_back(g.c_str());
  } else {
    for (const char* i : row.items) items.emplace_back(i);
  }
  return items;
}

// The list fillers: the items, all of them shown.
void fill_combo(Widget combo, const std::vector<std::string>& items) {
  Widget list = nullptr;
  XtVaGetValues(combo, XmNlist, &list, nullptr);
  for (const std::string& i : items) {
    XmString s = xs(i.c_str());
    // Position 0 appends, which keeps the table's order.
    XmComboBoxAddItem(combo, s, 0, False);
    XmStringFree(s);
  }
  // Motif wants a visible count above zero, so an empty list keeps the default.
  if (!items.empty()) XtVaSetValues(combo, XmNvisibleItemCount, static_cast<int>(items.size()), nullptr);
}

// ---- the window -----------------------------------------------------------------------------

void close_all(Widget, XtPointer, XtPointer) {
  // The sub-dialogs go first and the main window last. Names without a registered window are
  // skipped by popdownDialog.
  for (const char* w : {"Nodes", "Network", "Limits", "Preferences", "Requirements", "Script"}) form().popdownDialog(w);
  if (g_shell) XtPopdown(g_shell);
}

void menu_selected(Widget, XtPointer row_ptr, XtPointer) {
  // The entry's table row is the client data, so one callback serves the whole menu bar and a new
  // entry needs a row and, for a new action, a case here.
  auto* row = static_cast<const BuilderMenuRow*>(row_ptr);
  BuilderJob& job = builder_job();
  switch (row->action) {
    case BuilderAction::SetName: {
      TkPromptSpec spec;
      spec.title = tk_catalog_text(XQ_TITLE_SET_JOB_NAME.set, XQ_TITLE_SET_JOB_NAME.number, XQ_TITLE_SET_JOB_NAME.text);
      spec.help = 133;
      spec.preset = job.First_Proc->job_name.c_str();
      // The prompt is answered later, so the job is fetched again in the handler instead of being
      // captured.
      tkPrompt(g_shell, spec, [](const std::string& text) { cmdSetJobName(builder_job(), text.c_str()); });
      break;
    }
    case BuilderAction::WhatNum: BuildNum(job); break;
    case BuilderAction::StartNew: BuildNewJob(job); break;
    case BuilderAction::Add: BuildAdd(job); break;
    case BuilderAction::AddFirst: BuildAddFirst(job); break;
    case BuilderAction::Delete: BuildDelete(job); break;
    case BuilderAction::Clear: Build_Dialogue_Clear(job); break;
    case BuilderAction::Defaults: Build_Dialogue_Defaults(job, BuilderSkelFile.c_str()); break;
    case BuilderAction::Next: BuildNext(job); break;
    case BuilderAction::Previous: BuildPrevious(job); break;
    case BuilderAction::Last: BuildLast(job); break;
    case BuilderAction::Get: {
      TkPromptSpec spec;
      spec.title = tk_catalog_text(XQ_TITLE_GET_STEP.set, XQ_TITLE_GET_STEP.number, XQ_TITLE_GET_STEP.text);
      spec.help = 143;
      // The prompt accepts only digits; whether such a step exists is left to check_step_num.
      spec.filter = tkDgto;
      tkPrompt(g_shell, spec, [](const std::string& text) { check_step_num(builder_job(), text); });
      break;
    }
    case BuilderAction::Help:
      tkHelp(nullptr, reinterpret_cast<XtPointer>(static_cast<intptr_t>(row->help)), nullptr);
      break;
    case BuilderAction::SetCluster:
    case BuilderAction::Script:
    case BuilderAction::Restore:
    case BuilderAction::ViewJob: {
      // These entries belong to the dialogs, which set their actions under the menu and entry name
      // joined by an underscore: Tools and Restore give Tools_Restore. The entry's button is
      // registered under the same key in build_menubar.
      std::string key = std::string(row->menu) + "_" + row->name;
      run_action(key.c_str());
      break;
    }
  }
}

Widget build_menubar(Widget parent) {
  Widget bar = XmCreateMenuBar(parent, const_cast<char*>("menubar"), nullptr, 0);
  tk_register_help(bar, 117);
  // A configured multicluster name decides which rows are shown. It is read here once, so the
  // menus don't follow a later change.
  bool multi = !config_info.mcluster_name.empty();
  std::map<std::string, Widget> pulldowns;
  for (const char* menu : {"Tools", "Edit", "Help"}) {
    Widget pd = XmCreatePulldownMenu(bar, const_cast<char*>((std::string(menu) + "_pulldown").c_str()), nullptr, 0);
    XmString label = xs(menu);
    Widget cascade = XtVaCreateManagedWidget(menu, xmCascadeButtonWidgetClass, bar, XmNsubMenuId, pd, XmNlabelString,
                                             label, nullptr);
    XmStringFree(label);
    if (std::strcmp(menu, "Help") == 0) XtVaSetValues(bar, XmNmenuHelpWidget, cascade, nullptr);
    pulldowns[menu] = pd;
  }
  // Each row's menu has to be one of the three names above, since the lookup in pulldowns supplies
  // the button's parent.
  for (const BuilderMenuRow* row : builder_menu_rows_shown(multi)) {
    std::string name = std::string(row->menu) + "_" + row->name;
    XmString label = xs(row->label);
    Widget b = XtVaCreateManagedWidget(name.c_str(), xmPushButtonWidgetClass, pulldowns[row->menu], XmNlabelString,
                                       label, nullptr);
    XmStringFree(label);
    XtAddCallback(b, XmNactivateCallback, menu_selected, const_cast<BuilderMenuRow*>(row));
    form().buttons[name] = b;
  }
  XtManageChild(bar);
  return bar;
}

Widget make_frame(Widget parent, const char* name) {
  return XtVaCreateManagedWidget(name, xmFrameWidgetClass, parent, nullptr);
}

// build_buttons: one column of equal buttons filling the container; each button's opener is
// called once at once, so every sub-dialog is built (hidden) with the main form.
void build_buttons(Widget container) {
  const auto& rows = builder_other_buttons();
  int count = static_cast<int>(rows.size());
  // Each button takes two units and each gap one, with no gap after the last. Ten buttons make 29
  // units: the second runs from 3 to 5 and the last from 27 to the form's edge.
  XtVaSetValues(container, XmNfractionBase, 3 * count - 1, nullptr);
  for (int i = 0; i < count; ++i) {
    const BuilderButtonRow& r = rows[i];
    XmString label = xs(r.label);
    Widget b = XtVaCreateManagedWidget(r.name, xmPushButtonWidgetClass, container, XmNlabelString, label, nullptr);
    XmStringFree(label);
    tkSetAttachment(b, i == 0 ? XmATTACH_FORM : XmATTACH_POSITION, reinterpret_cast<XtPointer>(3 * i), XmATTACH_FORM,
                    nullptr, i == count - 1 ? XmATTACH_FORM : XmATTACH_POSITION, reinterpret_cast<XtPointer>(3 * i + 2),
                    XmATTACH_FORM, nullptr);
    tk_register_help(b, r.help);
    // The prefix keeps the button apart from its window: Limits is the dialog, BuildLimits the
    // button that opens it.
    std::string handle = std::string("Build") + r.name;
    form().buttons[handle] = b;
    XtAddCallback(
        b, XmNactivateCallback,
        [](Widget, XtPointer name, XtPointer) { form().raiseDialog(static_cast<const char*>(name)); },
        const_cast<char*>(r.name));
  }
  // A second pass, so that every button is registered before the first opener runs and may look
  // one up.
  for (const BuilderButtonRow& r : rows) {
    auto op = form().openers.find(r.name);
    if (op != form().openers.end()) op->second(true);
  }
}

Widget build_actions(Widget parent) {
  Widget area = XtVaCreateManagedWidget("action_area", xmFormWidgetClass, parent, XmNfractionBase, 60, nullptr);
  struct Act {
    const char* name;
    const char* handle;
  };
  static const Act acts[] = {{"Submit", "BuildSubmit"}, {"Save", "BuildSave"}, {"Close", "BuildClose"}};
  for (int i = 0; i < 3; ++i) {
    Widget b = XtVaCreateManagedWidget(acts[i].name, xmPushButtonWidgetClass, area, nullptr);
    // The three buttons share 60 units: 0 to 19, 20 to 39 and 40 to 59. The pairs passed to
    // tkSetAttachment run top, right, bottom, left.
    tkSetAttachment(b, XmATTACH_FORM, nullptr, XmATTACH_POSITION, reinterpret_cast<XtPointer>(20 * i + 19),
                    XmATTACH_FORM, nullptr, XmATTACH_POSITION, reinterpret_cast<XtPointer>(20 * i));
    form().buttons[acts[i].handle] = b;
    // A front end that runs for a named remote cluster submits there.
    if (i == 0 && !XCluster.empty()) {
      std::string label = std::string("Submit to ") + XCluster.c_str() + "\n";
      // CreateLtoR is used because the label contains a newline, which it turns into a line break.
      XmString l = XmStringCreateLtoR(const_cast<char*>(label.c_str()), const_cast<char*>(XmFONTLIST_DEFAULT_TAG));
      XtVaSetValues(b, XmNlabelString, l, nullptr);
      XmStringFree(l);
    }
    if (i == 2)
      XtAddCallback(b, XmNactivateCallback, close_all, nullptr);
    else
      XtAddCallback(b, XmNactivateCallback, button_pressed, const_cast<char*>(acts[i].handle));
  }
  return area;
}

// Runs once, from the first BuildJob. The menu bar, fields and buttons read the configuration as
// they are made, so it is fetched before them.
void build_window() {
  BuilderJob& job = builder_job();
  xq_get_builder_config(MyUserName.c_str());
  g_shell = tkBuildShell("builder", tkClose);
  XtVaSetValues(g_shell, XmNtitle, "Build a Job", XmNwidth, 620, XmNheight, 835, nullptr);
  form().windows[kBuilderWindow] = g_shell;
  // The form is created unmanaged and managed at the end, so the layout is worked out once for the
  // finished tree and not again for each child.
  Widget top = XtVaCreateWidget("bldform", xmFormWidgetClass, g_shell, nullptr);
  Widget bar = build_menubar(top);
  tkSetAttachment(bar, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  Widget actions = build_actions(top);
  tkSetAttachment(actions, -1, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr);
  Widget work =
      XtVaCreateManagedWidget("work_area", xmFormWidgetClass, top, XmNfractionBase, 100, XmNwidth, 620, nullptr);
  tkSetAttachment(work, XmATTACH_WIDGET, bar, XmATTACH_FORM, nullptr, XmATTACH_WIDGET, actions, XmATTACH_FORM, nullptr);

  Widget frm1 = make_frame(work, "frm1");
  // The upper 69 hundredths hold the basic fields. Below 70, the two radio frames lie one above
  // the other on the left up to 66, and the dialog buttons fill the right from 67.
  tkSetAttachment(frm1, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_POSITION,
                  reinterpret_cast<XtPointer>(69), XmATTACH_FORM, nullptr);
  Widget sw1 =
      XtVaCreateManagedWidget("sw1", xmScrolledWindowWidgetClass, frm1, XmNscrollingPolicy, XmAUTOMATIC, nullptr);
  Widget fr1 = XtVaCreateManagedWidget("fr1", xmFormWidgetClass, sw1, XmNwidth, 580, nullptr);
  Widget prev = nullptr;
  // bldCreate_Field gives null for a row it leaves out. prev then stays at the last field made, so
  // the next one is attached there and no gap appears.
  for (const BuilderFieldRow* row : builder_basic_fields_shown(!config_info.mcluster_name.empty()))
    if (Widget f = bldCreate_Field(fr1, *row, prev, 1, 1)) prev = f;

  Widget frm2 = make_frame(work, "frm2");
  tkSetAttachment(frm2, XmATTACH_POSITION, reinterpret_cast<XtPointer>(70), XmATTACH_POSITION,
                  reinterpret_cast<XtPointer>(66), XmATTACH_POSITION, reinterpret_cast<XtPointer>(88), XmATTACH_FORM,
                  nullptr);
  Widget fr2 = XtVaCreateManagedWidget("fr2", xmFormWidgetClass, frm2, nullptr);
  prev = nullptr;
  // Layout 0 sets the fields side by side, each attached to the left one, with the label above the
  // input.
  for (const BuilderFieldRow& row : builder_radio_fields())
    if (Widget f = bldCreate_Field(fr2, row, prev, 0, 0)) prev = f;

  Widget frm2b = make_frame(work, "frm2b");
  tkSetAttachment(frm2b, XmATTACH_WIDGET, frm2, XmATTACH_POSITION, reinterpret_cast<XtPointer>(66), XmATTACH_FORM,
                  nullptr, XmATTACH_FORM, nullptr);
  Widget fr2b = XtVaCreateManagedWidget("fr2b", xmFormWidgetClass, frm2b, nullptr);
  prev = nullptr;
  for (const BuilderFieldRow& row : builder_radio_fields_b())
    if (Widget f = bldCreate_Field(fr2b, row, prev, 0, 0)) prev = f;

  Widget frm3 = make_frame(work, "frm3");
  tkSetAttachment(frm3, XmATTACH_POSITION, reinterpret_cast<XtPointer>(70), XmATTACH_FORM, nullptr, XmATTACH_FORM,
                  nullptr, XmATTACH_POSITION, reinterpret_cast<XtPointer>(67));
  Widget fr3 = XtVaCreateManagedWidget("fr3", xmFormWidgetClass, frm3, nullptr);
  build_buttons(fr3);

  XtManageChild(top);
  // The defaults come last because they are written through the form, and a handle that isn't
  // registered yet would be skipped silently.
  Build_Dialogue_Defaults(job, BuilderSkelFile.c_str());
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

BuilderJob& builder_job() {
  // Made on the first call and attached to the form at once, so any code that gets the job can
  // already reach the screen through it. Later calls return the same job.
  if (!g_job) {
    g_job = std::make_unique<BuilderJob>();
    g_job->attach(&form());
  }
  return *g_job;
}

Widget builder_shell() { return g_shell; }

void BuildJob(Widget, XtPointer job_type, XtPointer) {
  // The opening type travels as an integer in the client pointer, so a null pointer means type 0.
  int t = static_cast<int>(reinterpret_cast<intptr_t>(job_type));
  if (g_shell == nullptr) build_window();
  // Applied on every call, not just the first, so that reopening the window with another type
  // takes effect.
  builder_apply_opening(builder_job(), t);
  XtPopup(g_shell, XtGrabNone);
  if (XtIsRealized(g_shell)) {
    // Brings the window to the front when it was already open behind others.
    XMapRaised(XtDisplay(g_shell), XtWindow(g_shell));
  }
}

void bld_install() {
  xq_build_job_action = BuildJob;
  // Has to happen before the window is first built, because build_buttons calls the openers at
  // that time. If bld_install_dialogs is null, the main window still works, and buttons without an
  // opener or window do nothing.
  if (bld_install_dialogs) bld_install_dialogs();
}

// Makes one labelled field from its row and registers it. Layout 1 stacks fields under the anchor,
// layout 0 puts them to its right; a null anchor means the container's edge. The row's address
// becomes client data for the callbacks, so the row must outlive the widget. Returns null when the
// row is left out.
Widget bldCreate_Field(Widget container, const BuilderFieldRow& row, Widget anchor, int layout, int wide) {
  if (row.name == nullptr) return nullptr;
  // Rows whose name starts with Cluster make sense only in a multicluster set-up, so without one
  // they are left out here, whoever calls.
  if (std::strncmp(row.name, "Cluster", 7) == 0 && config_info.mcluster_name.empty()) return nullptr;
  Widget field = XtVaCreateManagedWidget(row.name, xmFormWidgetClass, container, XmNfractionBase, 100, nullptr);
  tk_register_help(field, row.help);
  if (layout == 1)
    tkSetAttachment(field, anchor ? XmATTACH_WIDGET : XmATTACH_FORM, anchor, XmATTACH_FORM, nullptr, -1, nullptr,
                    XmATTACH_FORM, nullptr);
  else
    tkSetAttachment(field, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr,
                    anchor ? XmATTACH_WIDGET : XmATTACH_FORM, anchor);

  XmString label = xs(row.label ? row.label : row.name);
  Widget lab = XtVaCreateManagedWidget("label", xmLabelWidgetClass, field, XmNlabelString, label, XmNalignment,
                                       XmALIGNMENT_BEGINNING, nullptr);
  XmStringFree(label);
  if (layout == 1)
    tkSetAttachment(lab, XmATTACH_FORM, nullptr, XmATTACH_POSITION, reinterpret_cast<XtPointer>(30), XmATTACH_FORM,
                    nullptr, XmATTACH_POSITION, reinterpret_cast<XtPointer>(3));
  else
    tkSetAttachment(lab, XmATTACH_POSITION, reinterpret_cast<XtPointer>(5), XmATTACH_FORM, nullptr, XmATTACH_POSITION,
                    reinterpret_cast<XtPointer>(15), XmATTACH_FORM, nullptr);

  Widget input = nullptr;
  InputKind kind = InputKind::Text;
  Arg args[4];
  int n = 0;
  switch (row.kind) {
    case BuilderFieldKind::Text:
      input = XmCreateTextField(field, const_cast<char*>("input"), nullptr, 0);
      // Makes the field a tab group by itself. Both the step to the next field after Enter and the
      // Up and Down keys depend on it.
      XtVaSetValues(input, XmNnavigationType, XmEXCLUSIVE_TAB_GROUP, nullptr);
      // Up and Down move to the previous and the next field.
      XtOverrideTranslations(input, updown_translations());
      add_filter(input, row.filter);
      XtAddCallback(input, XmNactivateCallback, text_committed, const_cast<BuilderFieldRow*>(&row));
      break;
    case BuilderFieldKind::DropDown:
    case BuilderFieldKind::Combo:
      kind = InputKind::Combo;
      if (row.kind == BuilderFieldKind::DropDown)
        input = XmCreateDropDownList(field, const_cast<char*>("input"), nullptr, 0);
      else
        input = XmCreateDropDownComboBox(field, const_cast<char*>("input"), nullptr, 0);
      fill_combo(input, items_of(row));
      XtAddCallback(input, XmNselectionCallback, combo_selected, const_cast<BuilderFieldRow*>(&row));
      break;
    case BuilderFieldKind::Radio:
      kind = InputKind::Radio;
      XtSetArg(args[n], XmNorientation, layout == 1 ? XmHORIZONTAL : XmVERTICAL), ++n;
      // Tight rows, so that the five notification choices fit the frame's height.
      XtSetArg(args[n], XmNspacing, 0), ++n;
      XtSetArg(args[n], XmNmarginHeight, 0), ++n;
      input = XmCreateRadioBox(field, const_cast<char*>("input"), args, n);
      for (const BuilderToggleRow& t : row.toggles) {
        XmString tl = xs(t.label);
        Widget tb = XtVaCreateManagedWidget(t.name, xmToggleButtonWidgetClass, input, XmNlabelString, tl,
                                            XmNmarginHeight, 0, nullptr);
        XmStringFree(tl);
        XtAddCallback(tb, XmNvalueChangedCallback, toggle_changed, new ToggleData{&row, t.value});
        form().toggles[t.name] = tb;
        // A toggle can bring its own text field, placed inside the radio box after it. It takes
        // digits only and is registered under its own handle, so the data side reads it like any
        // other field.
        if (t.child_handle) {
          Widget child = XmCreateTextField(input, const_cast<char*>("input"), nullptr, 0);
          add_filter(child, BuilderFilter::Digits);
          XtAddCallback(child, XmNactivateCallback, child_text_committed, const_cast<BuilderToggleRow*>(&t));
          XtManageChild(child);
          tk_register_help(child, t.child_help);
          form().fields[t.child_handle] = {child, child, InputKind::Text};
        }
      }
      break;
    case BuilderFieldKind::Push:
      kind = InputKind::Button;
      input = XmCreatePushButton(field, const_cast<char*>("input"), nullptr, 0);
      break;
  }
  Widget button = nullptr;
  if (row.button) {
    XmString bl = xs(row.button);
    button = XtVaCreateManagedWidget("choices", xmPushButtonWidgetClass, field, XmNlabelString, bl, nullptr);
    XmStringFree(bl);
    // The button covers 81 to 100, so a field with a button should be made wide, which ends the
    // input at 80.
    tkSetAttachment(button, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_POSITION,
                    reinterpret_cast<XtPointer>(81));
    // The handle serves both as the name in the button map and as the key of the action that a
    // dialog sets with bld_set_button_action.
    if (row.button_handle) {
      form().buttons[row.button_handle] = button;
      XtAddCallback(button, XmNactivateCallback, button_pressed, const_cast<char*>(row.button_handle));
    }
    tk_register_help(button, row.button_help);
  }
  // Used in layout 1 only. A wide field has its label from 3 to 30, the input from there to 80,
  // and the rest left for the choices button; otherwise the input runs to the form's edge.
  int right = wide ? 80 : 100;
  if (layout == 1)
    tkSetAttachment(input, XmATTACH_FORM, nullptr, right == 100 ? XmATTACH_FORM : XmATTACH_POSITION,
                    reinterpret_cast<XtPointer>(right), XmATTACH_FORM, nullptr, XmATTACH_WIDGET, lab);
  else
    tkSetAttachment(input, XmATTACH_POSITION, reinterpret_cast<XtPointer>(18), XmATTACH_FORM, nullptr, XmATTACH_FORM,
                    nullptr, XmATTACH_FORM, nullptr);
  XtManageChild(input);
  // The input is stored for its text and the whole form as the row, so setSensitive greys out
  // label, input and button together.
  if (row.handle) form().fields[row.handle] = {input, field, kind};
  return field;
}

void bld_register_window(const char* name, Widget shell) { form().windows[name] = shell; }
void bld_register_field(const char* handle, Widget input) {
  // For inputs that a dialog made itself. The kind is taken from the widget's class; whatever is
  // neither a text field nor a combo box counts as a radio box, whose text reads as empty. The
  // input is its own row, so a label beside it isn't greyed out with it.
  InputKind kind = XmIsTextField(input) ? InputKind::Text : XmIsComboBox(input) ? InputKind::Combo : InputKind::Radio;
  form().fields[handle] = {input, input, kind};
}
void bld_register_toggle(const char* name, Widget toggle) { form().toggles[name] = toggle; }
void bld_register_button(const char* handle, Widget button) { form().buttons[handle] = button; }
// Set this before the first BuildJob: the call with first true is made only while the main window
// is being built. An opener set afterwards is called just with false.
void bld_set_dialog_opener(const char* window, std::function<void(bool first)> open) {
  form().openers[window] = std::move(open);
}
// The key is a button's handle, or menu and entry joined as in Tools_Restore. Setting it again
// replaces the earlier action.
void bld_set_button_action(const char* handle, std::function<void()> action) {
  form().actions[handle] = std::move(action);
}
void bld_set_cluster_file_writer(std::function<void(const std::string&, int, const std::string&)> writer) {
  form().cluster_file_writer = std::move(writer);
}

Widget bld_handle_widget(const char* name) {
  MotifForm& f = form();
  // Gives the input itself, not its row, and null for an unknown name. Toggles are searched before
  // buttons here, while row_of does it the other way round, so a name used for both would give
  // different widgets.
  if (auto it = f.fields.find(name); it != f.fields.end()) return it->second.widget;
  if (auto it = f.toggles.find(name); it != f.toggles.end()) return it->second;
  if (auto it = f.buttons.find(name); it != f.buttons.end()) return it->second;
  if (auto it = f.windows.find(name); it != f.windows.end()) return it->second;
  return nullptr;
}
