/*
 * Wraps Motif so that its callers can open windows, refresh lists, print messages and check typed
 * input. Where a rule is involved, a widget function reads the current state, lets a plain
 * function decide, and writes the result back. Windows are assembled in layers: a shell, a pane, a
 * work area for the caller to fill and a row of buttons. The text popups and the help panel are
 * built once and reused through file-level handles, so closing them must pop them down, not
 * destroy them. toplevel must be set before a shell is built, and output that arrives before the
 * message area has its widget is buffered until it can be shown.
 */
#include "qorva_monitor/ui/XqToolkit.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PanedW.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/ScrollBar.h>
#include <Xm/ScrolledW.h>
#include <Xm/Text.h>
#include <X11/Shell.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qvapi/api/Helpers.h"
#include "qvapi/log/Catalog.h"

Widget toplevel = nullptr;
XtAppContext AppContext = nullptr;
MessageArea message_area;
int cmd_N_SelectedItems = 0;
std::string tkSubmitCluster;

namespace {

// Compared byte for byte with what the catalogue returns, so changing the wording here alone would
// switch off the second lookup in tk_catalog_text.
constexpr const char* kNoCatalog = "The message catalog is not available.";

// The shared windows, each made on its first use.
Widget details_shell = nullptr, details_text = nullptr;
Widget errdetails_shell = nullptr, errdetails_text = nullptr;
Widget help_shell = nullptr, help_text = nullptr;
int errdetails_shown = 0;

// Adds no separators: a line that should end in a line break must already carry its own newline.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l;
  return all;
}

std::string item_text(XmString s) {
  char* text = nullptr;
  // The conversion fails when the string has no text under the default tag; the caller then sees
  // an empty text instead of an error.
  if (!XmStringGetLtoR(s, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text) || !text) return "";
  std::string out(text);
  // XmStringGetLtoR allocates the text for its caller, so it is copied into out and released here.
  XtFree(text);
  return out;
}

// Copies the selection out as plain texts in the widget's order. The table fetched from the widget
// still belongs to the list, so it is not freed, and the copies stay usable after the list's items
// are deleted.
std::vector<std::string> selected_texts(Widget list) {
  XmStringTable items = nullptr;
  int count = 0;
  XtVaGetValues(list, XmNselectedItems, &items, XmNselectedItemCount, &count, nullptr);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(item_text(items[i]));
  return out;
}

// A shared read-only text window: shell and frame named name with one Close row.
void build_text_window(const char* name, short columns, short rows, Widget* shell, Widget* text) {
  *shell = tkBuildShell(name, tkClose);
  // tkClose is named explicitly because a null callback would get tkDialog_Popdown, which stops
  // only at a dialog shell, and this window sits in an application shell. With null data, tkClose
  // climbs from the button to the nearest shell.
  static const ActionAreaItem close_row[] = {{"Close", tkClose, nullptr}};
  // The shell already exists, so the frame is asked not to make one of its own.
  Widget work = tkCreate_Custom_Dialogue(*shell, name, close_row, 1, false);
  Arg args[8];
  int n = 0;
  XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), ++n;
  XtSetArg(args[n], XmNeditable, False), ++n;
  XtSetArg(args[n], XmNcursorPositionVisible, False), ++n;
  XtSetArg(args[n], XmNrows, rows), ++n;
  XtSetArg(args[n], XmNcolumns, columns), ++n;
  XtSetArg(args[n], XmNscrollingPolicy, XmAUTOMATIC), ++n;
  XtSetArg(args[n], XmNscrollBarDisplayPolicy, XmAS_NEEDED), ++n;
  *text = XmCreateScrolledText(work, const_cast<char*>("text"), args, n);
  Widget sw = XtParent(*text);
  // The scrolled window around the text is the work form's direct child, so the attachments go on
  // it and not on the text itself.
  tkSetAttachment(sw, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr);
  XtManageChild(*text);
  XtManageChild(work);
}

// Refills and shows one of the shared text windows; both handles must already have been set by
// build_text_window.
void show_in(Widget shell, Widget text, const std::vector<std::string>& lines, int help) {
  // The window is reused with a different help topic each time. Without this removal the callbacks
  // would pile up and one help request would run tkHelp for every earlier topic as well.
  XtRemoveAllCallbacks(text, XmNhelpCallback);
  tk_register_help(text, help);
  std::string all = joined(lines);
  XmTextSetString(text, const_cast<char*>(all.c_str()));
  XtPopup(shell, XtGrabNone);
}

Widget dialogue_button(Widget dialog, unsigned char which) { return XmMessageBoxGetChild(dialog, which); }

