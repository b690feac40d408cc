/*
 * Builds the text and file prompts, choices boxes and verify questions, and routes their buttons
 * back to the function objects the callers gave. A builder creates the Motif dialogue and passes
 * it to own, which ties a heap record of handlers to the destroy callback and lists the widget in
 * g_open; the button callbacks then get that record as client data. A prompt or question is taken
 * down before its handler runs, while a choices box runs its handler first and is taken down
 * afterwards. The data side reaches the same dialogues through ToolkitSink once that has been
 * installed.
 */
#include "qorva_monitor/ui/XqDialogs.h"

#include <Xm/FileSB.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <algorithm>
#include <memory>

#include "qorva_monitor/core/XqActionSink.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/ui/XqMainWindow.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

// Holds the dialogues in creation order: own appends and the destroy callback removes. choices_ok
// also reads it to learn whether a box is still there.
std::vector<Widget> g_open;

// The handlers of one dialogue; deleted when the dialogue is destroyed.
struct Handlers {
  std::function<void(const std::string&)> ok;
  std::function<void()> cancel;
  std::function<void()> yes;
  // A full copy, so the TkChoices the caller built may go out of scope while the box is open.
  TkChoices choices;
};

void forget(Widget, XtPointer data, XtPointer) { delete static_cast<Handlers*>(data); }

void track_gone(Widget w, XtPointer, XtPointer) {
  g_open.erase(std::remove(g_open.begin(), g_open.end(), w), g_open.end());
}

// Takes ownership of h: from here on the destroy callback frees it, however the dialogue goes
// away. Call it once per dialogue, since a second record freed by the same widget would also list
// the widget twice.
Handlers* own(Widget dialog, Handlers* h) {
  XtAddCallback(dialog, XmNdestroyCallback, forget, h);
  XtAddCallback(dialog, XmNdestroyCallback, track_gone, nullptr);
  g_open.push_back(dialog);
  return h;
}

// Destroys the dialogue's shell (the dialogue with it).
void take_down(Widget dialog) {
  // Motif's dialogue creators return the box inside a shell of its own, so destroying the box
  // alone would leave the empty shell behind. The box itself is destroyed when its parent is no
  // shell.
  Widget shell = XtParent(dialog);
  XtDestroyWidget(shell && XtIsShell(shell) ? shell : dialog);
}

std::string field_text(Widget field) {
  if (!field) return "";
  // Motif returns an allocated copy that the caller must release with XtFree, so the text is
  // copied into out first.
  char* value = XmTextFieldGetString(field);
  std::string out = value ? value : "";
  XtFree(value);
  return out;
}

