/*
 * Builds the secondary windows of the job builder with Motif and connects them to the builder
 * core. bld_install_dialogs hands the core one opener per window key and one action per button
 * name, and the core drives the windows through these. An opener creates its widgets once,
 * registers them under string handles and shows the same window again on later calls; the geometry
 * and cluster selection windows are instead made anew. What the user enters goes back through the
 * shared BuilderJob that job() returns, by way of setters and Build_ functions. Shells and row
 * lists live in file-level variables, so a null shell means that window has not been built yet.
 */
#include "qorva_monitor/builder/ui/BuildDialogs.h"

#include <Xm/ComboBox.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderDialogs.h"
#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderFiles.h"
#include "qorva_monitor/builder/core/BuilderText.h"
#include "qorva_monitor/builder/ui/BuildMainForm.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqMenuBuild.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

BuilderJob& job() { return builder_job(); }

// Falls back to the application's toplevel while no builder shell exists, so a dialog or prompt
// still gets a parent when it is opened from outside the builder window.
Widget parent() { return builder_shell() ? builder_shell() : toplevel; }

// The caller owns the result and must release it with XmStringFree. Motif widgets copy a compound
// string they are given, so the callers here free it right after setting it.
XmString xs(const std::string& text) { return XmStringCreateLocalized(const_cast<char*>(text.c_str())); }

// Gives "" for a null string and for one from which no text can be extracted, so callers need no
// separate error path. The argument stays with the caller; just the extracted char buffer is freed
// here.
std::string text_of(XmString s) {
  char* t = nullptr;
  if (!s || !XmStringGetLtoR(s, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &t) || !t) return "";
  std::string out = t;
  XtFree(t);
  return out;
}

// Copies the text out of the buffer Motif allocates and then frees that buffer. XtFree accepts
// null, so the free needs no test.
std::string field_text(Widget tf) {
  char* s = XmTextFieldGetString(tf);
  std::string out = s ? s : "";
  XtFree(s);
  return out;
}

// Packs a help topic number into the client data pointer that tkHelp receives. The step through
// intptr_t widens the int to pointer size before the cast.
XtPointer help_data(int topic) { return reinterpret_cast<XtPointer>(static_cast<intptr_t>(topic)); }

// Pops the shell up without a grab, so the other windows stay usable beside it. The raise brings a
// window that is already open to the front, and it waits for a realized shell because an
// unrealized one has no X window to raise.
void show(Widget shell) {
  if (!shell) return;
  XtPopup(shell, XtGrabNone);
  if (XtIsRealized(shell)) XRaiseWindow(XtDisplay(shell), XtWindow(shell));
}

// A toggle that reports a user's change: fn(value, on).
struct ToggleHook {
  // A plain function pointer, so the lambdas given to hook_toggle must capture nothing; what they
  // need to know arrives as value.
  void (*fn)(int value, bool on);
  int value;
};
// Client data is the ToggleHook made by hook_toggle. A change made by program code carries no X
// event and is dropped here, so filling the form from a job does not come back as if the user had
// clicked.
void toggle_hook(Widget, XtPointer data, XtPointer call) {
  auto* h = static_cast<ToggleHook*>(data);
  auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
  if (cbs->event == nullptr) return;
  h->fn(h->value, cbs->set != 0);
}
// Each call allocates its own record, which has to stay alive as long as the toggle can fire. A
// null widget is skipped.
void hook_toggle(Widget tb, void (*fn)(int, bool), int value) {
  if (tb) XtAddCallback(tb, XmNvalueChangedCallback, toggle_hook, new ToggleHook{fn, value});
}
// A dialog frame (dialog shell name over the builder window) registered as window key, built
// hidden.
struct Dialog {
  // The outer window: this is what show, XtPopdown and XtDestroyWidget act on. Null marks a dialog
  // that has not been built.
  Widget shell = nullptr;
  // The container inside the shell that receives the contents. Callers fill it first and manage it
  // afterwards.
  Widget work = nullptr;
};
// The key is the name under which the core knows the window, while name is the widget name. The
// creation call returns the inner work area, so the shell is found by walking up with tkTopShell.
// A null title leaves the title as it was created.
Dialog make_dialog(const char* key, const char* name, const char* title, const ActionAreaItem* items, int count,
                   bool scrolled = false) {
  Widget work = scrolled ? tkCreate_Scrolled_Dialogue(parent(), name, items, count, true)
                         : tkCreate_Custom_Dialogue(parent(), name, items, count, true);
  Widget shell = tkTopShell(work);
  if (title) XtVaSetValues(shell, XmNtitle, title, nullptr);
  bld_register_window(key, shell);
  return {shell, work};
}

// The field-table dialogs: built once (hidden), shown by every later opening.
std::map<std::string, Dialog> g_dialogs;

// Stacks one field per row, passing the previous field as the neighbour for the next. A row for
// which bldCreate_Field returns null is stepped over: if the second of three rows gives none, the
// third is placed after the first.
void field_rows(Widget container, const std::vector<BuilderFieldRow>& rows, int wide) {
  Widget prev = nullptr;
  for (const BuilderFieldRow& row : rows)
    if (Widget f = bldCreate_Field(container, row, prev, 1, wide)) prev = f;
}

// Registers an opener that builds the dialog on its first run and shows it on any call where first
// is false. The lambda keeps the key, name, title and rows pointers, not copies of what they point
// to, so all of them must outlive this call; the callers pass literals and tables returned by
// reference.
void table_opener(const char* key, const char* name, const char* title, const std::vector<BuilderFieldRow>* rows,
                  int wide, int help, void (*after)(Widget work)) {
  bld_set_dialog_opener(key, [=](bool first) {
    // The reference stays valid while other dialogs are added, since a std::map does not move its
    // elements.
    Dialog& d = g_dialogs[key];
    if (!d.shell) {
      ActionAreaItem items[] = {{"Close", nullptr, nullptr}, {"Help", tkHelp, help_data(help)}};
      d = make_dialog(key, name, title, items, 2);
      Widget container = d.work;
      // The checkpoint table gets a frame around its rows. The rows then go into a form inside
      // that frame, since a frame is meant to hold one work child.
      if (std::strcmp(key, "Ckpt") == 0) {
        Widget frame = XtVaCreateManagedWidget("fldfrm", xmFrameWidgetClass, d.work, nullptr);
        tkSetAttachment(frame, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM,
                        nullptr);
        container = XtVaCreateManagedWidget("fldform", xmFormWidgetClass, frame, nullptr);
      }
      field_rows(container, *rows, wide);
      // The hook looks fields up by handle, so it has to follow field_rows, which creates them.
      if (after) after(d.work);
      XtManageChild(d.work);
      // Leaves the dialog built but hidden, so its fields exist before the user asks to see them.
      // The call to show below then decides whether it appears now.
      XtPopdown(d.shell);
    }
    if (!first) show(d.shell);
  });
}

// ---- choices boxes -----------------------------------------------------------------------------