// The common part of the message dialogues: message, title, OK and Cancel actions.
Widget message_dialogue(Widget (*create)(Widget, String, ArgList, Cardinal), Widget parent, const char* name,
                        const char* title, const char* text) {
  // A null text becomes an empty message, while a null title below leaves XmNdialogTitle unset so
  // that it can come from elsewhere, such as resources.
  XmString msg = XmStringCreateLocalized(const_cast<char*>(text ? text : ""));
  Arg args[4];
  int n = 0;
  XtSetArg(args[n], XmNmessageString, msg), ++n;
  XmString ttl = nullptr;
  if (title) {
    ttl = XmStringCreateLocalized(const_cast<char*>(title));
    XtSetArg(args[n], XmNdialogTitle, ttl), ++n;
  }
  Widget d = create(parent, const_cast<char*>(name), args, n);
  // The message box keeps its own copies of the strings, so these can be freed as soon as it has
  // been created.
  XmStringFree(msg);
  if (ttl) XmStringFree(ttl);
  return d;
}

}  // namespace

// ---- Catalogue texts ------------------------------------------------------------------------

const char* tk_catalog_text(int set, int number, const char* deflt) {
  // The default is passed along even on this first lookup, so a missing message normally returns
  // deflt directly; only the exact no-catalogue text leads on to the fallback.
  const char* text = Catalog::standard().get(set, number, deflt);
  if (std::strcmp(text, kNoCatalog) != 0) return text;
  // Built on the first call that needs it and never deleted, so texts handed out from it do not
  // lose their catalogue during the run.
  static Catalog* fallback = [] {
    auto* c = new Catalog;
    c->openOnFirstUse(Catalog::kFallbackPath, "xqorva", 0);
    return c;
  }();
  return fallback->get(set, number, deflt);
}

// ---- Shells and windows ---------------------------------------------------------------------

Widget tkBuildShell(const char* name, XtCallbackProc close_action) {
  Widget shell = XtVaAppCreateShell(name, "Xqorva", applicationShellWidgetClass, XtDisplay(toplevel), nullptr);
  // The cell must outlive the call: the shell itself keeps it (destroyed with it).
  auto* cell = new Widget(shell);
  // Ties the cell's lifetime to the shell: the close callback holds the cell's address for as long
  // as the shell exists, so it may be freed only when the shell is destroyed.
  XtAddCallback(
      shell, XmNdestroyCallback, [](Widget, XtPointer c, XtPointer) { delete static_cast<Widget*>(c); }, cell);
  tkSetCloseCallback(cell, close_action);
  return shell;
}

// Passes on the address of the cell, not the shell in it. The action reads the cell when the user
// closes the window, so the cell must live as long as the shell and must already hold it here,
// since it is read at once.
void tkSetCloseCallback(Widget* shell_cell, XtCallbackProc action) {
  Widget shell = *shell_cell;
  // Motif's default response would destroy the shell after the callback, which would leave handles
  // such as details_shell pointing at a dead widget.
  XtVaSetValues(shell, XmNdeleteResponse, XmDO_NOTHING, nullptr);
  Atom wm_delete = XmInternAtom(XtDisplay(shell), const_cast<char*>("WM_DELETE_WINDOW"), False);
  XmAddWMProtocolCallback(shell, wm_delete, action, reinterpret_cast<XtPointer>(shell_cell));
}

Widget tkTopShell(Widget w) {
  while (w && !XtIsShell(w)) w = XtParent(w);
  return w;
}

namespace {
// Chooses the shell that tkClose, tkDestroy and tkRaise act on: the one in the cell if there is
// one, otherwise the shell around the calling widget. The result is null only when neither exists,
// and the three callers then do nothing.
Widget shell_of(Widget w, XtPointer shell_cell) {
  auto* cell = static_cast<Widget*>(shell_cell);
  return cell && *cell ? *cell : tkTopShell(w);
}
}  // namespace

// Only hides the shell; its widgets and their contents remain, so a later XtPopup shows it again
// without rebuilding.
void tkClose(Widget w, XtPointer shell_cell, XtPointer) {
  if (Widget s = shell_of(w, shell_cell)) XtPopdown(s);
}

void tkDestroy(Widget w, XtPointer shell_cell, XtPointer) {
  // The handle is copied into s before the call because destroying a shell made by tkBuildShell
  // also frees the cell it was read from.
  if (Widget s = shell_of(w, shell_cell)) XtDestroyWidget(s);
}

void tkRaise(Widget w, XtPointer shell_cell, XtPointer) {
  // XtPopup maps a hidden shell and raises one that is already up, so one call serves both cases.
  if (Widget s = shell_of(w, shell_cell)) XtPopup(s, XtGrabNone);
}

