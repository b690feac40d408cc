// The monitor's Motif layer: shells and their close handling, form attachments, the message
// area, the shared text popups, the standard dialogues, the dialogue frame with its row of
// action buttons, the help panel, list and text helpers and the input filters (the modify-
// verify callbacks of text fields). Widget names are fixed words ("details", "text", "pane",
// "work_area", "action_area", ...) so that resources can address them; labels, colours and
// sizes come from resources, not from this code.
//
// The list and text rules (which lines a refresh keeps selected, where the view goes, how much
// of the message area is trimmed, which selected items resolve) are plain functions of texts,
// tk_*_plan below, so they are tested without a display; the tk* operations apply them to
// widgets.
//
// A string list is a std::vector<std::string> here.
//
// Thread safety: owned by the toolkit's event thread; every operation runs inside callbacks of
// the single application context. The state (toplevel, the shared popups, the selection) is
// plain globals.
#ifndef QV_MONITOR_UI_XQTOOLKIT_H
#define QV_MONITOR_UI_XQTOOLKIT_H

#include <Xm/Xm.h>

#include <cstdio>
#include <string>
#include <vector>

// The application shell of the program and its application context.
extern Widget toplevel;
extern XtAppContext AppContext;

// The Messages pane's record (one instance, message_area).
struct MessageArea {
  Widget text = nullptr;  // the scrolled text
  long limit = 0;         // character limit (messageWindowMax); 0 = no limit
  int logging = 0;        // 1 while messages are copied to the log file
  long length = 0;        // characters in the text; where appended text goes
  std::string log_path;   // the current or last log file
  FILE* log_file = nullptr;
};
extern MessageArea message_area;

// The shared selection: cmd_SelectedItems (the data side's, qorva_monitor/core/XqJobList.h)
// holds the indexes into the line list of the last tkGetSelectedItems, cmd_N_SelectedItems
// their count.
extern int cmd_N_SelectedItems;

// ---- Catalogue texts ------------------------------------------------------------------------

// The catalogue's text for (set, number), with the fallback rule of labels and help: a text
// equal to "The message catalog is not available." is looked up again in the C-locale
// catalogue, and deflt serves when neither has one.
const char* tk_catalog_text(int set, int number, const char* deflt);

// ---- Shells and windows ---------------------------------------------------------------------

// A new top-level application shell named name, class "Xqorva", whose WM_DELETE_WINDOW calls
// close_action (client data: the shell). Needs toplevel.
Widget tkBuildShell(const char* name, XtCallbackProc close_action);
// The shell's delete response does nothing; WM_DELETE_WINDOW calls action with client data
// *shell_cell.
void tkSetCloseCallback(Widget* shell_cell, XtCallbackProc action);
// The nearest shell at or above w.
Widget tkTopShell(Widget w);
// Pop down / destroy the shell whose cell is client data (the caller's own shell when the cell
// is null or empty). XtCallbackProc form.
void tkClose(Widget w, XtPointer shell_cell, XtPointer);
void tkDestroy(Widget w, XtPointer shell_cell, XtPointer);
void tkRaise(Widget w, XtPointer shell_cell, XtPointer);
// Pops down the nearest dialog shell above w.
void tkDialog_Popdown(Widget w, XtPointer = nullptr, XtPointer = nullptr);
// Sets the four form attachments of w; a kind of -1 leaves that side as it is. A value is a
// widget for XmATTACH_WIDGET/XmATTACH_OPPOSITE_WIDGET, a position for XmATTACH_POSITION.
void tkSetAttachment(Widget w, int top_kind, XtPointer top, int right_kind, XtPointer right, int bottom_kind,
                     XtPointer bottom, int left_kind, XtPointer left);

// ---- Lists ----------------------------------------------------------------------------------

// What a list refresh keeps: the 1-based positions to select in the new lines and the 1-based
// first visible position.
struct TkListPlan {
  std::vector<int> selected;
  int top = 1;
};
// selected: the texts of the old selection; old_top, visible: the old first visible position
// (1-based) and the number of visible lines. Each old selection reselects the first new line
// starting with its first word (text up to the first blank), at most one line each.
TkListPlan tk_list_refresh_plan(const std::vector<std::string>& selected, const std::vector<std::string>& lines,
                                int old_top, int visible);
// Replaces the items of an XmList by lines, keeping the selection and the view.
void tkListRefresh(Widget list, const std::vector<std::string>& lines);
void tkListSelectAll(Widget list);
void tkListDeselectAll(Widget list);
// Scrolls a column-heading field's scroll bar back to its left end.
void tkHeaderReset(Widget scroll_bar);

// The indexes in lines of the items, each the first exactly equal line; resolution stops at the
// first item without one (*unresolved is then its text, else left empty).
std::vector<int> tk_selected_plan(const std::vector<std::string>& items, const std::vector<std::string>& lines,
                                  std::string* unresolved);
// Fills cmd_SelectedItems / cmd_N_SelectedItems from the list's selection; an item with no
// equal line prints 2539-001 and cuts the selection before it.
void tkGetSelectedItems(Widget list, const std::vector<std::string>& lines);
// The index of the first line equal to item, or -1.
int get_item_index(const std::string& item, const std::vector<std::string>& lines);

