/*
 * Turns the command line and the X resources into a running front end. startup does it in one
 * pass: it opens the message catalogue and the display, reads the resources into app_data, hands
 * them on through cmd_init, builds the panes and menus, starts the first refreshes and enters the
 * event loop. Options and resource files meet in the display's database, and two converters turn
 * the sort and filter words found there into integer codes. The order of the steps matters: the
 * converters are registered before the resources are read, and startup uses config_info only after
 * cmd_init.
 */
#include "qorva_monitor/ui/XqStartup.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PanedW.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrollBar.h>
#include <Xm/ScrolledW.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>
#include <X11/Shell.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqFormat.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/ui/XqMainWindow.h"
#include "qorva_monitor/ui/XqLaunchDialog.h"
#include "qorva_monitor/ui/XqMainActions.h"
#include "qorva_monitor/ui/XqMenuBuild.h"
#include "qorva_monitor/ui/XqRunner.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qvapi/log/Catalog.h"
#include "qvapi/base/version.h"

std::string MyName = "xqorva";
std::string launch_args;
std::string Startup_Dir;
// These hold the list widgets inside the two panes, as tkBuildStatusWindow returns them, not the
// panes themselves.
Widget job_status = nullptr, machine_status = nullptr;
// These hold the hidden horizontal scroll bars of the two heading fields, not the fields.
Widget job_header = nullptr, machine_header = nullptr;
// Optional hook that startup calls once, after the first refreshes and just before the event loop.
// Null means no call.
void (*xq_before_event_loop)() = nullptr;

namespace {

#define XQ_FLAG(opt, res) \
  { const_cast<char*>(opt), const_cast<char*>("*" res), XrmoptionNoArg, const_cast<char*>("True") }
#define XQ_VALUE(opt, res) \
  { const_cast<char*>(opt), const_cast<char*>("*" res), XrmoptionSepArg, nullptr }
// A flag stores the text True, and a value option takes the next argument: -job_sort time enters
// the database as *job_sort: time and is then read like a line of a resource file. Each name
// behind the star must match an entry of kResources, or the option is accepted without effect.
XrmOptionDescRec kOptions[] = {
    XQ_FLAG("-debug", "debug"),
    XQ_FLAG("-prompt", "prompt"),
    XQ_VALUE("-queryhost", "queryhost"),
    XQ_VALUE("-holdhost", "holdhost"),
    XQ_VALUE("-removehost", "removehost"),
    XQ_VALUE("-overridehost", "overridehost"),
    XQ_VALUE("-job_sort", "job_sort"),
    XQ_VALUE("-job_sort_2nd", "job_sort_2nd"),
    XQ_VALUE("-job_filter", "job_filter"),
    XQ_VALUE("-job_refresh", "job_refresh"),
    XQ_VALUE("-job_select_machine", "job_select_machine"),
    XQ_VALUE("-job_select_name", "job_select_name"),
    XQ_VALUE("-job_select_group", "job_select_group"),
    XQ_VALUE("-machine_sort", "machine_sort"),
    XQ_VALUE("-machine_sort_2nd", "machine_sort_2nd"),
    XQ_VALUE("-machine_refresh", "machine_refresh"),
    XQ_FLAG("-logging", "logging"),
    XQ_VALUE("-messageWindowMax", "messageWindowMax"),
    XQ_VALUE("-logfile", "logfile"),
    XQ_VALUE("-snapfile", "snapfile"),
    XQ_VALUE("-skelfile", "skelfile"),
    XQ_VALUE("-editCommand", "editCommand"),
    XQ_VALUE("-shellCommand", "shellCommand"),
    XQ_VALUE("-XCluster", "XCluster"),
};
#undef XQ_FLAG
#undef XQ_VALUE

struct Word {
  const char* word;
  int code;
};
// Jobs and machines share one set of codes, which the toggles of the sort windows use too. That is
// why state and startd can both be 8: the first is a key of the job list, the second of the
// machine list.
constexpr Word kSortWords[] = {
    {"name", 0},     {"time", 1},    {"usage", 2},   {"class", 3},   {"machine", 4}, {"priority", 5},  {"running", 6},
    {"active", 7},   {"startd", 8},  {"state", 8},   {"ldavg", 9},   {"idle", 10},   {"arch", 11},     {"opsys", 12},
    {"runmach", 13}, {"queued", 14}, {"schedd", 15}, {"nosort", 16}, {"group", 17},  {"dispatch", 18},
};
// No word gives 6, so the codes do not follow the position in the table.
constexpr Word kFilterWords[] = {
    {"running_by_user", 0}, {"idle_by_user", 1},      {"all_by_user", 2},    {"running_by_host", 3},
    {"idle_by_host", 4},    {"all_by_host", 5},       {"all_running", 7},    {"all_idle", 8},
    {"all_jobs", 9},        {"running_by_group", 10}, {"idle_by_group", 11}, {"all_by_group", 12},
};

// The match is exact, case included: in kSortWords, time returns 1 and sets ok, while Time returns
// deflt and clears it. A null word matches nothing. ok must not be null, as it is written on both
// paths.
template <size_t N>
int code_of(const Word (&table)[N], const char* word, int deflt, bool* ok) {
  for (const Word& w : table) {
    if (word && std::strcmp(w.word, word) == 0) {
      *ok = true;
      return w.code;
    }
  }
  *ok = false;
  return deflt;
}

// The closing null is what ends the loop in xq_merge_fallbacks.
const char* const kFallbacks[] = {
#include "qorva_monitor/ui/fallback.def"
    nullptr,
};

// The converters hand back a 4-byte code in a static cell, as the toolkit's old style wants.
void deliver(XrmValue* to, int code) {
  // Both converters share this cell, so the next conversion overwrites it. Its size must stay that
  // of the int fields in AppData that receive the code.
  static int cell;
  cell = code;
  to->size = sizeof cell;
  to->addr = reinterpret_cast<XPointer>(&cell);
}

// Toolkit warnings go to the full-debug trace instead of the terminal.
void xqorva_XtWarningHandler(String message) {
  // The message is passed as an argument, not as the format, so a percent sign in it prints as it
  // stands.
  xqorva_dprintf(XQ_TRACE, 0, "%s: toolkit warning: %s\n", MyName.c_str(), message ? message : "");
}

}  // namespace