void tkDialog_Popdown(Widget w, XtPointer, XtPointer) {
  while (w && !XmIsDialogShell(w)) w = XtParent(w);
  // Reaching the top without meeting a dialog shell leaves w null, so inside an application shell
  // this callback has no effect.
  if (w) XtPopdown(w);
}

void tkSetAttachment(Widget w, int top_kind, XtPointer top, int right_kind, XtPointer right, int bottom_kind,
                     XtPointer bottom, int left_kind, XtPointer left) {
  // Pairs each side's arguments with its three resource names, so that one loop can treat all four
  // sides alike. The rows follow the parameter order: top, right, bottom, left.
  struct Side {
    int kind;
    XtPointer value;
    const char *attach, *widget, *position;
  } sides[] = {
      {top_kind, top, XmNtopAttachment, XmNtopWidget, XmNtopPosition},
      {right_kind, right, XmNrightAttachment, XmNrightWidget, XmNrightPosition},
      {bottom_kind, bottom, XmNbottomAttachment, XmNbottomWidget, XmNbottomPosition},
      {left_kind, left, XmNleftAttachment, XmNleftWidget, XmNleftPosition},
  };
  // Each side adds at most two arguments, its attachment and a widget or position, so four sides
  // fill at most these eight slots.
  Arg args[8];
  int n = 0;
  for (const Side& s : sides) {
    // A skipped side sends no argument at all, so whatever attachment the widget already has there
    // survives.
    if (s.kind < 0) continue;
    XtSetArg(args[n], const_cast<char*>(s.attach), s.kind), ++n;
    if (s.kind == XmATTACH_WIDGET || s.kind == XmATTACH_OPPOSITE_WIDGET) {
      XtSetArg(args[n], const_cast<char*>(s.widget), s.value), ++n;
    } else if (s.kind == XmATTACH_POSITION) {
      XtSetArg(args[n], const_cast<char*>(s.position), s.value), ++n;
    }
  }
  XtSetValues(w, args, n);
}

// ---- Lists ----------------------------------------------------------------------------------

TkListPlan tk_list_refresh_plan(const std::vector<std::string>& selected, const std::vector<std::string>& lines,
                                int old_top, int visible) {
  TkListPlan plan;
  // Marks new lines that have been claimed, so two old selections with the same first word take
  // two different lines instead of the same one twice.
  std::vector<bool> taken(lines.size(), false);
  for (const std::string& old : selected) {
    // The first word identifies the entry while the rest of its line may change: an old "a.1 idle"
    // gives the key "a.1" and finds a new "a.1 running". A text without a blank is used whole.
    std::string key = old.substr(0, old.find(' '));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!taken[i] && lines[i].compare(0, key.size(), key) == 0) {
        taken[i] = true;
        // Motif counts list positions from 1, hence the added one; tkListRefresh subtracts it
        // again to index lines.
        plan.selected.push_back(static_cast<int>(i) + 1);
        break;
      }
    }
  }
  int count = static_cast<int>(lines.size());
  plan.top = old_top < 1 ? 1 : old_top;
  // The view moves only when the old top lies past the end. With 10 lines, 5 visible and an old
  // top of 20 it becomes 6, which shows the last five; an old top of 8 stays 8. With 3 lines, 5
  // visible and an old top of 4 the result is -1, which the next check raises to 1.
  if (count < plan.top) plan.top = count - visible + 1;
  if (plan.top < 1) plan.top = 1;
  return plan;
}

void tkListRefresh(Widget list, const std::vector<std::string>& lines) {
  int top = 1, visible = 1;
  XtVaGetValues(list, XmNtopItemPosition, &top, XmNvisibleItemCount, &visible, nullptr);
  // The old selection and view must be read before the items are deleted below, since the widget
  // forgets them with its items.
  TkListPlan plan = tk_list_refresh_plan(selected_texts(list), lines, top, visible);
  std::vector<XmString> items;
  items.reserve(lines.size());
  for (const std::string& l : lines) items.push_back(XmStringCreateLocalized(const_cast<char*>(l.c_str())));
  XmListDeselectAllItems(list);
  XmListDeleteAllItems(list);
  if (!items.empty()) XmListAddItemsUnselected(list, items.data(), static_cast<int>(items.size()), 1);
  // The list copies the strings it is given, so this function still owns its own and frees them
  // here; the same holds for keep below.
  for (XmString s : items) XmStringFree(s);
  // Extended selection: selecting one position replaces the selection, so the kept set goes
  // in as one list of items.
  std::vector<XmString> keep;
  for (int pos : plan.selected) keep.push_back(XmStringCreateLocalized(const_cast<char*>(lines[pos - 1].c_str())));
  XtVaSetValues(list, XmNselectedItems, keep.empty() ? nullptr : keep.data(), XmNselectedItemCount,
                static_cast<int>(keep.size()), nullptr);
  for (XmString s : keep) XmStringFree(s);
  // An empty list has no position to scroll to, so the call is made only when there are lines.
  if (!lines.empty()) XmListSetPos(list, plan.top);
}