// Places the dialogue's top-left corner at the pointer, inside the screen.
void place_at_pointer(Widget dialog, XtPointer, XtPointer) {
  Widget shell = XtParent(dialog);
  Display* d = XtDisplay(dialog);
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  // False means the pointer is on another screen; its coordinates would not fit this one, so the
  // dialogue stays where it is.
  if (!XQueryPointer(d, XtWindow(shell), &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
  Dimension w = 0, h = 0;
  XtVaGetValues(shell, XmNwidth, &w, XmNheight, &h, nullptr);
  Screen* s = XtScreen(dialog);
  int x = rx, y = ry;
  // On a screen 1280 wide, a dialogue 300 wide with the pointer at 1100 would end at 1400, so x
  // becomes 980. The max with 0 keeps the left edge visible when the dialogue is wider than the
  // screen.
  if (x + w >= WidthOfScreen(s)) x = std::max(0, WidthOfScreen(s) - static_cast<int>(w));
  if (y + h >= HeightOfScreen(s)) y = std::max(0, HeightOfScreen(s) - static_cast<int>(h));
  XtVaSetValues(shell, XmNx, static_cast<Position>(x), XmNy, static_cast<Position>(y), nullptr);
}

void prompt_ok(Widget w, XtPointer data, XtPointer) {
  Handlers* h = static_cast<Handlers*>(data);
  // A file selection box has its own child lookup, so the text field is fetched again for it on
  // the next line.
  Widget text = XmSelectionBoxGetChild(w, XmDIALOG_TEXT);
  if (XmIsFileSelectionBox(w)) text = XmFileSelectionBoxGetChild(w, XmDIALOG_TEXT);
  std::string typed = field_text(text);
  // The text and the handler are both taken out before take_down, because destroying the dialogue
  // frees h, at once if no event is being dispatched. The empty test below allows a prompt without
  // a handler.
  auto ok = std::move(h->ok);
  take_down(w);
  if (ok) ok(typed);
}

void prompt_cancel(Widget w, XtPointer data, XtPointer) {
  auto cancel = std::move(static_cast<Handlers*>(data)->cancel);
  take_down(w);
  if (cancel) cancel();
}

void help_of(Widget w, int topic) { tk_register_help(w, topic); }

// The compiled-in prompt labels (set 35 of the monitor's messages).
const XqMessage kMessages[] = {
#define QV_MESSAGE(set, number, symbol, text) symbol,
#include "qvapi/log/messages/xqorva.def"
#undef QV_MESSAGE
};

Widget make_prompt(Widget parent, const TkPromptSpec& spec, bool file, std::function<void(const std::string&)> ok,
                   std::function<void()> cancel) {
  // The compiled-in label goes along as the default for the catalogue lookup; for a number without
  // one it is the general file or data wording.
  const char* label = tk_catalog_text(35, spec.label, xq_prompt_label(spec.label, file));
  XmString lbl = XmStringCreateLocalized(const_cast<char*>(label));
  XmString ttl = spec.title ? XmStringCreateLocalized(const_cast<char*>(spec.title)) : nullptr;
  Arg args[8];
  int n = 0;
  XtSetArg(args[n], XmNselectionLabelString, lbl), ++n;
  // Motif would otherwise unmanage the dialogue on a button press by itself; here the callbacks
  // decide when it goes.
  XtSetArg(args[n], XmNautoUnmanage, False), ++n;
  // Stops Motif from centring the dialogue over its parent, which would compete with
  // place_at_pointer.
  XtSetArg(args[n], XmNdefaultPosition, False), ++n;
  // Closing from the window manager destroys the dialogue instead of hiding it, so the handler
  // record is freed on that path too.
  XtSetArg(args[n], XmNdeleteResponse, XmDESTROY), ++n;
  XtSetArg(args[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL), ++n;
  if (ttl) XtSetArg(args[n], XmNdialogTitle, ttl), ++n;
  Widget d = file ? XmCreateFileSelectionDialog(parent, const_cast<char*>("prompt"), args, n)
                  : XmCreatePromptDialog(parent, const_cast<char*>("prompt"), args, n);
  // The widget keeps its own copies of compound strings, so these can be released as soon as it
  // exists.
  XmStringFree(lbl);
  if (ttl) XmStringFree(ttl);
  Handlers* h = own(d, new Handlers);
  h->ok = std::move(ok);
  h->cancel = std::move(cancel);
  Widget text = file ? XmFileSelectionBoxGetChild(d, XmDIALOG_TEXT) : XmSelectionBoxGetChild(d, XmDIALOG_TEXT);
  if (file && !spec.preset.empty()) {
    std::string::size_type slash = spec.preset.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      std::string mask = spec.preset.substr(0, slash) + "/*";
      XmString m = XmStringCreateLocalized(const_cast<char*>(mask.c_str()));
      XtVaSetValues(d, XmNdirMask, m, nullptr);
      XmStringFree(m);
    }
  }
  // Comes after the mask, since setting a new mask starts a directory search that can rewrite the
  // text field.
  if (!spec.preset.empty()) {
    XmTextFieldSetString(text, const_cast<char*>(spec.preset.c_str()));
    XmTextFieldSetInsertionPosition(text, static_cast<XmTextPosition>(spec.preset.size()));
  }
  XtAddCallback(d, XmNokCallback, prompt_ok, h);
  XtAddCallback(d, XmNcancelCallback, prompt_cancel, h);
  int topic = spec.help;
  if (topic == 0 || (file && topic == -1)) topic = 80;
  help_of(d, topic);
  // Has to be registered before the dialogue is managed, because managing it is what maps it.
  XtAddCallback(d, XmNmapCallback, place_at_pointer, nullptr);
  // The filter is added after the preset was stored, because setting the text also triggers the
  // modify-verify callbacks. A file prompt without a filter of its own gets none.
  if (spec.filter) {
    XtAddCallback(text, XmNmodifyVerifyCallback, spec.filter, spec.filter_data);
  } else if (!file) {
    XtAddCallback(text, XmNmodifyVerifyCallback, tkAscio, nullptr);
  }
  XtManageChild(d);
  XtPopup(XtParent(d), XtGrabNone);
  return d;
}

bool listed(const std::vector<std::string>& items, const std::string& text) {
  return std::find(items.begin(), items.end(), text) != items.end();
}

void choices_ok(Widget w, XtPointer data, XtPointer) {
  Handlers* h = static_cast<Handlers*>(data);
  std::string typed = field_text(XmSelectionBoxGetChild(w, XmDIALOG_TEXT));
  // The match is checked here rather than by the box, so both ways of answering agree.
  if (h->choices.must_match && !listed(h->choices.items, typed)) {
    if (h->choices.no_match) h->choices.no_match(w, typed);
    // The box and its record stay, so the user can correct the answer.
    return;
  }
  // Copied rather than called in place, because the handler may destroy the box, and the record
  // holding the original goes with it.
  auto ok = h->choices.ok;
  if (ok) ok(w, typed);
  // The handler may have taken the box down itself (class dialogue OK); only a box still
  // open is destroyed here.
  if (std::find(g_open.begin(), g_open.end(), w) != g_open.end()) take_down(w);
}

// Does not apply the must_match check; the text goes to the handler as typed.
void choices_apply(Widget w, XtPointer data, XtPointer) {
  Handlers* h = static_cast<Handlers*>(data);
  std::string typed = field_text(XmSelectionBoxGetChild(w, XmDIALOG_TEXT));
  if (h->choices.apply) h->choices.apply(w, typed);
}

void choices_cancel(Widget w, XtPointer, XtPointer) { take_down(w); }

void question_yes(Widget w, XtPointer data, XtPointer) {
  auto yes = std::move(static_cast<Handlers*>(data)->yes);
  take_down(w);
  if (yes) yes();
}

void question_no(Widget w, XtPointer, XtPointer) { take_down(w); }

class ToolkitSink : public XqActionSink {
 public:
  void showLines(const XqMessage& title, int help, const XqLines& lines) override {
    tkStringsPopup(lines, xq_text(title), help);
  }
  void prompt(const XqPrompt& p, std::function<void(const std::string&)> ok) override {
    TkPromptSpec spec;
    spec.label = p.label;
    // The spec stores just the pointer, so the text has to last until the prompt has been built.
    // The filter stays null, which gives text prompts the tkAscio filter.
    spec.title = xq_text(p.title);
    spec.help = p.help;
    spec.preset = p.preset;
    if (p.fileSelection)
      tkFsbPrompt(toplevel, spec, std::move(ok));
    else
      tkPrompt(toplevel, spec, std::move(ok));
  }
  void confirm(const XqMessage& title, const XqMessage& question, std::function<void()> yes) override {
    // The final true makes the question appear even when the Prompt resource is off.
    xq_confirm(title, question, std::move(yes), true);
  }
  void refreshJobs() override {
    if (xq_refresh_jobs) xq_refresh_jobs();
  }
};

}  // namespace

// Has to hold a callable whenever the job actions run, as they call it without testing for an
// empty function.
std::function<void()> xq_refresh_jobs = [] { JobRefresh(); };
std::function<void()> xq_refresh_machines = [] { HostRefresh(); };

Widget tkPrompt(Widget parent, const TkPromptSpec& spec, std::function<void(const std::string&)> ok,
                std::function<void()> cancel) {
  return make_prompt(parent, spec, false, std::move(ok), std::move(cancel));
}

Widget tkFsbPrompt(Widget parent, const TkPromptSpec& spec, std::function<void(const std::string&)> ok) {
  return make_prompt(parent, spec, true, std::move(ok), {});
}

Widget tkCreateChoicesBox(Widget parent, const TkChoices& choices) {
  std::vector<XmString> items;
  for (const std::string& i : choices.items) items.push_back(XmStringCreateLocalized(const_cast<char*>(i.c_str())));
  XmString lbl = XmStringCreateLocalized(const_cast<char*>(choices.list_label ? choices.list_label : ""));
  Arg args[8];
  int n = 0;
  XtSetArg(args[n], XmNlistLabelString, lbl), ++n;
  XtSetArg(args[n], XmNlistItems, items.data()), ++n;
  XtSetArg(args[n], XmNlistItemCount, static_cast<int>(items.size())), ++n;
  // Keeps the visible rows between 1 and 9: no items give 1, four give 4, thirty give 9. Motif
  // does not accept a visible count of zero.
  XtSetArg(args[n], XmNlistVisibleItemCount, std::max(1, std::min(9, static_cast<int>(items.size())))), ++n;
  XtSetArg(args[n], XmNautoUnmanage, False), ++n;
  XtSetArg(args[n], XmNdeleteResponse, XmDESTROY), ++n;
  Widget d = XmCreateSelectionDialog(parent, const_cast<char*>(choices.name), args, n);
  XmStringFree(lbl);
  for (XmString s : items) XmStringFree(s);
  // Set on the shell as a plain C string, unlike the prompts, which pass a compound string as the
  // dialogue title.
  if (choices.title) XtVaSetValues(XtParent(d), XmNtitle, choices.title, nullptr);
  Handlers* h = own(d, new Handlers);
  h->choices = choices;
  XtAddCallback(d, XmNokCallback, choices_ok, h);
  XtAddCallback(d, XmNcancelCallback, choices_cancel, h);
  if (choices.apply) {
    XtManageChild(XmSelectionBoxGetChild(d, XmDIALOG_APPLY_BUTTON));
    XtAddCallback(d, XmNapplyCallback, choices_apply, h);
  } else {
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_APPLY_BUTTON));
  }
  help_of(d, choices.help);
  XtManageChild(d);
  XtPopup(XtParent(d), XtGrabNone);
  return d;
}