// ---- Message area and texts -----------------------------------------------------------------

// How many characters to delete from the head of current before adding added characters under
// limit (0 = no limit): up to and including the first newline at or after min(added,
// current length); 0 when within the limit or when there is no such newline.
long tk_trim_count(const std::string& current, long added, long limit);
// Logs, trims and inserts text into the area at position (-1 = the end); a null text or a
// position of 0 empties the area.
void tkAddText(MessageArea* area, const char* text, long position);
// Empties the area (the Clear Window entry). XtCallbackProc form: client data is the area.
void tkClearText(Widget, XtPointer area, XtPointer);
// The whole text of a text widget.
std::string tkGetText(Widget text);
// Sets the lines, joined without separators, as the widget's text.
void tkTextRefresh(Widget text, const std::vector<std::string>& lines);
// The printer's output routine: appends a finished piece to the message area, or, while the
// area has no text widget, writes it to standard error and keeps it for the area.
void xtovlan_dprintf(char* piece);
// Adds what was kept before the message area existed to the area (once).
void tk_show_early_messages();

// ---- Popups and dialogues -------------------------------------------------------------------

// One button of a dialogue's action row; a row without a callback pops the dialogue down.
struct ActionAreaItem {
  const char* label;  // widget name, also its label resource
  XtCallbackProc callback;
  XtPointer data;
};
// The dialogue frame: with with_shell a dialog shell named name (close: pop down) under
// parent, else parent itself; a paned window "pane" holding the form "work_area" (returned
// unmanaged) and the action area. The Scrolled form makes the work area a scrolled window.
Widget tkCreate_Custom_Dialogue(Widget parent, const char* name, const ActionAreaItem* items, int count,
                                bool with_shell);
Widget tkCreate_Scrolled_Dialogue(Widget parent, const char* name, const ActionAreaItem* items, int count,
                                  bool with_shell);
// The row of action buttons, button i at positions 20i..20i+19; the first is the default.
Widget tkCreate_Action_Area(Widget pane, const ActionAreaItem* items, int count);
// The cluster "Submit" buttons name (empty: none chosen).
extern std::string tkSubmitCluster;

// The shared details ("details") and submit-error ("errdetails") windows: created on first
// use, their text replaced by the joined lines on every call; the title comes from resources.
void tkStringsPopup(const std::vector<std::string>& lines, const char* title, int help);
void tkErrStringsPopup(const std::vector<std::string>& lines, const char* title, int help);
// The shells of the two shared windows, or null before their first use.
Widget TEST_details_shell();
Widget TEST_errdetails_shell();
// How many times the submit-error window was shown.
int TEST_errdetails_shown();

// The standard dialogues; each call creates a new one and pops it up.
Widget tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc yes,
                          XtPointer yes_data, XtCallbackProc no, XtPointer no_data);
Widget tkErrorDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                       XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help);
Widget tkWarningDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                         XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help);
Widget tkInformationDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                             XtPointer ok_data, int help);

// The help panel: shows catalogue 35/topic (client data, an int) in the shared "help" shell,
// titled "xqorva Help: <first line>". XtCallbackProc form.
void tkHelp(Widget, XtPointer topic, XtPointer);
// The help panel's title for a help text: "%s %s: %s" of "xqorva", 34/104 and the text's first
// line after leading blanks and tabs; sized to fit.
std::string tk_help_title(const char* help_text);
// Registers tkHelp with topic as w's help callback; a topic below 0 registers nothing.
void tk_register_help(Widget w, int topic);
Widget TEST_help_shell();

// ---- Utilities ------------------------------------------------------------------------------

// Replaces every from by to in text, in place.
void gsub(char* text, char from, char to);
// The text up to the first blank or letter.
std::string get_int_value(const char* text);
// After leading blanks, digits and blanks: the unit word ("b", "w", or e/g/k/m/p/t followed by
// b or w) ended by a blank or the end; " " when the text has no unit; *ok false (and "") when
// the unit is none of these.
std::string get_unit_value(const char* text, bool* ok);

// ---- Input filters --------------------------------------------------------------------------
// Modify-verify callbacks for text fields: they refuse an insertion by clearing doit;
// deletions always pass. Client data as the table of each says.

void tkDgto(Widget, XtPointer, XtPointer);      // digits; data 1: a leading + or - at 0
void tkDgtListo(Widget, XtPointer, XtPointer);  // digits, blanks, commas
void tkDgtUnito(Widget, XtPointer, XtPointer);  // digits, blanks, b e g k m p t w
void tkDgtMaxo(Widget, XtPointer, XtPointer);   // digits, A M X in either case
void tkDgtxo(Widget, XtPointer, XtPointer);     // digits, X x
void tk123(Widget, XtPointer, XtPointer);       // one of 1 2 3 at position 0 only
void tkName(Widget, XtPointer, XtPointer);      // letters, digits, _; data 1: letter first
void tkAscio(Widget, XtPointer, XtPointer);     // the portable character set

#endif