void tkListSelectAll(Widget list) {
  int count = 0;
  XmStringTable items = nullptr;
  XtVaGetValues(list, XmNitemCount, &count, XmNitems, &items, nullptr);
  // Hands the list its own item table as the selection, so all the items are selected in one step
  // whatever the selection policy.
  XtVaSetValues(list, XmNselectedItems, items, XmNselectedItemCount, count, nullptr);
}

void tkListDeselectAll(Widget list) { XmListDeselectAllItems(list); }

void tkHeaderReset(Widget scroll_bar) {
  XtManageChild(scroll_bar);
  int size = 1, inc = 1, page = 1;
  XtVaGetValues(scroll_bar, XmNsliderSize, &size, XmNincrement, &inc, XmNpageIncrement, &page, nullptr);
  // The current slider size and increments are read first because this call sets them together
  // with the value. The final True makes the bar notify its callbacks, so the field scrolls along
  // with the slider.
  XmScrollBarSetValues(scroll_bar, 0, size, inc, page, True);
  XtUnmanageChild(scroll_bar);
}

// The result is always a prefix of items in their order, so a result shorter than items is how
// tkGetSelectedItems detects a failure. For lines {"a","b","c"}, the items {"c","x","a"} give {2}
// and unresolved "x".
std::vector<int> tk_selected_plan(const std::vector<std::string>& items, const std::vector<std::string>& lines,
                                  std::string* unresolved) {
  std::vector<int> out;
  for (const std::string& item : items) {
    int index = get_item_index(item, lines);
    if (index < 0) {
      if (unresolved) *unresolved = item;
      break;
    }
    out.push_back(index);
  }
  return out;
}

// lines must be the same texts the list currently shows, because items are matched by full
// equality. The count is set from the vector in the same call, so the two globals agree afterwards
// even when the selection was cut short.
void tkGetSelectedItems(Widget list, const std::vector<std::string>& lines) {
  std::vector<std::string> items = selected_texts(list);
  std::string missing;
  cmd_SelectedItems = tk_selected_plan(items, lines, &missing);
  cmd_N_SelectedItems = static_cast<int>(cmd_SelectedItems.size());
  if (cmd_SelectedItems.size() < items.size()) {
    // 33/117 has a second text (the runner's), so it is not a table row: the default is here.
    xqorva_dprintf(XQ_MSG, 0, XQ_CATALOG, 33, 117, "2539-001 Cannot not find the selected items\n");
  }
}

// Returns a 0-based index, unlike Motif's list positions. Equal lines cannot be told apart: the
// first one is returned for each of them.
int get_item_index(const std::string& item, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == item) return static_cast<int>(i);
  }
  return -1;
}

// ---- Message area and texts -----------------------------------------------------------------

long tk_trim_count(const std::string& current, long added, long limit) {
  long length = static_cast<long>(current.size());
  if (limit <= 0 || length + added <= limit) return 0;
  // The search starts at least as far in as the new text is long, so a cut makes enough room for
  // it. If the addition is as long as the text or longer, the search starts at the end, finds
  // nothing and the result is 0.
  size_t from = static_cast<size_t>(added < length ? added : length);
  size_t nl = current.find('\n', from);
  if (nl == std::string::npos) return 0;
  return static_cast<long>(nl) + 1;
}

// Keeps area->length in step with the widget, because appending uses it as the insertion point.
// Code that changes the message text some other way must update the length too.
void tkAddText(MessageArea* area, const char* text, long position) {
  // Logging comes before the widget check, so messages reach the log file even while there is no
  // text widget. Each piece is flushed at once, and a failed write is reported to standard error
  // without stopping the display.
  if (area->logging && area->log_file && text) {
    if (std::fputs(text, area->log_file) == EOF || std::fflush(area->log_file) == EOF) {
      std::fprintf(stderr, "Cannot write log file! errno = %d\n", errno);
    }
  }
  Widget w = area->text;
  if (!w) return;
  long added = text ? static_cast<long>(std::strlen(text)) : 0;
  // The stored length is tested first, so the whole text is copied out of the widget only when the
  // limit would be passed.
  if (area->limit > 0 && area->length + added > area->limit) {
    std::string current = tkGetText(w);
    long cut = tk_trim_count(current, added, area->limit);
    if (cut > 0) {
      XmTextReplace(w, 0, static_cast<XmTextPosition>(cut), const_cast<char*>(""));
      area->length -= cut;
      if (area->length < 0) area->length = 0;
    }
  }
  if (!text || position == 0) {
    XmTextSetString(w, const_cast<char*>(""));
    area->length = 0;
  } else {
    // Read after the trim, which has already lowered the length, so an append lands at the new end
    // of the text.
    XmTextPosition at = position < 0 ? area->length : position;
    XmTextInsert(w, at, const_cast<char*>(text));
    area->length += added;
  }
  XmTextShowPosition(w, static_cast<XmTextPosition>(area->length));
}