void choices(bool req, bool pool) {
  // Opens the feature or pool list for the requirement side (req true) or the preference side.
  // Nothing appears when the core reports that no choice is available.
  if (!builder_choices_available(job(), req, pool)) return;
  TkChoices c;
  c.name = pool ? "pools" : "features";
  c.title = xq_text(pool ? XQ_TITLE_POOLS : XQ_TITLE_FEATURES);
  c.list_label = xq_text(pool ? XQ_LABEL_POOLS : XQ_LABEL_FEATURES);
  for (const string& i : builder_choice_items(pool)) c.items.emplace_back(i.c_str());
  c.must_match = true;
  c.help = pool ? 176 : 177;
  // One handler serves both the ok and the no_match slot, so either way the text reaches
  // builder_choice_selected, which also gets to handle text that is not in the list. req and pool
  // are captured by value because the box outlives this call.
  auto chosen = [req, pool](Widget, const std::string& text) { builder_choice_selected(job(), req, pool, text); };
  c.ok = chosen;
  c.no_match = chosen;
  // Places the box over the dialog whose button was pressed, or over the builder window when that
  // handle has no widget.
  Widget over = bld_handle_widget(req ? "Requirements" : "Preferences");
  tkCreateChoicesBox(over ? over : parent(), c);
}

// Offers the job classes. OK stores the chosen class, while the box's Apply button is turned into
// Details and shows information about the class without choosing it.
void class_choices() {
  std::vector<std::string> names;
  if (!builder_class_choices(job(), &names)) return;
  TkChoices c;
  c.name = "class_select";
  c.title = xq_text(XQ_TITLE_CLASSES);
  c.list_label = xq_text(XQ_LABEL_CLASSES);
  c.items = names;
  c.help = 127;
  c.ok = [](Widget, const std::string& item) { class_selected_cb(job(), item); };
  c.apply = [](Widget, const std::string& item) {
    std::vector<std::string> lines = class_details_cb(job(), item);
    // A class without detail lines opens no popup.
    if (lines.empty()) return;
    tkStringsPopup(lines, xq_text(XQ_TITLE_CLASS_DETAILS), 168);
    // Retitles the window the popup has just used, so this must come after tkStringsPopup. The
    // test accessor is the way to reach that shell from here.
    if (Widget d = TEST_details_shell()) XtVaSetValues(d, XmNtitle, xq_text(XQ_TITLE_CLASS_DETAILS), nullptr);
  };
  Widget box = tkCreateChoicesBox(parent(), c);
  XmString details = xs("Details");
  // The third TkChoices action sits on the Motif Apply button, so that button gets a label that
  // says what it does here.
  XtVaSetValues(XmSelectionBoxGetChild(box, XmDIALOG_APPLY_BUTTON), XmNlabelString, details, nullptr);
  XmStringFree(details);
}

// Asks which adapter setting to convert to and passes the answer to adapt2net_cb. Installed as
// builder_confirm_tvb_user_hook; the BuilderJob argument is ignored in favour of the shared job().
void confirm_tvb_user(BuilderJob&) {
  TkChoices c;
  c.name = "adapt2net";
  c.title = xq_text(XQ_TITLE_CONVERSION);
  c.list_label = xq_text(XQ_LABEL_CONVERT_TVB);
  c.items = builder_tvb_user_items();
  c.must_match = true;
  c.help = 202;
  c.ok = [](Widget, const std::string& item) { adapt2net_cb(job(), item); };
  Widget box = tkCreateChoicesBox(parent(), c);
  // List positions count from 1, so this preselects the first entry. Passing True also runs the
  // list's selection callback, through which the selection box copies the item into its text
  // field, the place OK reads from.
  XmListSelectPos(XmSelectionBoxGetChild(box, XmDIALOG_LIST), 1, True);
  XmString label = xs(xq_text(XQ_LABEL_SELECT_ONE));
  XtVaSetValues(box, XmNselectionLabelString, label, nullptr);
  XmStringFree(label);
  // The text field is hidden but still exists, so it keeps carrying the selected item while the
  // user can pick from the list and not type. Hiding Cancel leaves OK as the button that answers
  // the question.
  XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_TEXT));
  XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
}

// ---- resources ---------------------------------------------------------------------------------

std::deque<std::string> g_resource_texts;  // stable storage of the rows' names and handles
// The rows hold raw char pointers into g_resource_texts, so both containers have to live as long
// as the dialog does.
std::vector<BuilderFieldRow> g_resource_rows;
// Keeps a null shell when there was nothing to build; open_resources tests for that on later
// calls.
Dialog g_resources;

// The call with first set tries to build the dialog, hidden, with one row per resource in
// builder_info. Later calls show it or, if it was never built, let Build_Resource_Requirements put
// up its information dialog. The rows are fixed at build time, so resources added afterwards get
// no row here.
void open_resources(bool first) {
  if (first) {
    if (!Build_Resource_Requirements(job(), true)) return;
    ActionAreaItem items[] = {
        {"Save", [](Widget, XtPointer, XtPointer) { Build_Save_Resources(job()); }, nullptr},
        {"Cancel", [](Widget, XtPointer, XtPointer) { Build_Cancel_Resources(job()); }, nullptr},
        {"Help", tkHelp, help_data(217)},
    };
    g_resources = make_dialog("Resources", "resources", "Resources", items, 3);
    for (size_t i = 0; i < builder_info.resources.size(); ++i) {
      const char* r = builder_info.resources[i].c_str();
      // The flag list may be shorter than the resource list. A resource without a flag counts as a
      // machine resource: with three resources and two flags, the third gets 1.
      int machine = i < builder_info.resource_is_machine.size() ? builder_info.resource_is_machine[i] : 1;
      // Each resource adds two strings, first the row name and then the handle. Taking c_str()
      // between the two pushes is valid because a deque does not move existing elements on
      // push_back. In a vector, a reallocation could leave earlier rows with dangling pointers.
      g_resource_texts.push_back(builder_resource_row_name(r, machine));
      const char* name = g_resource_texts.back().c_str();
      g_resource_texts.push_back(builder_resource_handle(r));
      BuilderFieldRow row{name, name, BuilderFieldKind::Text, g_resource_texts.back().c_str()};
      // A resource that takes units needs letters as well as digits, so its row gets the wider
      // filter here and the stricter tkDgtUnito check below.
      row.filter = builder_resource_takes_units(r) ? BuilderFilter::Ascii : BuilderFilter::Digits;
      row.help = 217;
      g_resource_rows.push_back(row);
    }
    field_rows(g_resources.work, g_resource_rows, 1);
    // A second pass, because bld_handle_widget can find an input only after field_rows has created
    // it.
    for (const BuilderFieldRow& row : g_resource_rows)
      if (row.filter == BuilderFilter::Ascii)
        if (Widget in = bld_handle_widget(row.handle)) XtAddCallback(in, XmNmodifyVerifyCallback, tkDgtUnito, nullptr);
    XtManageChild(g_resources.work);
    XtPopdown(g_resources.shell);
    return;
  }
  if (!g_resources.shell) {
    Build_Resource_Requirements(job(), false);  // the information dialog
    return;
  }
  show(g_resources.shell);
}

