// The front end's start-up (the selected cluster goes into XCluster, of the data side, whose
// X_option() then carries it onto every command line): the option table, the Sort_type and Filter_type converters, the
// usage text, the version check that comes before the toolkit, the cluster selection, the main
// window title, the fallback resources (fallback.def, merged below any resource file) and the
// main window with its three panes (job_status, machine_status, message_area). startup() is
// the whole sequence and ends in the event loop; the two programs are thin mains over it.
//
// The rules are plain functions (xq_*) so their tables run without a display.
//
// Thread safety: owned by the toolkit's event thread; the program state is plain globals.
#ifndef QV_MONITOR_UI_XQSTARTUP_H
#define QV_MONITOR_UI_XQSTARTUP_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

#include "lib/string.h"

extern std::string MyName;       // base name of the program
extern std::string launch_args;  // every argument after the name, each followed by a blank
extern std::string Startup_Dir;  // the working directory at start-up
extern Widget job_status, machine_status;
extern Widget job_header, machine_header;

// The 24 front-end options (the toolkit accepts any unique prefix: "-X" is -XCluster).
const XrmOptionDescRec* xq_options(int* count);

// The sort and filter codes of a word; *ok false (and the default, 0 or 9) for another word.
int xq_sort_code(const char* word, bool* ok);
int xq_filter_code(const char* word, bool* ok);
// The toolkit converters (old style) for "Sort_type" and "Filter_type": an unknown word gives
// the default and 33/2 or 33/3.
void main_cvt_str_to_sort(XrmValue* args, Cardinal* num_args, XrmValue* from, XrmValue* to);
void main_cvt_str_to_filter(XrmValue* args, Cardinal* num_args, XrmValue* from, XrmValue* to);

// Whether an argument after the program name begins with "-v" (the banner comes first, before
// any other option is looked at).
bool xq_wants_version(int argc, char** argv);
// launch_args of an argument vector (grown to fit).
std::string xq_launch_args(int argc, char** argv);
// The index of the configured cluster equal to name without regard to case, or -1.
int xq_match_cluster(const char* name, const std::vector<string>& clusters);
// The main window's title: unchanged outside a multicluster (local empty); else the local
// cluster, "->" and the selected one when there is one, ": " and the title.
std::string xq_main_title(const std::string& local, const std::string& selected, const std::string& title);

// An Int resource of the front end given as text: its number, or deflt with 33/431 when the
// text is not a whole number (the toolkit's own converter would drop it with a warning).
long xq_int_resource(const char* name, const char* text, long deflt);

// The search path with the configuration's BIN directory first (path unchanged without one).
std::string xq_path_with_bin(const char* bin, const char* path);

// The fallback resource lines, compiled in; ended by a null entry.
const char* const* xq_fallback_resources();
// Merges the fallback lines into the display's database below what is already there (any
// resource file keeps its values; every other label still has its text).
void xq_merge_fallbacks(Display* display);

// Prints the usage text (33/1) and ends with status 1.
[[noreturn]] void usage();
// Ends the program with status 0 (the main window's close action and the exit question's Yes).
[[noreturn]] void reallyquit(Widget = nullptr, XtPointer = nullptr, XtPointer = nullptr);

// The three panes under parent (a vertical paned window "toppane"); returns parent.
Widget tkBuildMainWindow(const char* name, Widget parent);
// One list pane (form name, "title", "menubar", "scrheadings"/"headings", "list"); returns the
// list. heading_bar receives the headings' hidden horizontal scroll bar.
Widget tkBuildStatusWindow(const char* name, const char* kind, const char* headings, Widget parent, int headings_help,
                           int list_help, int menubar_help, Widget* heading_bar);
// The Messages pane; returns its text widget.
Widget tkBuildMessageArea(const char* name, Widget parent, int text_help, int menubar_help);

// Run by startup once the lists are filled, just before the event loop (null: nothing). The
// probe program of the end-to-end tests installs its socket here.
extern void (*xq_before_event_loop)();

// The start-up sequence for the application class (Xqorva or Xqorva_so); does not return.
[[noreturn]] void startup(int argc, char** argv, const char* app_class);

#endif
