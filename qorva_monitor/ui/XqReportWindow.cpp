#include "qorva_monitor/ui/XqReportWindow.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <cstdint>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqReports.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

const XqMessage XQ_TITLE_CATEGORIES{34, 81, "List of Categories"};
const XqMessage XQ_LABEL_CATEGORIES{34, 82, "Category Selections"};
const XqMessage XQ_TITLE_REPORT_TYPES{34, 83, "List of Report Types"};
const XqMessage XQ_LABEL_REPORT_TYPES{34, 84, "Report Type Selections"};
const XqMessage XQ_TITLE_ERROR{34, 103, "Error"};

// One text field and the setter its value goes to.
struct Field {
  const char* name;
  const char* label;
  int help;
  void (*setter)(const char*);
  const char* form;
  Widget input = nullptr;
};

Field g_fields[] = {
    {"User", "User ID", 158, cmdSetReportUser, "options_form"},
    {"Class", "Class", 159, cmdSetReportClass, "options_form"},
    {"QorvaGroup", "Qorva Group", 160, cmdSetReportQorvaGroup, "options_form"},
    {"UnixGroup", "UNIX Group", 161, cmdSetReportUnixGroup, "options_form"},
    {"Host", "Allocated Host", 162, cmdSetReportHost, "options_form"},
    {"Jobid", "Job ID", 163, cmdSetReportJobid, "options_form"},
    {"Type", "Report Type", 164, cmdSetReportType, "options_form"},
    {"Section", "Section", 165, cmdSetReportSection, "options_form"},
    {"Start", "Start Date - From", 100, cmdSetReportStart, "rangeform"},
    {"End", "End Date - From", 101, cmdSetReportEnd, "rangeform"},
    {"StartTo", "To", 100, cmdSetReportStartTo, "rangetoform"},
    {"EndTo", "To", 101, cmdSetReportEndTo, "rangetoform"},
    {"Input", "Input data file", 102, cmdSetReportInput, "fileform"},
    {"Output", "Output to file ...", 103, cmdSetReportOutput, "fileform"},
};

struct Format {
  const char* name;
  int code;
};
const Format kFormats[] = {{"Short", 0}, {"Long", 1}, {"Extended", 2}};

Widget g_shell = nullptr;
Widget g_format_toggles[3] = {nullptr, nullptr, nullptr};

Field* field_named(const char* name) {
  for (Field& f : g_fields)
    if (std::string(f.name) == name) return &f;
  return nullptr;
}

std::string text_of(Widget field) {
  char* v = XmTextFieldGetString(field);
  std::string out = v ? v : "";
  XtFree(v);
  return out;
}

// A row of the column layout: label at the left, the text field, a Choices button when asked.
Widget add_field(Widget form, Widget above, Field& f, bool choices, XtCallbackProc choose) {
  Widget row = XtVaCreateWidget("form", xmFormWidgetClass, form, XmNfractionBase, 100, XmNleftAttachment, XmATTACH_FORM,
                                XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                                above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, nullptr);
  tk_register_help(row, f.help);
  XtVaCreateManagedWidget(f.name, xmLabelWidgetClass, row, XmNalignment, XmALIGNMENT_END, XmNleftAttachment,
                          XmATTACH_POSITION, XmNleftPosition, 3, XmNrightAttachment, XmATTACH_POSITION,
                          XmNrightPosition, 35, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                          nullptr);
  f.input = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, row, XmNleftAttachment, XmATTACH_POSITION,
                                    XmNleftPosition, 36, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition,
                                    choices ? 80 : 99, nullptr);
  if (choices) {
    Widget b = XtVaCreateManagedWidget("choices", xmPushButtonWidgetClass, row, XmNleftAttachment, XmATTACH_POSITION,
                                       XmNleftPosition, 81, XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtAddCallback(b, XmNactivateCallback, choose, nullptr);
  }
  XtManageChild(row);
  return row;
}

// The Choices box of a field: OK puts the chosen word in; a typed word that is none of them
// shows 2539-007 and leaves the field as it was; nothing typed changes nothing.
void open_choices(const char* field, const char* name, const XqMessage& title, const XqMessage& label,
                  const std::vector<std::string>& items, int help) {
  TkChoices c;
  c.name = name;
  c.title = xq_text(title);
  c.list_label = xq_text(label);
  c.items = items;
  c.must_match = true;
  c.help = help;
  std::string target = field;
  c.ok = [target](Widget, const std::string& chosen) {
    if (Field* f = field_named(target.c_str())) XmTextFieldSetString(f->input, const_cast<char*>(chosen.c_str()));
  };
  c.no_match = [help](Widget box, const std::string& typed) {
    if (typed.empty()) return;
    tkErrorDialogue(box, "error", xq_text(XQ_TITLE_ERROR), xq_text(XQ_MSG_NOT_VALID_SELECTION), nullptr, nullptr,
                    nullptr, nullptr, help);
  };
  tkCreateChoicesBox(g_shell, c);
}