const XrmOptionDescRec* xq_options(int* count) {
  *count = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);
  return kOptions;
}

int xq_sort_code(const char* word, bool* ok) { return code_of(kSortWords, word, 0, ok); }
// An unmatched word gives 9, all_jobs, the same code kResources uses when job_filter is unset.
int xq_filter_code(const char* word, bool* ok) { return code_of(kFilterWords, word, 9, ok); }

// Xt calls this for a resource of type Sort_type that has a text value in the database. The
// immediate defaults in kResources are codes already and do not pass through here.
void main_cvt_str_to_sort(XrmValue*, Cardinal*, XrmValue* from, XrmValue* to) {
  const char* word = reinterpret_cast<const char*>(from->addr);
  bool ok = false;
  int code = xq_sort_code(word, &ok);
  if (!ok) xq_msg(XQ_MSG_NOHDR, &XQ_MSG_BAD_SORT_WORD, MyName.c_str(), word ? word : "");
  deliver(to, code);
}

void main_cvt_str_to_filter(XrmValue*, Cardinal*, XrmValue* from, XrmValue* to) {
  const char* word = reinterpret_cast<const char*>(from->addr);
  bool ok = false;
  int code = xq_filter_code(word, &ok);
  if (!ok) xq_msg(XQ_MSG_NOHDR, &XQ_MSG_BAD_FILTER_WORD, MyName.c_str(), word ? word : "");
  deliver(to, code);
}

bool xq_wants_version(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Only two characters are compared, so -v, -version and any other argument that begins with -v
    // count.
    if (std::strncmp(argv[i], "-v", 2) == 0) return true;
  }
  return false;
}

// Has to run before XtOpenDisplay, which takes the options it knows out of argv. Each argument is
// followed by a blank, the last one included.
std::string xq_launch_args(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) out += std::string(argv[i]) + " ";
  return out;
}