// The client data must be a valid area, but its text widget may still be null; the length is reset
// either way.
void tkClearText(Widget, XtPointer area, XtPointer) {
  auto* a = static_cast<MessageArea*>(area);
  if (a->text) XmTextSetString(a->text, const_cast<char*>(""));
  a->length = 0;
}

std::string tkGetText(Widget text) {
  char* s = XmTextGetString(text);
  std::string out = s ? s : "";
  // XmTextGetString returns an allocated copy that must be released; XtFree accepts null, so a
  // missing string needs no separate case.
  XtFree(s);
  return out;
}

void tkTextRefresh(Widget text, const std::vector<std::string>& lines) {
  std::string all = joined(lines);
  XmTextSetString(text, const_cast<char*>(all.c_str()));
}

namespace {
// What was printed before the message area existed (start-up warnings such as a resource that
// does not convert), shown in the area once it is built. Bounded: a start-up that prints more
// keeps the first part.
std::string before_area;
// Checked before a piece is added, not after, so the buffer can pass this size by part of one last
// piece; no piece is ever split.
constexpr size_t kBeforeAreaMax = 65536;
}  // namespace

void xtovlan_dprintf(char* piece) {
  if (!message_area.text) {
    // Writes to standard error as well as the buffer, so the message is seen even if the area is
    // never built.
    std::fputs(piece, stderr);
    if (before_area.size() < kBeforeAreaMax) before_area += piece;
    return;
  }
  tkAddText(&message_area, piece, -1);
}

void tk_show_early_messages() {
  if (!message_area.text || before_area.empty()) return;
  std::string text;
  // Swapping empties the buffer before the text is shown, so a second call finds nothing and
  // cannot print the messages twice.
  text.swap(before_area);
  tkAddText(&message_area, text.c_str(), -1);
}

// ---- Dialogue frame -------------------------------------------------------------------------

Widget tkCreate_Action_Area(Widget pane, const ActionAreaItem* items, int count) {
  // Three buttons give a base of 59: the first runs from the form's left edge to position 19, the
  // second from 20 to 39 and the third from 40 to the right edge, which leaves a one-unit gap
  // between neighbours.
  Widget area = XtVaCreateWidget("action_area", xmFormWidgetClass, pane, XmNfractionBase, 20 * count - 1, nullptr);
  Widget first = nullptr;
  for (int i = 0; i < count; ++i) {
    Widget b = XtVaCreateManagedWidget(
        items[i].label, xmPushButtonWidgetClass, area, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
        XmATTACH_FORM, XmNleftAttachment, i == 0 ? XmATTACH_FORM : XmATTACH_POSITION, XmNleftPosition, 20 * i,
        XmNrightAttachment, i == count - 1 ? XmATTACH_FORM : XmATTACH_POSITION, XmNrightPosition, 20 * i + 19,
        XmNshowAsDefault, i == 0 ? 1 : 0, XmNdefaultButtonShadowThickness, 1, nullptr);
    // Matched on the exact label, so only a button named "Submit" is relabelled. The cluster is
    // read once, when the button is built; a later change to tkSubmitCluster does not alter
    // existing buttons.
    if (std::strcmp(items[i].label, "Submit") == 0 && !tkSubmitCluster.empty()) {
      std::string label = "Submit to " + tkSubmitCluster + "\n";
      XmString s = XmStringCreateLocalized(const_cast<char*>(label.c_str()));
      XtVaSetValues(b, XmNlabelString, s, nullptr);
      XmStringFree(s);
    }
    if (items[i].callback) {
      XtAddCallback(b, XmNactivateCallback, items[i].callback, items[i].data);
    } else {
      XtAddCallback(b, XmNactivateCallback, tkDialog_Popdown, nullptr);
    }
    if (i == 0) first = b;
  }
  XtManageChild(area);
  if (first) {
    XtVaSetValues(area, XmNdefaultButton, first, nullptr);
    Dimension h = 0;
    XtVaGetValues(first, XmNheight, &h, nullptr);
    // Equal minimum and maximum heights fix the row's size in the paned window, so resizing the
    // dialogue changes the work area instead. The button's height has to be read after creation
    // because resources and fonts decide it.
    XtVaSetValues(area, XmNpaneMaximum, h + 8, XmNpaneMinimum, h + 8, nullptr);
  }
  return area;
}