// ---- nodes and task geometry -------------------------------------------------------------------

Dialog g_geometry;
// The text fields of the current geometry dialog in node order: index 0 belongs to "Node 1".
// Emptied at each rebuild, because the old widgets go away with their shell.
std::vector<Widget> NodeTidInput;

// Collects one string per node, empty ones included, so that the position in the vector tells
// which node the task IDs belong to.
void save_geometry(Widget, XtPointer, XtPointer) {
  std::vector<std::string> nodes;
  for (Widget w : NodeTidInput) nodes.push_back(field_text(w));
  Build_Save_Geometry(job(), nodes);
}

// Builds the task geometry dialog for the node count typed at the prompt. The number of rows
// depends on that count, so the dialog is destroyed and made again each time, and IDs typed into
// the old one are not carried over. A count of 3 gives rows "Node 1" to "Node 3" with handles
// BuildNodeTid1 to BuildNodeTid3.
void set_geometry_nodes(const std::string& count) {
  // atoi gives 0 for empty or non-numeric text, and a negative number is raised to 0, so the
  // dialog then opens without rows.
  int n = atoi(count.c_str());
  if (n < 0) n = 0;
  if (g_geometry.shell) XtDestroyWidget(g_geometry.shell);
  NodeTidInput.clear();
  ActionAreaItem items[] = {
      {"Save", save_geometry, nullptr}, {"Cancel", nullptr, nullptr}, {"Help", tkHelp, help_data(208)}};
  g_geometry = make_dialog("tgeometry", "tgeometry", "Custom Geometry: Enter Task IDs", items, 3, true);
  XtVaSetValues(g_geometry.work, XmNheight, 550, nullptr);
  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, g_geometry.work, nullptr);
  Widget prev = nullptr;
  for (int i = 1; i <= n; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Node %d", i);
    Widget field = XtVaCreateManagedWidget(name, xmFormWidgetClass, form, XmNfractionBase, 100, nullptr);
    // The pairs run top, right, bottom, left. The first row hangs from the form and each later one
    // from the row before it, while the bottom is left free so that rows keep their natural
    // height.
    tkSetAttachment(field, prev ? XmATTACH_WIDGET : XmATTACH_FORM, prev, XmATTACH_FORM, nullptr, -1, nullptr,
                    XmATTACH_FORM, nullptr);
    XmString l = xs(name);
    Widget lab = XtVaCreateManagedWidget("label", xmLabelWidgetClass, field, XmNlabelString, l, nullptr);
    XmStringFree(l);
    // With a fraction base of 100 the label spans 3% to 30% of the row. The input starts where the
    // label ends and takes the rest.
    tkSetAttachment(lab, XmATTACH_FORM, nullptr, XmATTACH_POSITION, reinterpret_cast<XtPointer>(30), XmATTACH_FORM,
                    nullptr, XmATTACH_POSITION, reinterpret_cast<XtPointer>(3));
    Widget in = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, field, nullptr);
    tkSetAttachment(in, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_WIDGET, lab);
    XtAddCallback(in, XmNmodifyVerifyCallback, tkDgtListo, nullptr);
    tk_register_help(field, 208);
    // Registering the same handles again for a new dialog points them at the new inputs, as the
    // old widgets were destroyed above.
    bld_register_field((std::string("BuildNodeTid") + std::to_string(i)).c_str(), in);
    NodeTidInput.push_back(in);
    prev = field;
  }
  show(g_geometry.shell);
}

// Asks for the number of nodes first; the answer goes to set_geometry_nodes, which builds the real
// dialog. The prompt sits over the Nodes dialog when that one exists.
void size_geometry() {
  TkPromptSpec spec;
  spec.title = xq_text(XQ_TITLE_GEOMETRY_NODES);
  spec.help = 206;
  spec.filter = tkDgto;
  Widget over = bld_handle_widget("Nodes");
  tkPrompt(over ? over : parent(), spec, set_geometry_nodes);
}

// The rows' own setters (Build_NodeModel, Build_Blocking, Build_GF_Select) follow a user's
// choice; at creation every input waits for one.
void nodes_after(Widget) {
  BuilderForm& f = job().form();
  // The handles are resolved through the form, so the inputs must already exist; table_opener
  // ensures this by running the hook after field_rows.
  for (const char* h : {kBuildMinNodes, kBuildMaxNodes, kBuildTasksPerNode, kBuildTotalTasks, kBuildTaskGeometry,
                        "BuildCreate_Geometry", kBuildBlocking, kBuildBlockingInteger})
    f.setSensitive(h, false);
}

void gridframe_after(Widget) {
  BuilderForm& f = job().form();
  for (const char* h : {"BuildGFSize", "BuildGFShape", "BuildGFPartition", "BuildGFConnection", "BuildGFRotate"})
    f.setSensitive(h, false);
}

// ---- network -----------------------------------------------------------------------------------

Dialog g_network;

// Creates a managed label with the given text. The caller sets its attachments.
Widget labelled(const char* name, Widget parent_w, const std::string& text) {
  XmString l = xs(text);
  Widget w = XtVaCreateManagedWidget(name, xmLabelWidgetClass, parent_w, XmNlabelString, l, nullptr);
  XmStringFree(l);
  return w;
}

// Activate callback, run when the user presses Enter in a field. The setter travels as client data
// and is cast back here, so the pointer registered must really be a BuilderTextSetter.
void commit_text(Widget w, XtPointer setter, XtPointer) {
  reinterpret_cast<BuilderTextSetter>(setter)(job(), field_text(w).c_str());
}