// Ignores case and returns the index of the first match. 0 is a valid result, so callers test for
// a negative one.
int xq_match_cluster(const char* name, const std::vector<string>& clusters) {
  for (size_t i = 0; i < clusters.size(); ++i) {
    if (strcasecmp(clusters[i].c_str(), name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// With local east, selected west and title Jobs the result is east->west: Jobs. Without a
// selection it is east: Jobs, and without a local name the title comes back unchanged.
std::string xq_main_title(const std::string& local, const std::string& selected, const std::string& title) {
  if (local.empty()) return title;
  std::string out = local;
  if (!selected.empty()) out += "->" + selected;
  return out + ": " + title;
}

// /opt/bin and /usr/bin give /opt/bin:/usr/bin, so commands in bin are found first. An empty half
// is dropped instead of joined, because an empty entry in PATH means the current directory.
std::string xq_path_with_bin(const char* bin, const char* path) {
  if (bin == nullptr || *bin == '\0') return path != nullptr ? path : "";
  if (path == nullptr || *path == '\0') return bin;
  return std::string(bin) + ":" + path;
}

const char* const* xq_fallback_resources() { return kFallbacks; }

// Must run after the display is open, as the database belongs to it, and before widgets are
// created, as they read their resources then. Xt's own fallback list applies only when no
// application defaults file is found; these lines take part in every run.
void xq_merge_fallbacks(Display* display) {
  XrmDatabase fallback = nullptr;
  for (const char* const* line = kFallbacks; *line; ++line) XrmPutLineResource(&fallback, *line);
  XrmDatabase db = XtDatabase(display);
  // False: an entry already in the database (a resource file, -xrm) keeps its value.
  XrmCombineDatabase(fallback, &db, False);
}

void usage() {
  xq_msg(XQ_MSG_NOHDR, &XQ_MSG_USAGE);
  std::exit(1);
}

void reallyquit(Widget, XtPointer, XtPointer) { std::exit(0); }

// ---- Main window ----------------------------------------------------------------------------

namespace {
// Keeps the heading field scrolled with the list: the list's horizontal bar is copied into the
// heading's hidden one.
void sync_heading(Widget bar, XtPointer heading, XtPointer) {
  int value = 0, size = 1, inc = 1, page = 1;
  XtVaGetValues(bar, XmNvalue, &value, XmNsliderSize, &size, XmNincrement, &inc, XmNpageIncrement, &page, nullptr);
  // True makes the bar run its callbacks, through which the scrolled window moves the heading.
  // Setting the values alone would change only the hidden bar.
  XmScrollBarSetValues(static_cast<Widget>(heading), value, size, inc, page, True);
}
}  // namespace

// Stacks title, menu bar, heading and list, each attached below the one before. The list is
// returned; heading_bar, which may be null, receives the heading's horizontal bar.
Widget tkBuildStatusWindow(const char* name, const char* kind, const char* headings, Widget parent, int headings_help,
                           int list_help, int menubar_help, Widget* heading_bar) {
  Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, nullptr);
  Widget title = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, nullptr);
  (void)kind;  // the label text is the "<pane>*title*labelString" resource
  tkSetAttachment(title, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  tk_register_help(title, list_help);
  Widget menubar = XmCreateMenuBar(form, const_cast<char*>("menubar"), nullptr, 0);
  tkSetAttachment(menubar, XmATTACH_WIDGET, title, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  tk_register_help(menubar, menubar_help);
  XtManageChild(menubar);
  Widget scr = XtVaCreateManagedWidget("scrheadings", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy,
                                       XmAUTOMATIC, nullptr);
  tkSetAttachment(scr, XmATTACH_WIDGET, menubar, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  // The field is one column wider than its text, 81 for a heading of 80 characters, so the
  // scrolled window does the clipping and sync_heading can move the whole line.
  Widget head =
      XtVaCreateManagedWidget("headings", xmTextFieldWidgetClass, scr, XmNeditable, False, XmNcursorPositionVisible,
                              False, XmNmarginWidth, 0, XmNmarginHeight, 0, XmNshadowThickness, 0, XmNcolumns,
                              static_cast<short>(std::strlen(headings) + 1), XmNvalue, headings, nullptr);
  tk_register_help(head, headings_help);
  Widget hbar = nullptr, vbar = nullptr;
  XtVaGetValues(scr, XmNhorizontalScrollBar, &hbar, XmNverticalScrollBar, &vbar, nullptr);
  // Unmanaging takes the bars off the screen but keeps them alive; the horizontal one is still
  // needed to scroll the heading.
  if (hbar) XtUnmanageChild(hbar);
  if (vbar) XtUnmanageChild(vbar);
  if (heading_bar) *heading_bar = hbar;

  Arg args[4];
  int n = 0;
  XtSetArg(args[n], XmNselectionPolicy, XmEXTENDED_SELECT), ++n;
  // With a constant size, long lines scroll instead of widening the list. Together with the static
  // bar policy below, this gives the list a horizontal bar from the start, to which the callbacks
  // are attached.
  XtSetArg(args[n], XmNlistSizePolicy, XmCONSTANT), ++n;
  XtSetArg(args[n], XmNscrollBarDisplayPolicy, XmSTATIC), ++n;
  Widget list = XmCreateScrolledList(form, const_cast<char*>("list"), args, n);
  // A scrolled list sits inside a scrolled window of its own. That window is the form's child, so
  // the attachments go on the list's parent.
  tkSetAttachment(XtParent(list), XmATTACH_WIDGET, scr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM,
                  nullptr);
  tk_register_help(list, list_help);
  XtManageChild(list);
  Widget list_hbar = nullptr;
  XtVaGetValues(XtParent(list), XmNhorizontalScrollBar, &list_hbar, nullptr);
  if (list_hbar && hbar) {
    // A Motif scroll bar reports each kind of movement through its own callback. With
    // XmNvalueChangedCallback alone the heading would follow a drag only when the mouse button is
    // released.
    for (const char* cb : {XmNdecrementCallback, XmNdragCallback, XmNincrementCallback, XmNpageDecrementCallback,
                           XmNpageIncrementCallback, XmNtoBottomCallback, XmNtoTopCallback, XmNvalueChangedCallback}) {
      XtAddCallback(list_hbar, cb, sync_heading, hbar);
    }
  }
  XtManageChild(form);
  return list;
}

Widget tkBuildMessageArea(const char* name, Widget parent, int text_help, int menubar_help) {
  Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, nullptr);
  Widget title = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, nullptr);
  tkSetAttachment(title, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  tk_register_help(title, text_help);
  Widget menubar = XmCreateMenuBar(form, const_cast<char*>("menubar"), nullptr, 0);
  tkSetAttachment(menubar, XmATTACH_WIDGET, title, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
  tk_register_help(menubar, menubar_help);
  XtManageChild(menubar);
  Arg args[8];
  int n = 0;
  XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), ++n;
  // This stops the user from typing; the program can still change the text.
  XtSetArg(args[n], XmNeditable, False), ++n;
  XtSetArg(args[n], XmNcursorPositionVisible, False), ++n;
  XtSetArg(args[n], XmNrows, 20), ++n;
  XtSetArg(args[n], XmNcolumns, 80), ++n;
  XtSetArg(args[n], XmNscrollBarDisplayPolicy, XmAS_NEEDED), ++n;
  Widget text = XmCreateScrolledText(form, const_cast<char*>("text"), args, n);
  tkSetAttachment(XtParent(text), XmATTACH_WIDGET, menubar, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                  XmATTACH_FORM, nullptr);
  tk_register_help(text, text_help);
  XtManageChild(text);
  XtManageChild(form);
  return text;
}

Widget tkBuildMainWindow(const char*, Widget parent) {
  Widget pane = XtVaCreateWidget("toppane", xmPanedWindowWidgetClass, parent, XmNorientation, XmVERTICAL, nullptr);
  // Called with null, the two formatters supply the heading lines. The unnamed first parameter of
  // this function is not used.
  string job_head = format_proc_gui(nullptr);
  string machine_head = format_status_gui(nullptr);
  job_status = tkBuildStatusWindow("job_status", "Jobs", job_head.c_str(), pane, 51, 1, 52, &job_header);
  machine_status =
      tkBuildStatusWindow("machine_status", "Machines", machine_head.c_str(), pane, 53, 1, 54, &machine_header);
  message_area.text = tkBuildMessageArea("message_area", pane, 56, 55);
  // The counters start afresh with the new, empty text widget. limit is not touched here, because
  // startup has already set it.
  message_area.logging = 0;
  message_area.length = 0;
  message_area.log_file = nullptr;
  XtManageChild(pane);
  tk_show_early_messages();
  return parent;
}

// ---- Start-up -------------------------------------------------------------------------------

namespace {

// The application resources read here; widths are read as texts so that one that does not
// convert is reported (33/431) instead of dropped.
struct AppData {
  Boolean debug, prompt, logging;
  // Filled with codes by the Sort_type and Filter_type converters, or from the immediate defaults
  // in kResources.
  int job_sort, job_sort_2nd, job_filter, machine_sort, machine_sort_2nd;
  String job_refresh, machine_refresh, messageWindowMax;
  // The strings belong to the toolkit and are not freed here. One whose default is null stays null
  // when unset, hence the tests in startup.
  String logfile, snapfile, skelfile, queryhost, removehost, holdhost, overridehost;
  String editCommand, shellCommand, XCluster;
  String job_select_machine, job_select_name, job_select_group;
};
AppData app_data;

#define XQ_RES(name, cls, type, field, deftype, deflt)                                                \
  {                                                                                                   \
    const_cast<char*>(name), const_cast<char*>(cls), const_cast<char*>(type), sizeof(AppData::field), \
        XtOffsetOf(AppData, field), const_cast<char*>(deftype), (XtPointer)(deflt)                    \
  }
// An immediate default is the value itself, not a pointer to it: 16 is the code of nosort and 9
// that of all_jobs. Each field's C type must fit the resource type named beside it, as Xt writes
// straight into app_data.
XtResource kResources[] = {
    XQ_RES("debug", "Debug", XtRBoolean, debug, XtRImmediate, False),
    XQ_RES("prompt", "Prompt", XtRBoolean, prompt, XtRImmediate, True),
    XQ_RES("logging", "Logging", XtRBoolean, logging, XtRImmediate, False),
    XQ_RES("job_sort", "Job_sort", "Sort_type", job_sort, XtRImmediate, 0),
    XQ_RES("job_sort_2nd", "Job_sort_2nd", "Sort_type", job_sort_2nd, XtRImmediate, 16),
    XQ_RES("job_filter", "Job_filter", "Filter_type", job_filter, XtRImmediate, 9),
    XQ_RES("machine_sort", "Machine_sort", "Sort_type", machine_sort, XtRImmediate, 0),
    XQ_RES("machine_sort_2nd", "Machine_sort_2nd", "Sort_type", machine_sort_2nd, XtRImmediate, 16),
    XQ_RES("job_refresh", "Job_refresh", XtRString, job_refresh, XtRString, "0"),
    XQ_RES("machine_refresh", "Machine_refresh", XtRString, machine_refresh, XtRString, "0"),
    XQ_RES("messageWindowMax", "MessageWindowMax", XtRString, messageWindowMax, XtRString, "16384"),
    XQ_RES("logfile", "Logfile", XtRString, logfile, XtRString, "xqorva.log"),
    XQ_RES("snapfile", "Snapfile", XtRString, snapfile, XtRString, "xqorva.snapshot"),
    XQ_RES("skelfile", "Skelfile", XtRString, skelfile, XtRString, nullptr),
    XQ_RES("queryhost", "Queryhost", XtRString, queryhost, XtRString, nullptr),
    XQ_RES("removehost", "Removehost", XtRString, removehost, XtRString, nullptr),
    XQ_RES("holdhost", "Holdhost", XtRString, holdhost, XtRString, nullptr),
    XQ_RES("overridehost", "Overridehost", XtRString, overridehost, XtRString, nullptr),
    XQ_RES("editCommand", "EditCommand", XtRString, editCommand, XtRString, nullptr),
    XQ_RES("shellCommand", "ShellCommand", XtRString, shellCommand, XtRString, nullptr),
    XQ_RES("XCluster", "XCluster", XtRString, XCluster, XtRString, nullptr),
    XQ_RES("job_select_machine", "Job_select_machine", XtRString, job_select_machine, XtRString, "yourmachine"),
    XQ_RES("job_select_name", "Job_select_name", XtRString, job_select_name, XtRString, "yourname"),
    XQ_RES("job_select_group", "Job_select_group", XtRString, job_select_group, XtRString, "yourgroup"),
};
#undef XQ_RES

}  // namespace

// Null gives deflt without a message, since the resource is simply unset. Blanks after the number
// are accepted, so 120 followed by a blank gives 120, while 12x is reported with the resource's
// name and gives deflt.
long xq_int_resource(const char* name, const char* text, long deflt) {
  if (!text) return deflt;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  while (end && *end == ' ') ++end;
  if (end == text || (end && *end)) {
    xq_msg(XQ_MSG_NOHDR, &XQ_MSG_BAD_INT_RESOURCE, MyName.c_str(), text, name, std::to_string(deflt).c_str());
    return deflt;
  }
  return v;
}

void startup(int argc, char** argv, const char* app_class) {
  DebugFP = stderr;
  const char* base = std::strrchr(argv[0], '/');
  MyName = base ? base + 1 : argv[0];
  // putenv keeps the pointer instead of copying the text, which a string literal allows. The
  // setlocale call further down then takes the C locale, unless an LC_ variable in the environment
  // overrides LANG.
  putenv(const_cast<char*>("LANG=C"));
  Catalog::standard().open(XQ_CATALOG, MyName.c_str(), 0);
  DebugFP = stdout;
  // Answered before the toolkit is initialised, so asking for the version needs no display.
  if (xq_wants_version(argc, argv)) {
    // Through the front end's printer, so the banner is on standard output like the usage text.
    xqorva_dprintf(XQ_MSG_NOHDR, 0, XQ_CATALOG, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName.c_str(),
                   qv_release(), qv_build_level(), qv_build_date(), qv_os_text(), QV_PROTOCOL_VERSION);
    std::exit(0);
  }
  std::setlocale(LC_ALL, "");
  launch_args = xq_launch_args(argc, argv);

  XtToolkitInitialize();
  AppContext = XtCreateApplicationContext();
  int count = 0;
  const XrmOptionDescRec* options = xq_options(&count);
  Display* display = XtOpenDisplay(AppContext, nullptr, nullptr, app_class, const_cast<XrmOptionDescRec*>(options),
                                   static_cast<Cardinal>(count), &argc, argv);
  if (argc > 1) usage();
  if (!display) {
    std::fprintf(stderr, "%s: cannot open the display.\n", MyName.c_str());
    std::exit(1);
  }
  xq_merge_fallbacks(display);
  toplevel = XtVaAppCreateShell(nullptr, app_class, applicationShellWidgetClass, display, nullptr);
  XtAppSetWarningHandler(AppContext, xqorva_XtWarningHandler);
  tkSetCloseCallback(&toplevel, reallyquit);
  tk_install_child_handler();
  tk_install_runner();
  // kResources names these two types, so the converters must be known before the resources are
  // read. Otherwise Xt would warn and use the defaults whatever word was given.
  XtAppAddConverter(AppContext, XtRString, "Sort_type", main_cvt_str_to_sort, nullptr, 0);
  XtAppAddConverter(AppContext, XtRString, "Filter_type", main_cvt_str_to_filter, nullptr, 0);

  if (struct passwd* pw = getpwuid(getuid())) MyUserName = pw->pw_name;
  // With a null buffer getcwd allocates the result, which is copied and then freed. On failure
  // Startup_Dir keeps the value it had.
  if (char* cwd = getcwd(nullptr, 0)) {
    Startup_Dir = cwd;
    std::free(cwd);
  }
  // From here the converters' and the Int resources' reports reach the message area too.
  xq_set_output_routine(xtovlan_dprintf);
  XtGetApplicationResources(toplevel, &app_data, kResources, XtNumber(kResources), nullptr, 0);

  XqAppResources resources;
  resources.prompt = app_data.prompt;
  resources.job_sort = app_data.job_sort;
  resources.job_sort_2nd = app_data.job_sort_2nd;
  resources.machine_sort = app_data.machine_sort;
  resources.machine_sort_2nd = app_data.machine_sort_2nd;
  if (app_data.queryhost) resources.queryhost = app_data.queryhost;
  if (app_data.overridehost) resources.overridehost = app_data.overridehost;
  if (app_data.removehost) resources.removehost = app_data.removehost;
  if (app_data.holdhost) resources.holdhost = app_data.holdhost;
  if (app_data.skelfile) resources.skelfile = app_data.skelfile;
  // Column widths and labels: every column's two resources, read as texts.
  for (const XqColumn& c : xq_columns()) {
    std::string width = std::string(c.stem) + "_len", label = std::string(c.stem) + "_label";
    std::string width_class = width, label_class = label;
    width_class[0] = static_cast<char>(std::toupper(width_class[0]));
    label_class[0] = static_cast<char>(std::toupper(label_class[0]));
    String values[2] = {nullptr, nullptr};
    // The offsets 0 and sizeof(String) send the two results to values[0] and values[1]. A stem abc
    // is looked up as abc_len and abc_label, with the classes Abc_len and Abc_label. The entries
    // point into the four strings above, which must outlive the call. An unset resource adds
    // nothing to the maps.
    XtResource res[2] = {
        {const_cast<char*>(width.c_str()), const_cast<char*>(width_class.c_str()), const_cast<char*>(XtRString),
         sizeof(String), 0, const_cast<char*>(XtRString), nullptr},
        {const_cast<char*>(label.c_str()), const_cast<char*>(label_class.c_str()), const_cast<char*>(XtRString),
         sizeof(String), sizeof(String), const_cast<char*>(XtRString), nullptr},
    };
    XtGetApplicationResources(toplevel, values, res, 2, nullptr, 0);
    if (values[0]) resources.widths[width] = xq_int_resource(width.c_str(), values[0], c.defaultWidth);
    if (values[1]) resources.labels[label] = values[1];
  }
  resources.output = xtovlan_dprintf;
  cmd_init(resources);
  // The commands the window runs by name are the cluster's own.
  if (config_info.bin_dir.length() > 0) {
    // Static because putenv makes this very buffer part of the environment; a local string would
    // leave PATH pointing at freed memory. The same holds for env below.
    static std::string path;
    path = "PATH=" + xq_path_with_bin(config_info.bin_dir.c_str(), std::getenv("PATH"));
    putenv(path.data());
  }

  std::string selected;
  if (app_data.XCluster) {
    // The name must be one of config_info.cluster_list; otherwise the program ends with status 1
    // before a window is built.
    if (xq_match_cluster(app_data.XCluster, config_info.cluster_list) < 0) {
      xq_msg(XQ_MSG_NOHDR, &XQ_MSG_BAD_CLUSTER, app_data.XCluster);
      std::exit(1);
    }
    selected = app_data.XCluster;
    static std::string env;
    env = "QV_CLUSTER_LIST=" + selected;
    putenv(env.data());
    XCluster = selected.c_str();
    tkSubmitCluster = selected;
  } else {
    // Replaces a value inherited from the calling environment, so that it does not pass on to the
    // commands started from here.
    putenv(const_cast<char*>("QV_CLUSTER_LIST="));
  }

  // Set ahead of tkBuildMainWindow, which creates the text area and leaves this field alone.
  message_area.limit = xq_int_resource("messageWindowMax", app_data.messageWindowMax, 16384);
  tkBuildMainWindow("main", toplevel);
  xq_build_main_menus(std::strcmp(app_class, "Xqorva_so") == 0);
  Main_Init_Log(app_data.logfile, app_data.snapfile, app_data.logging);
  if (!config_info.mcluster_name.empty()) {
    char* title = nullptr;
    XtVaGetValues(toplevel, XmNtitle, &title, nullptr);
    std::string t = xq_main_title(config_info.mcluster_name.c_str(), selected, title ? title : "");
    XtVaSetValues(toplevel, XmNtitle, t.c_str(), nullptr);
  }
  // Menus and title are in place by now, so the window is complete when it first appears.
  XtRealizeWidget(toplevel);
  Main_Init_Refresh_Times(xq_int_resource("job_refresh", app_data.job_refresh, 0),
                          xq_int_resource("machine_refresh", app_data.machine_refresh, 0));
  xq_install_main_window_hooks();
  XqJobSelectionResources selection;
  selection.job_filter = app_data.job_filter;
  if (app_data.job_select_name) selection.job_select_name = app_data.job_select_name;
  if (app_data.job_select_machine) selection.job_select_machine = app_data.job_select_machine;
  if (app_data.job_select_group) selection.job_select_group = app_data.job_select_group;
  // The filter and the selected names are handed over before the first JobRefresh below.
  Main_Init_Job_Selection(selection);
  JobRefresh();
  HostRefresh();
  // The dialog appears only when config_info has an mcluster_name and XCluster was not set by
  // option or resource.
  if (config_info.mcluster_name.length() > 0 && XCluster.length() == 0) tkLaunchDialog(toplevel);
  if (xq_before_event_loop) xq_before_event_loop();
  XtAppMainLoop(AppContext);
  std::exit(0);
}