namespace {
Widget dialogue_frame(Widget parent, const char* name, const ActionAreaItem* items, int count, bool with_shell,
                      bool scrolled) {
  Widget base = parent;
  if (with_shell) {
    // The frame is managed before the caller fills its work area, so the shell and the pane must
    // follow the work area's growth; without it the window stays the size of its action area.
    base = XtVaCreatePopupShell(name, xmDialogShellWidgetClass, parent, XmNdeleteResponse, XmDO_NOTHING,
                                XmNallowShellResize, True, nullptr);
    Atom wm_delete = XmInternAtom(XtDisplay(base), const_cast<char*>("WM_DELETE_WINDOW"), False);
    XmAddWMProtocolCallback(base, wm_delete, tkDialog_Popdown, nullptr);
  }
  Widget pane = XtVaCreateWidget("pane", xmPanedWindowWidgetClass, base, XmNsashWidth, 1, XmNsashHeight, 1, nullptr);
  Widget work;
  if (scrolled) {
    work = XtVaCreateWidget("work_area", xmScrolledWindowWidgetClass, pane, XmNscrollingPolicy, XmAUTOMATIC, XmNheight,
                            340, XmNwidth, 620, nullptr);
  } else {
    work = XtVaCreateWidget("work_area", xmFormWidgetClass, pane, XmNallowResize, True, nullptr);
  }
  // Created after the work area, since the paned window stacks its children in creation order and
  // the buttons belong underneath.
  tkCreate_Action_Area(pane, items, count);
  XtManageChild(pane);
  return work;
}
}  // namespace

Widget tkCreate_Custom_Dialogue(Widget parent, const char* name, const ActionAreaItem* items, int count,
                                bool with_shell) {
  return dialogue_frame(parent, name, items, count, with_shell, false);
}

Widget tkCreate_Scrolled_Dialogue(Widget parent, const char* name, const ActionAreaItem* items, int count,
                                  bool with_shell) {
  return dialogue_frame(parent, name, items, count, with_shell, true);
}

// ---- Shared popups --------------------------------------------------------------------------

void tkStringsPopup(const std::vector<std::string>& lines, const char*, int help) {
  if (!details_shell) build_text_window("details", 80, 20, &details_shell, &details_text);
  show_in(details_shell, details_text, lines, help);
}

// Works like tkStringsPopup but on its own window, so an error text and a details text can be on
// screen together.
void tkErrStringsPopup(const std::vector<std::string>& lines, const char*, int help) {
  if (!errdetails_shell) build_text_window("errdetails", 80, 20, &errdetails_shell, &errdetails_text);
  show_in(errdetails_shell, errdetails_text, lines, help);
  ++errdetails_shown;
}

Widget TEST_details_shell() { return details_shell; }
Widget TEST_errdetails_shell() { return errdetails_shell; }
Widget TEST_help_shell() { return help_shell; }
int TEST_errdetails_shown() { return errdetails_shown; }

// ---- Dialogues ------------------------------------------------------------------------------

Widget tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc yes,
                          XtPointer yes_data, XtCallbackProc no, XtPointer no_data) {
  Widget d = message_dialogue(XmCreateQuestionDialog, parent, name, title, text);
  XmString ok = XmStringCreateLocalized(const_cast<char*>(tk_catalog_text(34, 39, "Yes")));
  XmString cancel = XmStringCreateLocalized(const_cast<char*>(tk_catalog_text(34, 40, "No")));
  XtVaSetValues(d, XmNokLabelString, ok, XmNcancelLabelString, cancel, nullptr);
  XmStringFree(ok);
  XmStringFree(cancel);
  // Questions take no help topic, so the unused Help button is removed.
  XtUnmanageChild(dialogue_button(d, XmDIALOG_HELP_BUTTON));
  if (yes) XtAddCallback(d, XmNokCallback, yes, yes_data);
  if (no) XtAddCallback(d, XmNcancelCallback, no, no_data);
  XtManageChild(d);
  XtPopup(XtParent(d), XtGrabNone);
  return d;
}