void Report_Section_Choices(Widget, XtPointer, XtPointer) {
  open_choices("Section", "section_type", XQ_TITLE_CATEGORIES, XQ_LABEL_CATEGORIES, xq_report_sections(), 167);
}
void Report_Type_Choices(Widget, XtPointer, XtPointer) {
  open_choices("Type", "report_type", XQ_TITLE_REPORT_TYPES, XQ_LABEL_REPORT_TYPES, xq_report_types(), 166);
}

void report_ok(Widget, XtPointer, XtPointer) {
  tkSetReportFields();
  HostReportCb();
}

Widget layout_form(Widget work, const char* name, int top, int bottom, int left, int right) {
  return XtVaCreateManagedWidget(name, xmFormWidgetClass, work, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition,
                                 top, XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, bottom,
                                 XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, left, XmNrightAttachment,
                                 XmATTACH_POSITION, XmNrightPosition, right, nullptr);
}

}  // namespace

const std::vector<std::string>& xq_report_sections() {
  static const std::vector<std::string> sections = {"user", "group", "unixgroup", "class",   "account",  "day",
                                                    "week", "month", "jobid",     "jobname", "allocated"};
  return sections;
}

const std::vector<std::string>& xq_report_types() {
  static const std::vector<std::string> types = {"resource",      "avgthroughput", "maxthroughput",
                                                 "minthroughput", "throughput",    "numeric"};
  return types;
}

Widget tkCreate_Report_Window() {
  if (!g_shell) {
    g_shell = tkBuildShell("reporter", tkClose);
    const ActionAreaItem rows[] = {
        {"OK", report_ok, nullptr},
        {"Cancel", tkClose, nullptr},
        {"Help", tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(98))},
    };
    Widget work = tkCreate_Custom_Dialogue(g_shell, "reporter", rows, 3, false);
    XtVaSetValues(work, XmNfractionBase, 100, nullptr);
    Widget radioform = layout_form(work, "radioform", 0, 40, 0, 12);
    Widget options = layout_form(work, "options_form", 0, 55, 12, 100);
    Widget range = layout_form(work, "rangeform", 55, 75, 0, 50);
    Widget rangeto = layout_form(work, "rangetoform", 55, 75, 50, 100);
    Widget files = layout_form(work, "fileform", 75, 100, 0, 100);
    Widget label = XtVaCreateManagedWidget("Format", xmLabelWidgetClass, radioform, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, nullptr);
    Widget radio = XmCreateRadioBox(radioform, const_cast<char*>("input"), nullptr, 0);
    XtVaSetValues(radio, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                  nullptr);
    tk_register_help(radio, 99);
    for (int i = 0; i < 3; ++i)
      g_format_toggles[i] = XtVaCreateManagedWidget(kFormats[i].name, xmToggleButtonWidgetClass, radio, nullptr);
    XmToggleButtonSetState(g_format_toggles[0], True, False);
    XtManageChild(radio);
    Widget above[4] = {nullptr, nullptr, nullptr, nullptr};
    Widget forms[4] = {options, range, rangeto, files};
    const char* names[4] = {"options_form", "rangeform", "rangetoform", "fileform"};
    for (Field& f : g_fields) {
      int slot = 0;
      while (std::string(names[slot]) != f.form) ++slot;
      const bool type = std::string(f.name) == "Type", section = std::string(f.name) == "Section";
      above[slot] =
          add_field(forms[slot], above[slot], f, type || section, type ? Report_Type_Choices : Report_Section_Choices);
    }
    XtManageChild(work);
    XtRealizeWidget(g_shell);
  }
  XtPopup(g_shell, XtGrabNone);
  return g_shell;
}

void tkSetReportFields() {
  for (Field& f : g_fields)
    if (f.input) f.setter(text_of(f.input).c_str());
  for (int i = 0; i < 3; ++i)
    if (g_format_toggles[i] && XmToggleButtonGetState(g_format_toggles[i])) cmdSetReportFormat(kFormats[i].code);
}

void HostReportData(Widget, XtPointer, XtPointer) { tkCreate_Report_Window(); }

std::vector<std::string> xq_report_window_fallbacks() {
  std::vector<std::string> out = {
      "*reporter.geometry: 745x460+103+150",
      "*reporter*title: Accounting Report",
      "*reporter*background: SteelBlue",
      "*reporter*work_area*background: SkyBlue",
      "*reporter*work_area*XmText*background: lightsteelblue",
      "*reporter*work_area*XmText*foreground: black",
      "*reporter*action_area*background: SkyBlue",
      "*reporter*action_area*foreground: black",
      "*reporter*work_area*Format.labelString: Format",
      "*reporter*work_area*Short.labelString: Short",
      "*reporter*work_area*Long.labelString: Long",
      "*reporter*work_area*Extended.labelString: Extended",
      "*reporter*work_area*choices.labelString: Choices",
  };
  for (const Field& f : g_fields)
    out.push_back(std::string("*reporter*work_area*") + f.name + ".labelString: " + f.label);
  return out;
}