const char* xq_compiled_text(int set, int number, const char* fallback) {
  // The first matching entry wins. A null fallback lets a caller tell that no text is compiled in.
  for (const XqMessage& m : kMessages)
    if (m.set == set && m.number == number) return m.text;
  return fallback;
}

const char* xq_prompt_label(int number, bool file) {
  return xq_compiled_text(35, number, file ? "Enter file name:" : "Enter data:");
}

const char* xq_text(const XqMessage& m) { return tk_catalog_text(m.set, m.number, m.text); }

void xq_confirm(const XqMessage& title, const XqMessage& question, std::function<void()> yes, bool always) {
  if (!Prompt && !always) {
    // Runs inside this call, before xq_confirm returns, and without an empty test, so yes must be
    // callable.
    yes();
    return;
  }
  Widget d =
      tkQuestionDialogue(toplevel, "verify", xq_text(title), xq_text(question), nullptr, nullptr, nullptr, nullptr);
  XtVaSetValues(d, XmNautoUnmanage, False, nullptr);
  Handlers* h = own(d, new Handlers);
  h->yes = std::move(yes);
  XtAddCallback(d, XmNokCallback, question_yes, h);
  XtAddCallback(d, XmNcancelCallback, question_no, h);
}

void xq_refresh_jobs_later(int ms) { JobRefreshLater(ms); }

void tk_install_action_sink() {
  // Static because its address is handed over and must stay valid after this function returns; a
  // repeated call installs the same object.
  static ToolkitSink sink;
  xq_set_action_sink(&sink);
}

// Refers to the live list, so its contents change as dialogues open and close.
const std::vector<Widget>& TEST_open_dialogues() { return g_open; }