namespace {
// Shared body of the error, warning and information dialogues, which differ in the creation
// function and in the treatment of Cancel. With keep_cancel false, a null cancel callback removes
// the button; with it true, the button stays even though no callback is attached.
Widget error_like(Widget (*create)(Widget, String, ArgList, Cardinal), bool keep_cancel, Widget parent,
                  const char* name, const char* title, const char* text, XtCallbackProc ok, XtPointer ok_data,
                  XtCallbackProc cancel, XtPointer cancel_data, int help) {
  Widget d = message_dialogue(create, parent, name, title, text);
  if (ok) XtAddCallback(d, XmNokCallback, ok, ok_data);
  if (cancel) {
    XtAddCallback(d, XmNcancelCallback, cancel, cancel_data);
  } else if (!keep_cancel) {
    XtUnmanageChild(dialogue_button(d, XmDIALOG_CANCEL_BUTTON));
  }
  // Topic 0 and above keeps the Help button and connects it; a negative topic removes the button,
  // because it would have nothing to open.
  if (help >= 0) {
    tk_register_help(d, help);
  } else {
    XtUnmanageChild(dialogue_button(d, XmDIALOG_HELP_BUTTON));
  }
  XtManageChild(d);
  // The message box's parent is the dialog shell that Motif created for it, so that is the widget
  // to pop up.
  XtPopup(XtParent(d), XtGrabNone);
  return d;
}
}  // namespace

Widget tkErrorDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                       XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help) {
  return error_like(XmCreateErrorDialog, false, parent, name, title, text, ok, ok_data, cancel, cancel_data, help);
}

Widget tkWarningDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                         XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help) {
  // Passing true keeps Cancel visible even when the caller supplies no cancel callback, unlike the
  // other two kinds.
  return error_like(XmCreateWarningDialog, true, parent, name, title, text, ok, ok_data, cancel, cancel_data, help);
}

Widget tkInformationDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                             XtPointer ok_data, int help) {
  Widget d =
      error_like(XmCreateInformationDialog, false, parent, name, title, text, ok, ok_data, nullptr, nullptr, help);
  return d;
}

// ---- Help panel -----------------------------------------------------------------------------

std::string tk_help_title(const char* help_text) {
  const char* p = help_text;
  while (*p == ' ' || *p == '\t') ++p;
  std::string first(p, std::strcspn(p, "\n"));
  return std::string("xqorva ") + tk_catalog_text(34, 104, "Help") + ": " + first;
}

void tkHelp(Widget, XtPointer topic, XtPointer) {
  // The topic number travels inside the pointer itself, as tk_register_help packs it, so it must
  // never be dereferenced.
  int number = static_cast<int>(reinterpret_cast<intptr_t>(topic));
  if (!help_shell) {
    build_text_window("help", 80, 15, &help_shell, &help_text);
    // Asking for help inside the help window shows topic 50. This is registered only when the
    // window is built, so reopening it adds no second callback.
    tk_register_help(help_text, 50);
  }
  // The lookup falls back in steps: the catalogue, then the compiled-in text, then the fixed
  // sentence as the last default.
  const char* text = tk_catalog_text(35, number, xq_compiled_text(35, number, "The help panel is not available."));
  std::string title = tk_help_title(text);
  XtVaSetValues(help_shell, XmNtitle, title.c_str(), nullptr);
  XmTextSetString(help_text, const_cast<char*>(text));
  // The window is shared between topics, so the view is put back at the start in case the previous
  // text had been scrolled.
  XmTextSetInsertionPosition(help_text, 0);
  XmTextShowPosition(help_text, 0);
  XtPopup(help_shell, XtGrabNone);
}

void tk_register_help(Widget w, int topic) {
  if (topic < 0) return;
  // Adds to the callbacks already on the widget; a caller that changes a topic must remove the old
  // ones first, as show_in does.
  XtAddCallback(w, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(topic)));
}

// ---- Utilities ------------------------------------------------------------------------------

void gsub(char* text, char from, char to) {
  // A null text is accepted and ends the loop at once.
  for (; text && *text; ++text) {
    if (*text == from) *text = to;
  }
}

// Does not check that the text is a number: "100mb" and "100 mb" both give "100", but "1,5kb"
// gives "1,5" and a leading blank gives an empty string. text must not be null.
std::string get_int_value(const char* text) {
  const char* end = text;
  while (*end && *end != ' ' && !std::isalpha(static_cast<unsigned char>(*end))) ++end;
  return std::string(text, end);
}