// Makes a labelled one-of-many group to the right of left, or at the form's edge when left is
// null. The toggles get consecutive values from first_value: for Low, Average and High starting at
// 3, the setter receives 3, 4 or 5. The returned outer box is what the next group attaches to,
// while the handle is registered for the inner radio box.
Widget radio_group(Widget parent_w, const char* handle, const char* label, Widget left,
                   std::initializer_list<std::pair<const char*, const char*>> toggles, int first_value,
                   void (*setter)(BuilderJob&, int)) {
  Widget box = XtVaCreateManagedWidget(handle, xmFormWidgetClass, parent_w, nullptr);
  tkSetAttachment(box, XmATTACH_FORM, nullptr, -1, nullptr, -1, nullptr, left ? XmATTACH_WIDGET : XmATTACH_FORM, left);
  Widget lab = labelled("label", box, label);
  tkSetAttachment(lab, XmATTACH_FORM, nullptr, -1, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  Widget radio = XmCreateRadioBox(box, const_cast<char*>("input"), nullptr, 0);
  tkSetAttachment(radio, XmATTACH_WIDGET, lab, -1, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr);
  int value = first_value;
  // The setter and value of one toggle. It is allocated per toggle because the callback runs long
  // after this function has returned.
  struct Data {
    void (*setter)(BuilderJob&, int);
    int value;
  };
  for (const auto& [name, text] : toggles) {
    XmString l = xs(text);
    Widget tb = XtVaCreateManagedWidget(name, xmToggleButtonWidgetClass, radio, XmNlabelString, l, nullptr);
    XmStringFree(l);
    bld_register_toggle(name, tb);
    XtAddCallback(
        tb, XmNvalueChangedCallback,
        [](Widget, XtPointer d, XtPointer call) {
          auto* data = static_cast<Data*>(d);
          auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
          // Choosing a button in a radio box also fires the callback of the one being switched
          // off, so just the toggle that is now set reports. The event test drops changes made by
          // program code.
          if (cbs->set && cbs->event) data->setter(job(), data->value);
        },
        new Data{setter, value++});
  }
  XtManageChild(radio);
  bld_register_field(handle, radio);
  return box;
}

// Builds one protocol section, 0 for MPI and 1 for ZCOM: the enabling toggle, the adapter list,
// three radio groups and two text inputs. Widget names start with the protocol's name, and the
// handles come from builder_net_handles, so the two sections share this code without clashing.
void build_protocol(Widget frame, int protocol, int help) {
  const BuilderNetHandles& h = builder_net_handles(protocol);
  std::string n = h.protocol;
  Widget section = XtVaCreateManagedWidget(n.c_str(), xmFormWidgetClass, frame, nullptr);
  tk_register_help(section, help);
  Widget ck = XtVaCreateManagedWidget((n + "CK").c_str(), xmRowColumnWidgetClass, section, nullptr);
  tkSetAttachment(ck, XmATTACH_FORM, nullptr, -1, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  XmString l = xs(protocol == 0 ? "MPI     " : "ZCOM");
  Widget check = XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, ck, XmNlabelString, l, nullptr);
  XmStringFree(l);
  tk_register_help(check, 189);
  bld_register_toggle(h.check, check);
  hook_toggle(
      check, [](int p, bool on) { bldProtocol_cb(job(), p, on); }, protocol);
  // The adapter label goes beneath the enabling toggle in both sections. The MPI share toggle is
  // placed to the right of that toggle, so it does not move this anchor.
  Widget below = ck;
  if (protocol == 0) {
    Widget share = XtVaCreateManagedWidget((n + "CKmpi_zcom").c_str(), xmRowColumnWidgetClass, section, nullptr);
    tkSetAttachment(share, XmATTACH_FORM, nullptr, -1, nullptr, -1, nullptr, XmATTACH_WIDGET, ck);
    XmString sl = xs(xq_text(XQ_LABEL_MPI_ZCOM_SHARE));
    Widget tb = XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, share, XmNlabelString, sl, nullptr);
    XmStringFree(sl);
    tk_register_help(tb, 248);
    bld_register_toggle(kBuilderMpiZcomToggle, tb);
    hook_toggle(
        tb, [](int, bool on) { bldMPI_ZCOM_cb(job(), on); }, 0);
  }
  Widget cblabel = labelled((n + "CBlabel").c_str(), section, xq_text(XQ_LABEL_ADAPTER_NETWORK));
  tkSetAttachment(cblabel, XmATTACH_WIDGET, below, -1, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  bld_register_button((n + "CBlabel").c_str(), cblabel);
  Widget combo = XmCreateDropDownComboBox(section, const_cast<char*>((n + "CB").c_str()), nullptr, 0);
  for (const string& a : builder_info.adapters) {
    XmString s = xs(a.c_str());
    // Position 0 appends at the end, which keeps the adapters in configuration order.
    XmComboBoxAddItem(combo, s, 0, False);
    XmStringFree(s);
  }
  Widget tf = nullptr;
  // The combo box does not expose typed input itself, so its inner text field is fetched in order
  // to attach the name filter.
  XtVaGetValues(combo, XmNtextField, &tf, nullptr);
  if (tf) XtAddCallback(tf, XmNmodifyVerifyCallback, tkName, reinterpret_cast<XtPointer>(1));
  tkSetAttachment(combo, XmATTACH_WIDGET, cblabel, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  XtManageChild(combo);
  tk_register_help(combo, 190);
  bld_register_field(h.adapter, combo);
  Widget rlabel = labelled((n + "radiolabel").c_str(), section, xq_text(XQ_LABEL_OPTIONAL_SETTINGS));
  tkSetAttachment(rlabel, XmATTACH_WIDGET, combo, -1, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  bld_register_button((n + "radiolabel").c_str(), rlabel);
  Widget radio = XtVaCreateManagedWidget((n + "radio").c_str(), xmFormWidgetClass, section, nullptr);
  tkSetAttachment(radio, XmATTACH_WIDGET, rlabel, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  bld_register_button((n + "radio").c_str(), radio);
  const bool mpi = protocol == 0;
  // MPI and ZCOM share one setter per group and are told apart by value alone. A two-button group
  // uses 0 and 1 for MPI and 2 and 3 for ZCOM; the three-button level group uses 0 to 2 and 3 to
  // 5. Adding or reordering buttons shifts these numbers, so the setter must change with them.
  Widget usage = radio_group(radio, h.usage, "Adapter Usage", nullptr,
                             {{h.shared, "Shared"}, {h.not_shared, "Not Shared"}}, mpi ? 0 : 2, cmdSetNetUsage1);
  tk_register_help(usage, 191);
  Widget mode = radio_group(radio, h.mode, "Mode", usage, {{h.ip, "IP"}, {h.us, "US "}}, mpi ? 0 : 2, cmdSetNetMode1);
  tk_register_help(mode, 192);
  Widget level =
      radio_group(radio, h.level, "Communication Level", mode,
                  {{h.low, "Low "}, {h.average, "Average"}, {h.high, "High"}}, mpi ? 0 : 3, cmdSetNetSClass1);
  tk_register_help(level, 215);
  // The communication level starts disabled, whatever the state of the other groups.
  XtSetSensitive(bld_handle_widget(h.level), False);
  Widget text = XtVaCreateManagedWidget((n + "text").c_str(), xmFormWidgetClass, section, nullptr);
  tkSetAttachment(text, XmATTACH_WIDGET, radio, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr);
  bld_register_button((n + "text").c_str(), text);
  // Describes one text input, so that both can be laid out and hooked up by the same loop. The
  // filter checks typing, and the setter receives the finished text.
  struct Input {
    const char* handle;
    const char* label;
    XtCallbackProc filter;
    BuilderTextSetter setter;
    int help;
  };
  const Input inputs[] = {
      {h.instances, "Instances ", tkDgtMaxo, mpi ? cmdSetMpiInstances : cmdSetZcomInstances, 249},
      {h.rcxtblocks, "rCxt Blocks ", tkDgto, mpi ? cmdSetMpiRcxtBlocks : cmdSetZcomRcxtBlocks, 277},
  };
  Widget prev = nullptr;
  for (const Input& in : inputs) {
    Widget field = XtVaCreateManagedWidget(in.handle, xmFormWidgetClass, text, XmNfractionBase, 100, nullptr);
    tkSetAttachment(field, prev ? XmATTACH_WIDGET : XmATTACH_FORM, prev, XmATTACH_FORM, nullptr, -1, nullptr,
                    XmATTACH_FORM, nullptr);
    Widget lab = labelled("label", field, in.label);
    tkSetAttachment(lab, XmATTACH_FORM, nullptr, XmATTACH_POSITION, reinterpret_cast<XtPointer>(30), XmATTACH_FORM,
                    nullptr, XmATTACH_POSITION, reinterpret_cast<XtPointer>(3));
    Widget tfi = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, field, nullptr);
    tkSetAttachment(tfi, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_WIDGET, lab);
    XtAddCallback(tfi, XmNmodifyVerifyCallback, in.filter, nullptr);
    XtAddCallback(tfi, XmNactivateCallback, commit_text, reinterpret_cast<XtPointer>(in.setter));
    tk_register_help(field, in.help);
    bld_register_field(in.handle, tfi);
    prev = field;
  }
  // Comes last because it changes the state of the whole section, whose widgets have all been
  // created and registered by now.
  sensitize_protocol(job(), protocol, false);
}

// Builds both protocol sections on the first run and stays hidden when first is set. Each later
// call reloads the configuration and tops up the adapter lists before showing the window.
void open_network(bool first) {
  if (!g_network.shell) {
    ActionAreaItem items[] = {{"Close", nullptr, nullptr}, {"Help", tkHelp, help_data(182)}};
    g_network = make_dialog("Network", "network", "Network", items, 2);
    Widget mpifrm = XtVaCreateManagedWidget("mpifrm", xmFrameWidgetClass, g_network.work, nullptr);
    tkSetAttachment(mpifrm, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
    build_protocol(mpifrm, 0, 187);
    Widget zcomfrm = XtVaCreateManagedWidget("zcomfrm", xmFrameWidgetClass, g_network.work, nullptr);
    tkSetAttachment(zcomfrm, XmATTACH_WIDGET, mpifrm, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM,
                    nullptr);
    build_protocol(zcomfrm, 1, 188);
    XtManageChild(g_network.work);
    XtPopdown(g_network.shell);
  }
  if (first) return;
  // The adapters configured since the dialog was built are offered too.
  xq_get_builder_config(MyUserName.c_str());
  for (int p = 0; p < 2; ++p) {
    Widget combo = bld_handle_widget(builder_net_handles(p).adapter);
    Widget list = nullptr;
    // The combo box's inner list is needed for the duplicate test below. A section without a combo
    // or list is skipped, and the other one is still updated.
    if (combo) XtVaGetValues(combo, XmNlist, &list, nullptr);
    if (!list) continue;
    for (const string& a : builder_info.adapters) {
      XmString s = xs(a.c_str());
      // Adds just the names the list lacks, so repeated openings create no duplicates. Adapters
      // that have left the configuration stay in the list, and the user's current choice is not
      // touched.
      if (!XmListItemExists(list, s)) XmComboBoxAddItem(combo, s, 0, False);
      XmStringFree(s);
    }
  }
  show(g_network.shell);
}

// ---- MCM options -------------------------------------------------------------------------------

Dialog g_mcm;

void open_mcm(bool first) {
  // Unlike the network dialog, this one is not built ahead of time: its widgets and handles come
  // into being at the first real opening.
  if (first) return;
  if (!g_mcm.shell) {
    ActionAreaItem items[] = {{"Close", nullptr, nullptr}, {"Help", tkHelp, help_data(273)}};
    g_mcm = make_dialog("MCMopts", "mcmopts", "MCM options", items, 2);
    Widget form = XtVaCreateManagedWidget("mcmopts", xmFormWidgetClass, g_mcm.work, nullptr);
    // One setter serves all three groups, so their values run on without overlap: memory affinity
    // 0 to 2, adapter affinity 3 to 5, allocation 6 and 7.
    auto* setter = cmdSetMcm;
    Widget mem =
        radio_group(form, "MCM_MEM", "Memory Affinity", nullptr,
                    {{"MCM_MEM_REQ", "Required"}, {"MCM_MEM_PREF", "Preferred"}, {"MCM_MEM_NONE", "None"}}, 0, setter);
    tk_register_help(mem, 274);
    Widget sni =
        radio_group(form, "MCM_SNI", "Adapter Affinity", mem,
                    {{"MCM_SNI_REQ", "Required"}, {"MCM_SNI_PREF", "Preferred"}, {"MCM_SNI_NONE", "None"}}, 3, setter);
    tk_register_help(sni, 275);
    Widget alloc = radio_group(form, "MCM_ALLOC", "Allocation", sni,
                               {{"MCM_DISTRIBUTE", "Distribute"}, {"MCM_ACCUMULATE", "Accumulate"}}, 6, setter);
    tk_register_help(alloc, 276);
    XtManageChild(g_mcm.work);
  }
  show(g_mcm.shell);
}

// ---- cluster selection and cluster files ---------------------------------------------------------

struct ClusterSelect {
  // Filled in after construction, because the record must exist first to serve as client data for
  // the Ok button.
  Widget shell;
  std::vector<Widget> toggles;  // the clusters', then "any"
  // Chooses who receives the result: the submit window when true, the builder form when false.
  bool for_submit;
};

// Turns the toggles into the cluster text and delivers it. All states are read before the shell is
// destroyed, as the widgets and the record go away with it.
void cluster_select_ok(Widget, XtPointer data, XtPointer) {
  auto* c = static_cast<ClusterSelect*>(data);
  std::vector<bool> on;
  // Leaves out the last toggle, which is "any". Writing i + 1 < size instead of i < size - 1
  // avoids unsigned wrap-around for an empty list.
  for (size_t i = 0; i + 1 < c->toggles.size(); ++i) on.push_back(XmToggleButtonGetState(c->toggles[i]));
  bool any = !c->toggles.empty() && XmToggleButtonGetState(c->toggles.back());
  // Takes as many names as there are cluster toggles. With twelve clusters the dialog shows ten,
  // so the first ten names are paired with ten states. This relies on cluster_list keeping the
  // order it had when the dialog was built.
  std::vector<string> names(config_info.cluster_list.begin(), config_info.cluster_list.begin() + on.size());
  std::string text = builder_cluster_text(names, on, any);
  // Copied out because the record belongs to the shell's destroy callback and must not be read
  // once destruction has been requested.
  bool submit = c->for_submit;
  XtDestroyWidget(c->shell);
  if (submit)
    cluster_select_cb(job(), text);
  else
    bld_cluster_select_cb(job(), text);
}

// Opens a new selection dialog at each call, starting with no cluster chosen. The record c is
// shared by the Ok button and the shell, and is freed when the shell is destroyed, whether that
// comes from Ok or Cancel.
void bldClusterSelect(Widget over, bool for_submit) {
  auto* c = new ClusterSelect{nullptr, {}, for_submit};
  ActionAreaItem items[] = {
      {"Ok", cluster_select_ok, c}, {"Cancel", tkDestroy, nullptr}, {"Help", tkHelp, help_data(265)}};
  Widget work = tkCreate_Custom_Dialogue(over, "launch", items, 3, true);
  c->shell = tkTopShell(work);
  XtVaSetValues(c->shell, XmNtitle, xq_text(XQ_TITLE_SELECT_CLUSTER), nullptr);
  XtAddCallback(
      c->shell, XmNdestroyCallback, [](Widget, XtPointer d, XtPointer) { delete static_cast<ClusterSelect*>(d); }, c);
  Widget area = XtVaCreateManagedWidget("cluster_select", xmFormWidgetClass, work, nullptr);
  Widget frame = XtVaCreateManagedWidget("cluster_select_frame", xmFrameWidgetClass, area, nullptr);
  Widget inner = XtVaCreateManagedWidget("form", xmFormWidgetClass, frame, nullptr);
  Widget label = labelled("cluster_select_label", inner, xq_text(XQ_LABEL_SELECT_CLUSTERS));
  tkSetAttachment(label, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  Widget box = XtVaCreateManagedWidget("cluster_select_box", xmRowColumnWidgetClass, inner, nullptr);
  tkSetAttachment(box, XmATTACH_WIDGET, label, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr);
  size_t n = 0;
  for (const string& name : config_info.cluster_list) {
    if (n++ == 10) break;  // room for ten clusters and "any"
    c->toggles.push_back(XtVaCreateManagedWidget(name.c_str(), xmToggleButtonWidgetClass, box, nullptr));
  }
  c->toggles.push_back(XtVaCreateManagedWidget("any", xmToggleButtonWidgetClass, box, nullptr));
  tk_register_help(area, 265);
  XtManageChild(work);
  // The exclusive grab keeps input away from the application's other windows until the dialog is
  // answered, so the cluster list and its owner are not changed from there meanwhile.
  XtPopup(c->shell, XtGrabExclusive);
}

struct ClusterFiles {
  Dialog d;
  // The columns for local names (left) and remote names (right). New text fields are added to them
  // as children, below the column label.
  Widget left = nullptr, right = nullptr;
  std::vector<std::pair<Widget, Widget>> rows;  // rows 1..
};
// Index 0 is output and index 1 is input, the same mapping as input ? 1 : 0 used throughout.
ClusterFiles g_cluster_files[2];  // output, input

// Appends one empty pair of fields. Widget names count from 1 while the vector counts from 0, so
// the first row is l1 and r1 at index 0.
void add_cluster_row(ClusterFiles& c) {
  int i = static_cast<int>(c.rows.size()) + 1;
  Widget l = XtVaCreateManagedWidget(("l" + std::to_string(i)).c_str(), xmTextFieldWidgetClass, c.left, nullptr);
  Widget r = XtVaCreateManagedWidget(("r" + std::to_string(i)).c_str(), xmTextFieldWidgetClass, c.right, nullptr);
  XtAddCallback(l, XmNmodifyVerifyCallback, tkAscio, nullptr);
  XtAddCallback(r, XmNmodifyVerifyCallback, tkAscio, nullptr);
  c.rows.emplace_back(l, r);
}

// Passes on every row, blank ones included, and leaves it to Build_Save_Cluster_Files to decide
// what counts as an entry.
void save_cluster_files(bool input) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [l, r] : g_cluster_files[input ? 1 : 0].rows) rows.emplace_back(field_text(l), field_text(r));
  Build_Save_Cluster_Files(job(), input, rows);
}

// Builds the window for one direction once; further calls return at once and keep the rows and
// their text. It does not show the window, which is left to the opener in bld_install_dialogs.
void build_cluster_files(bool input) {
  ClusterFiles& c = g_cluster_files[input ? 1 : 0];
  if (c.d.shell) return;
  const char* key = builder_cluster_window(input);
  int help = input ? 269 : 268;
  // Close is the button that saves; Cancel has no action of its own. The unary plus turns each
  // lambda into a plain function pointer, since the two branches of ?: would otherwise have
  // different types. These callbacks cannot capture, so each direction is written out.
  ActionAreaItem items[] = {
      {"Close",
       input ? +[](Widget, XtPointer, XtPointer) { save_cluster_files(true); }
             : +[](Widget, XtPointer, XtPointer) { save_cluster_files(false); },
       nullptr},
      {"Add_Row",
       input ? +[](Widget, XtPointer, XtPointer) { add_cluster_row(g_cluster_files[1]); }
             : +[](Widget, XtPointer, XtPointer) { add_cluster_row(g_cluster_files[0]); },
       nullptr},
      {"Cancel", nullptr, nullptr},
      {"Help", tkHelp, help_data(help)},
  };
  c.d = make_dialog(key, input ? "clinfile" : "cloutfile", input ? "Cluster Input Files" : "Cluster Output Files",
                    items, 4, true);
  Widget area = XtVaCreateManagedWidget("work_area", xmFormWidgetClass, c.d.work, XmNfractionBase, 100, nullptr);
  c.left = XtVaCreateManagedWidget("lrowcolumn", xmRowColumnWidgetClass, area, nullptr);
  tkSetAttachment(c.left, XmATTACH_FORM, nullptr, XmATTACH_POSITION, reinterpret_cast<XtPointer>(50), -1, nullptr,
                  XmATTACH_FORM, nullptr);
  c.right = XtVaCreateManagedWidget("rrowcolumn", xmRowColumnWidgetClass, area, nullptr);
  tkSetAttachment(c.right, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_POSITION,
                  reinterpret_cast<XtPointer>(50));
  labelled("label", c.left, input ? "Copy from local file                " : "Copy to local file                  ");
  labelled("label", c.right, input ? "... to remote file" : "... from remote file");
  const BuilderProc& p = *job().BuilderProcs;
  int count = input ? p.cluster_input_count : p.cluster_output_count;
  int slots = input ? job().cluster_infile_slots : job().cluster_outfile_slots;
  // Creates the larger of the two numbers of rows: three stored entries and five slots give five
  // rows, eight entries and five slots give eight. The user can add more with Add_Row.
  for (int i = 0; i < (count > slots ? count : slots); ++i) add_cluster_row(c);
  tk_register_help(area, help);
  XtManageChild(c.d.work);
}

// Lets the core put one stored entry into a window. index counts from 0, and missing rows are
// added on the way: index 4 in a window with three rows adds two. Nothing is written before the
// window has been built. A window name other than the input one is taken as output.
void write_cluster_file(const std::string& window, int index, const std::string& entry) {
  bool input = window == builder_cluster_window(true);
  ClusterFiles& c = g_cluster_files[input ? 1 : 0];
  if (!c.d.shell || index < 0) return;
  while (static_cast<int>(c.rows.size()) <= index) add_cluster_row(c);
  auto [local, remote] = builder_split_cluster_entry(entry);
  XmTextFieldSetString(c.rows[index].first, const_cast<char*>(local.c_str()));
  XmTextFieldSetString(c.rows[index].second, const_cast<char*>(remote.c_str()));
}

// ---- script window -----------------------------------------------------------------------------

Widget g_script_shell = nullptr;
// Null until the script window is first opened, so code outside open_script has to test it before
// use.
Widget g_script_text = nullptr;

// Creates the script editor at the first call and shows it on every call; unlike the table dialogs
// it ignores the flag that asks for a hidden build.
void open_script(bool) {
  if (!g_script_shell) {
    g_script_shell = tkBuildShell("script", tkClose);
    ActionAreaItem items[] = {
        {"Ok",
         [](Widget, XtPointer, XtPointer) {
           // Motif returns an allocated copy of the text, which is freed after Build_Save_Script
           // has had it. A null result is saved as an empty script.
           char* t = XmTextGetString(g_script_text);
           Build_Save_Script(job(), t ? t : "");
           XtFree(t);
         },
         nullptr},
        {"Close", tkClose, nullptr},
        {"Get",
         [](Widget, XtPointer, XtPointer) {
           TkPromptSpec spec;
           spec.title = xq_text(XQ_TITLE_GET_SCRIPT);
           spec.help = 136;
           tkPrompt(g_script_shell, spec, [](const std::string& path) {
             // A file that is read replaces the whole text. If read_file gives nothing, the
             // current text stays as it was.
             if (auto text = read_file(job(), path)) XmTextSetString(g_script_text, const_cast<char*>(text->c_str()));
           });
         },
         nullptr},
        {"Help", tkHelp, help_data(137)},
    };
    Widget work = tkCreate_Custom_Dialogue(g_script_shell, "script", items, 4, false);
    Widget label = labelled("label", work, "Job Script Contents");
    tkSetAttachment(label, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
    Arg args[4];
    int n = 0;
    XtSetArg(args[n], XmNrows, 20), ++n;
    XtSetArg(args[n], XmNcolumns, 80), ++n;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), ++n;
    g_script_text = XmCreateScrolledText(work, const_cast<char*>("text_w"), args, n);
    // XmCreateScrolledText returns the text widget, but its parent, the scrolled window, is what
    // sits in the work area, so the attachments go on the parent.
    tkSetAttachment(XtParent(g_script_text), XmATTACH_WIDGET, label, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                    XmATTACH_FORM, nullptr);
    XtManageChild(g_script_text);
    tk_register_help(g_script_text, 137);
    XtManageChild(work);
    XtVaSetValues(g_script_shell, XmNgeometry, "680x432+485+190", nullptr);
    bld_register_window("Script", g_script_shell);
  }
  show(g_script_shell);
}

// ---- files and submission ----------------------------------------------------------------------

void save_action() {
  TkPromptSpec spec;
  spec.title = xq_text(XQ_TITLE_SAVE);
  spec.help = 78;
  spec.preset = Build_Dialogue_Save(job());
  tkFsbPrompt(parent(), spec, [](const std::string& path) { check_for_file(job(), path); });
}

// Starts from the file name the job remembers in keep_fileid and hands the chosen path to
// read_input_file, which loads it into the shared job.
void restore_action() {
  TkPromptSpec spec;
  spec.title = xq_text(XQ_TITLE_RESTORE);
  spec.help = 79;
  spec.preset = job().keep_fileid.c_str();
  tkFsbPrompt(parent(), spec, [](const std::string& path) { read_input_file(job(), path); });
}

void view_action() {
  std::optional<std::vector<std::string>> lines = BuildView(job());
  // No value means that BuildView produced no listing, and no window opens. This differs from an
  // empty listing, which is still passed to the popup.
  if (!lines) return;
  tkStringsPopup(*lines, xq_text(XQ_TITLE_VIEW_JOB), 139);
  if (Widget d = TEST_details_shell()) XtVaSetValues(d, XmNtitle, xq_text(XQ_TITLE_VIEW_JOB), nullptr);
}

// The editCommand and shellCommand settings of the front end (-editCommand, -shellCommand).
struct Commands {
  String edit;
  String shell;
};
// Reads the two settings from the X resources once, and not before toplevel exists, since the
// lookup needs that widget. Until then both strings are null and the next call tries again.
const Commands& commands() {
  static Commands c{};
  static bool read = false;
  if (!read && toplevel) {
    // Xt writes each value into the struct at the given offset, so the entries must match the
    // member types in Commands. The last column is the default used when the user sets nothing.
    static XtResource res[] = {
        {const_cast<char*>("editCommand"), const_cast<char*>("EditCommand"), XtRString, sizeof(String),
         XtOffsetOf(Commands, edit), XtRString, const_cast<char*>("xterm -e vi")},
        {const_cast<char*>("shellCommand"), const_cast<char*>("ShellCommand"), XtRString, sizeof(String),
         XtOffsetOf(Commands, shell), XtRString, const_cast<char*>("xterm")},
    };
    XtGetApplicationResources(toplevel, &c, res, XtNumber(res), nullptr, 0);
    read = true;
  }
  return c;
}

Widget g_submit_shell = nullptr;
Widget g_submit_box = nullptr;

// Reads the text shown in the file selection box, typed or picked. Motif hands out a copy of the
// compound string, so it is freed here. The result is "" when no text is available.
std::string chosen_file() {
  XmString s = nullptr;
  XtVaGetValues(g_submit_box, XmNtextString, &s, nullptr);
  std::string out = text_of(s);
  if (s) XmStringFree(s);
  return out;
}

// Places a button across the row from left to right in hundredths of the width. The outer limits 0
// and 100 become form attachments and other values become positions, so (0, 48) starts at the
// form's edge and ends at 48%.
Widget submit_button(Widget area, const char* name, int left, int right, XtCallbackProc cb, int help) {
  Widget b = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, area, nullptr);
  tkSetAttachment(b, XmATTACH_FORM, nullptr, right == 100 ? XmATTACH_FORM : XmATTACH_POSITION,
                  reinterpret_cast<XtPointer>(right), XmATTACH_FORM, nullptr,
                  left == 0 ? XmATTACH_FORM : XmATTACH_POSITION, reinterpret_cast<XtPointer>(left));
  XtAddCallback(b, XmNactivateCallback, cb, nullptr);
  tk_register_help(b, help);
  return b;
}

void build_submit_window() {
  g_submit_shell = tkBuildShell("submit", tkClose);
  XtVaSetValues(g_submit_shell, XmNtitle, "Submit a Job", XmNgeometry, "+50+300", nullptr);
  XmString mask = xs(builder_submit_mask());
  Arg args[2];
  int n = 0;
  // Given at creation so that the box's first directory search already uses this mask.
  XtSetArg(args[n], XmNdirMask, mask), ++n;
  g_submit_box = XmCreateFileSelectionBox(g_submit_shell, const_cast<char*>("submit"), args, n);
  XmStringFree(mask);
  tk_register_help(g_submit_box, 7);
  tk_register_help(XmFileSelectionBoxGetChild(g_submit_box, XmDIALOG_OK_BUTTON), 62);
  tk_register_help(XmFileSelectionBoxGetChild(g_submit_box, XmDIALOG_CANCEL_BUTTON), 48);
  tk_register_help(XmFileSelectionBoxGetChild(g_submit_box, XmDIALOG_APPLY_BUTTON), 63);
  tk_register_help(XmFileSelectionBoxGetChild(g_submit_box, XmDIALOG_HELP_BUTTON), 49);
  XtAddCallback(
      g_submit_box, XmNokCallback, [](Widget, XtPointer, XtPointer) { build_submit(job(), chosen_file()); }, nullptr);
  XtAddCallback(
      g_submit_box, XmNcancelCallback, [](Widget, XtPointer, XtPointer) { XtPopdown(g_submit_shell); }, nullptr);
  XtAddCallback(g_submit_box, XmNhelpCallback, tkHelp, help_data(49));
  Widget area = XtVaCreateManagedWidget("form", xmFormWidgetClass, g_submit_box, XmNfractionBase, 100, nullptr);
  // With a multicluster name configured, the row holds three buttons at 0-32, 34-65 and 67-100;
  // otherwise Edit and Shell share it at 0-48 and 52-100.
  const bool multi = !config_info.mcluster_name.empty();
  // The file name is read when the button is pressed, not when the window is built, so the action
  // applies to the current selection.
  auto edit = [](Widget, XtPointer, XtPointer) { build_submit_edit(chosen_file(), commands().edit); };
  auto shell = [](Widget, XtPointer, XtPointer) { build_submit_shell(chosen_file(), commands().shell); };
  submit_button(area, "Edit", 0, multi ? 32 : 48, edit, 64);
  submit_button(area, "Shell", multi ? 34 : 52, multi ? 65 : 100, shell, 81);
  if (multi) {
    Widget b = submit_button(
        area, "Change_Cluster", 67, 100, [](Widget, XtPointer, XtPointer) { bldClusterSelect(g_submit_shell, true); },
        278);
    XmString l = xs("Change Cluster");
    XtVaSetValues(b, XmNlabelString, l, nullptr);
    XmStringFree(l);
  }
  XtManageChild(g_submit_box);
  bld_register_window("submit", g_submit_shell);
  // A cluster already given in XCluster becomes the submit target and appears in the title. This
  // happens once, when the window is built, so a cluster chosen later with Change Cluster is not
  // overwritten by reopening the window.
  if (XCluster.length() > 0) {
    job().submit_cluster = XCluster;
    XtVaSetValues(g_submit_shell, XmNtitle, builder_submit_title(XCluster.c_str()).c_str(), nullptr);
  }
}

}  // namespace

// Builds the submit window at first use and shows it on each call. It has the signature of an Xt
// callback, but uses none of the arguments, so the opener can call it with nulls.
void BuildSubmit(Widget, XtPointer, XtPointer) {
  if (!g_submit_shell) build_submit_window();
  show(g_submit_shell);
}

// Null until BuildSubmit has run once, and the same holds for the box below.
Widget TEST_submit_shell() { return g_submit_shell; }
Widget TEST_submit_box() { return g_submit_box; }

// Connects the windows to the core and has to run before the builder opens any of them. It creates
// no widgets itself. The names given here must match the keys and button names the core uses,
// because the string is the whole link between them.
void bld_install_dialogs() {
  xq_submit_job_action = BuildSubmit;
  // Lets the core ask the conversion question through this hook without calling Motif code
  // directly.
  builder_confirm_tvb_user_hook = confirm_tvb_user;
  table_opener("Requirements", "requirements", "Requirements", &builder_requirement_fields(), 1, 19, nullptr);
  table_opener("Preferences", "preferences", "Preferences", &builder_preference_fields(), 1, 17, nullptr);
  table_opener("Limits", "limits", "Job Limits", &builder_limit_fields(), 0, 21, nullptr);
  table_opener("Ckpt", "ckpt", "Checkpoint Fields", &builder_ckpt_fields(), 0, 230, nullptr);
  table_opener("Nodes", "nodes", "Nodes", &builder_node_fields(), 1, 181, nodes_after);
  table_opener("Gridframe", "gf", "Gridframe", &builder_gridframe_fields(), 1, 294, gridframe_after);
  bld_set_dialog_opener("Resources", open_resources);
  bld_set_dialog_opener("Network", open_network);
  bld_set_dialog_opener("MCMopts", open_mcm);
  bld_set_dialog_opener("Script", open_script);
  // Registers one opener per direction. input is captured by value, as the loop variable is gone
  // by the time the opener runs.
  for (bool input : {true, false})
    bld_set_dialog_opener(builder_cluster_window(input), [input](bool) {
      build_cluster_files(input);
      show(g_cluster_files[input ? 1 : 0].d.shell);
    });
  bld_set_dialog_opener("submit", [](bool) { BuildSubmit(nullptr, nullptr, nullptr); });
  bld_set_cluster_file_writer(write_cluster_file);

  bld_set_button_action("BuildSubmit", [] { Build_Dialogue_Submit(job()); });
  bld_set_button_action("BuildSave", save_action);
  bld_set_button_action("Tools_Restore", restore_action);
  bld_set_button_action("Tools_View_Job", view_action);
  bld_set_button_action("Tools_Script", [] {
    std::string text = BuildScript(job());
    // BuildScript runs before the test, so an editor opened during that call is already found
    // here. With empty text or no editor, nothing is replaced.
    if (!text.empty() && g_script_text) XmTextSetString(g_script_text, const_cast<char*>(text.c_str()));
  });
  bld_set_button_action("Tools_Set_Cluster", [] { bldClusterSelect(parent(), false); });
  bld_set_button_action("BuildClassChoices", class_choices);
  bld_set_button_action("BuildMCMopts", [] { Build_MCMopts(job()); });
  bld_set_button_action("BuildClusterInputMore", [] { Build_Cluster_Files(job(), true); });
  bld_set_button_action("BuildClusterOutputMore", [] { Build_Cluster_Files(job(), false); });
  // In these four actions the first argument selects requirements (true) or preferences, and the
  // second selects pools (true) or features.
  bld_set_button_action("BuildReqFeaturesChoices", [] { choices(true, false); });
  bld_set_button_action("BuildReqPoolChoices", [] { choices(true, true); });
  bld_set_button_action("BuildPrfFeaturesChoices", [] { choices(false, false); });
  bld_set_button_action("BuildPrfPoolChoices", [] { choices(false, true); });
  bld_set_button_action("BuildCreate_Geometry", size_geometry);
}