std::string get_unit_value(const char* text, bool* ok) {
  *ok = true;
  const char* p = text;
  while (*p == ' ') ++p;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  while (*p == ' ') ++p;
  // A single blank with *ok still true means that no unit was given, which keeps it distinct from
  // the empty string returned for a bad unit.
  if (!*p) return " ";
  const char* end = p;
  while (*end && *end != ' ') ++end;
  std::string word(p, end);
  auto ends_bw = [](char c) { return c == 'b' || c == 'w'; };
  // "100 mb" gives "mb" and "8b" gives "b", while "5 kbx", "5 k" and "+5 kb" fail; the sign stops
  // the digit scan and so becomes part of the word. Anything after the blank that ends the word is
  // ignored.
  bool good = (word.size() == 1 && ends_bw(word[0])) ||
              (word.size() == 2 && std::strchr("egkmpt", word[0]) && ends_bw(word[1]));
  if (!good) {
    *ok = false;
    return "";
  }
  return word;
}

// ---- Input filters --------------------------------------------------------------------------

namespace {
// Applies rule to an insertion; deletions (no text) always pass.
template <typename Rule>
void filter(XtPointer call, Rule rule) {
  auto* cbs = static_cast<XmTextVerifyCallbackStruct*>(call);
  // Returning here leaves doit as it was and guarantees that a rule never receives an empty text,
  // which is why rules may read t[0] directly.
  if (!cbs->text || cbs->text->length == 0 || !cbs->text->ptr) return;
  // Built from the stated length, as the inserted block need not end in a NUL.
  std::string text(cbs->text->ptr, static_cast<size_t>(cbs->text->length));
  // The rule sees only the inserted piece and its start, not the text already in the field. A
  // paste is accepted or refused as a whole.
  if (!rule(text, static_cast<long>(cbs->startPos))) cbs->doit = False;
}

bool all_of(const std::string& text, bool (*ok)(unsigned char)) {
  for (char c : text) {
    // The cast keeps characters above 127 from reaching the ctype functions as negative values,
    // for which their behaviour is undefined.
    if (!ok(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

long data_of(XtPointer client) { return static_cast<long>(reinterpret_cast<intptr_t>(client)); }
}  // namespace

void tkDgto(Widget, XtPointer client, XtPointer call) {
  long sign_ok = data_of(client);
  filter(call, [sign_ok](const std::string& t, long start) {
    size_t from = 0;
    // Only the first character of an insertion at the very start may be a sign: "-12" passes at
    // position 0 but not at position 3. A lone sign passes too, because nothing is left to check
    // after it.
    if (sign_ok == 1 && start == 0 && (t[0] == '+' || t[0] == '-')) from = 1;
    return all_of(t.substr(from), [](unsigned char c) { return std::isdigit(c) != 0; });
  });
}

void tkDgtListo(Widget, XtPointer, XtPointer call) {
  filter(call, [](const std::string& t, long) {
    return all_of(t, [](unsigned char c) { return std::isdigit(c) || c == ' ' || c == ','; });
  });
}

void tkDgtUnito(Widget, XtPointer, XtPointer call) {
  filter(call, [](const std::string& t, long) {
    // The test for a zero character is needed because strchr also matches the terminator of its
    // search string, so a NUL would otherwise count as a valid letter.
    return all_of(t, [](unsigned char c) { return std::isdigit(c) || c == ' ' || (c && std::strchr("begkmptw", c)); });
  });
}

void tkDgtMaxo(Widget, XtPointer, XtPointer call) {
  filter(call, [](const std::string& t, long) {
    return all_of(t, [](unsigned char c) { return std::isdigit(c) || (c && std::strchr("AMXamx", c)); });
  });
}

void tkDgtxo(Widget, XtPointer, XtPointer call) {
  filter(call, [](const std::string& t, long) {
    return all_of(t, [](unsigned char c) { return std::isdigit(c) || c == 'X' || c == 'x'; });
  });
}

void tk123(Widget, XtPointer, XtPointer call) {
  filter(call,
         [](const std::string& t, long start) { return start == 0 && t.size() == 1 && t[0] >= '1' && t[0] <= '3'; });
}

void tkName(Widget, XtPointer client, XtPointer call) {
  long letter_first = data_of(client);
  filter(call, [letter_first](const std::string& t, long start) {
    // The letter rule applies only to an insertion at the start, so with client data 1 "9a" is
    // refused at position 0 but accepted after an existing letter.
    if (letter_first == 1 && start == 0 && !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
    return all_of(t, [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  });
}

void tkAscio(Widget, XtPointer, XtPointer call) {
  // Here a result of 0 from nls_verify_string means that the text is accepted; any other value
  // refuses the insertion.
  filter(call, [](const std::string& t, long) { return nls_verify_string("xqorva", t.c_str()) == 0; });
}
