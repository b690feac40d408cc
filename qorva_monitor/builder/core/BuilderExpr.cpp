/*
 * Turns the separate requirement and preference parts of the current step into expression text,
 * and splits parsed expressions back into those parts. The table kParts drives the joining, and a
 * sense argument, non-zero for requirements and zero for preferences, picks the member of each
 * pair. In the other direction display_requirements first classifies an expression, and only a
 * result of 0 lets the restore functions hand it to build_parse_requirements, which evaluates it
 * on a stack. The count in job.found_adapter is shared between these steps, so it must be read
 * before another call resets it.
 */
#include "qorva_monitor/builder/core/BuilderExpr.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderNetwork.h"
#include "qorva_monitor/builder/core/BuilderReader.h"
#include "qorva_monitor/builder/core/BuilderText.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/hostname.h"
#include "qvapi/expr/Display.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/expr/Parser.h"

namespace {

// Used both for a free preference that mentions an adapter and for an Adapter term met while a
// preference expression is taken apart.
const XqMessage XQ_ERR_ADAPTER_PREFERENCE{34, 209, "2539-130 Adapter preference is not supported.  It is ignored."};
constexpr const char* kAdapterWithNetwork = "Adapter Requirement cannot be used because Network is already set.";
constexpr int kHelpAdapterWithNetwork = 128;
constexpr int kHelpAdapterAndNetwork = 198;
constexpr int kHelpAdapterPreference = 194;
// The adapter requirement's input, emptied while a network is chosen.
constexpr const char* kBuildReqAdapter = "BuildReqAdapter";

// How a part becomes a term.
enum class TermForm {
  List,     // a list of names: cmdStringToSet
  Minimum,  // "(Attr >= value)"
  Numbers,  // a list of unquoted numbers: cmdStringToReqPref
  Version,  // a quoted version text
  Free,     // the free text in parentheses
};

// One row ties an attribute to its two BuilderProc members. The member pointers let a single loop
// serve both senses. The free part has neither attribute nor row name, so code that compares these
// must test for null or stay clear of that entry.
struct PartDef {
  const char* attribute;
  string BuilderProc::*req;
  string BuilderProc::*prf;
  const char* row;  // the row of the requirements and preferences dialogs
  TermForm form;
};

// The parts in the order their terms are joined.
const PartDef kParts[] = {
    {"Arch", &BuilderProc::req_arch, &BuilderProc::prf_arch, "Architecture", TermForm::List},
    {"OpSys", &BuilderProc::req_opsys, &BuilderProc::prf_opsys, "OpSys", TermForm::List},
    {"Disk", &BuilderProc::req_disk, &BuilderProc::prf_disk, "Disk", TermForm::Minimum},
    {"Memory", &BuilderProc::req_memory, &BuilderProc::prf_memory, "Memory", TermForm::Minimum},
    {"LargePageMemory", &BuilderProc::req_large_memory, &BuilderProc::prf_large_memory, "LargePageMemory",
     TermForm::Minimum},
    {"TotalMemory", &BuilderProc::req_total_memory, &BuilderProc::prf_total_memory, "TotalMemory", TermForm::Minimum},
    {"Machine", &BuilderProc::req_machine, &BuilderProc::prf_machine, "Machines", TermForm::List},
    {"Feature", &BuilderProc::req_feature, &BuilderProc::prf_feature, "Features", TermForm::List},
    {"Pool", &BuilderProc::req_pool, &BuilderProc::prf_pool, "Pool", TermForm::Numbers},
    {"QV_Version", &BuilderProc::req_version, &BuilderProc::prf_version, "QV_Version", TermForm::Version},
    {"Connectivity", &BuilderProc::req_connectivity, &BuilderProc::prf_connectivity, "Connectivity", TermForm::Minimum},
    {nullptr, &BuilderProc::req_other, &BuilderProc::prf_other, nullptr, TermForm::Free},
};

// The pointer is dereferenced unchecked, so a job must have a current step before a setter or
// set_proc is called.
BuilderProc& cur(BuilderJob& job) { return *job.BuilderProcs; }

// Null becomes an empty text, so the joining has just one case to test for an unset part.
void store(string& part, const char* value) { part = value ? value : ""; }

// The words of a list: the non-empty pieces between blanks.
std::vector<std::string> words_of(const char* list) {
  std::vector<std::string> out;
  std::string w;
  for (const char* p = list ? list : ""; *p; ++p) {
    // Only the blank separates words here; a tab stays inside its word. Runs of blanks give no
    // empty words because w is tested before it is pushed.
    if (*p == ' ') {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += *p;
    }
  }
  // The last word has no blank after it and would be lost without this push.
  if (!w.empty()) out.push_back(w);
  return out;
}

// The lower-cased words of a free expression, split at blanks, parentheses and the operator
// characters, so that "(Adapter==\"x\")" names the word adapter as "(Adapter == \"x\")" does.
int count_adapter_words(const char* text) {
  int n = 0;
  std::string w;
  auto flush = [&] {
    // The whole word must match, in any case, so "adapters" is not counted. Quotes are not
    // separators, so in (Feature == "adapter") the word still carries its quotes and is not
    // counted either.
    if (strcasecmp(w.c_str(), "adapter") == 0) ++n;
    w.clear();
  };
  for (const char* p = text ? text : ""; *p; ++p) {
    if (std::strchr(" \t()=!<>&|", *p)) {
      flush();
    } else {
      w += *p;
    }
  }
  // Counts a word that runs to the end of the text.
  flush();
  return n;
}

// The handle of a requirements (sense 1) or preferences dialog row.
const char* row_handle(int sense, const char* row) {
  // The two dialogs have their own field tables, so the same row name can lead to a different
  // handle for each sense. The row must not be null, as it goes straight to strcmp.
  const std::vector<BuilderFieldRow>& rows = sense ? builder_requirement_fields() : builder_preference_fields();
  for (const BuilderFieldRow& r : rows)
    if (std::strcmp(r.name, row) == 0) return r.handle;
  return nullptr;
}

// Names the dialog row of the free part, whose entry in kParts carries no row name.
const char* free_row(int sense) { return sense ? "Requirement" : "Preference"; }

// A row without a handle is skipped silently; the stored part is not affected by that.
void show_part(BuilderJob& job, int sense, const char* row, const string& value) {
  if (const char* h = row_handle(sense, row)) job.form().setField(h, value.c_str());
}

}  // namespace

// ---- part setters ------------------------------------------------------------------------------

void cmdSetReqArchitecture(BuilderJob& job, const char* v) { store(cur(job).req_arch, v); }
void cmdSetReqOpSys(BuilderJob& job, const char* v) { store(cur(job).req_opsys, v); }
void cmdSetReqDisk(BuilderJob& job, const char* v) { store(cur(job).req_disk, v); }
void cmdSetReqMemory(BuilderJob& job, const char* v) { store(cur(job).req_memory, v); }
void cmdSetReqLargeMemory(BuilderJob& job, const char* v) { store(cur(job).req_large_memory, v); }
void cmdSetReqTotalMemory(BuilderJob& job, const char* v) { store(cur(job).req_total_memory, v); }
void cmdSetReqMachine(BuilderJob& job, const char* v) { store(cur(job).req_machine, v); }
void cmdSetReqFeature(BuilderJob& job, const char* v) { store(cur(job).req_feature, v); }
void cmdSetReqPool(BuilderJob& job, const char* v) { store(cur(job).req_pool, v); }
void cmdSetReqQV_Version(BuilderJob& job, const char* v) { store(cur(job).req_version, v); }
void cmdSetReqConnectivity(BuilderJob& job, const char* v) { store(cur(job).req_connectivity, v); }
void cmdSetPrfArchitecture(BuilderJob& job, const char* v) { store(cur(job).prf_arch, v); }
void cmdSetPrfOpSys(BuilderJob& job, const char* v) { store(cur(job).prf_opsys, v); }
void cmdSetPrfDisk(BuilderJob& job, const char* v) { store(cur(job).prf_disk, v); }
void cmdSetPrfMemory(BuilderJob& job, const char* v) { store(cur(job).prf_memory, v); }
void cmdSetPrfLargeMemory(BuilderJob& job, const char* v) { store(cur(job).prf_large_memory, v); }
void cmdSetPrfTotalMemory(BuilderJob& job, const char* v) { store(cur(job).prf_total_memory, v); }
void cmdSetPrfMachine(BuilderJob& job, const char* v) { store(cur(job).prf_machine, v); }
void cmdSetPrfFeature(BuilderJob& job, const char* v) { store(cur(job).prf_feature, v); }
void cmdSetPrfPool(BuilderJob& job, const char* v) { store(cur(job).prf_pool, v); }
void cmdSetPrfQV_Version(BuilderJob& job, const char* v) { store(cur(job).prf_version, v); }
void cmdSetPrfConnectivity(BuilderJob& job, const char* v) { store(cur(job).prf_connectivity, v); }
void cmdSetPrfAdapter(BuilderJob& job, const char* v) { store(cur(job).prf_adapter, v); }

// Adapter has no entry in kParts, so the value stored here adds no term in
// build_requirements_text.
void cmdSetReqAdapter(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  // An empty or null value passes even while a network is chosen, so the part can still be
  // cleared.
  if (v && *v && (!p.mpi_net.empty() || !p.zcom_net.empty())) {
    BuilderForm& form = job.form();
    form.setField(kBuildReqAdapter, "");
    form.setSensitive(kBuildReqAdapter, false);
    form.showError("Network", kAdapterWithNetwork, kHelpAdapterWithNetwork);
    return;
  }
  store(p.req_adapter, v);
}

void cmdSetRequirement(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  // The count is stored before the checks, so it stays in the job even when the text is refused.
  job.found_adapter = count_adapter_words(v);
  if (job.found_adapter > 1) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_ADAPTER_TWICE);
    p.req_other.clear();
    return;
  }
  if (job.found_adapter == 1 && is_net_set(job)) {
    job.form().showError("Requirements", builder_format(XQ_MSG_BUILD_ADAPTER_AND_NETWORK), kHelpAdapterAndNetwork);
    p.req_other.clear();
    return;
  }
  store(p.req_other, v);
}

void cmdSetPreference(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  // Unlike the requirement setter, one mention is enough to refuse the text, and the count is kept
  // local so that job.found_adapter is untouched.
  if (count_adapter_words(v) > 0) {
    BuilderForm& form = job.form();
    form.raiseDialog("Preferences");
    form.showError(kBuilderWindow, builder_format(XQ_ERR_ADAPTER_PREFERENCE), kHelpAdapterPreference);
    p.prf_other.clear();
    return;
  }
  store(p.prf_other, v);
}

// ---- joining -----------------------------------------------------------------------------------

string cmdStringToSet(const char* list, const char* attribute) {
  string out;
  if (!list || !*list) return out;
  // A list without a blank is one word and is quoted as it stands: "a" for Arch gives (Arch ==
  // "a").
  if (!std::strchr(list, ' ')) {
    out.sprintf("(%s == \"%s\")", attribute, list);
    return out;
  }
  std::vector<std::string> words = words_of(list);
  // Reached with an empty result for a list of blanks only, which the caller must treat as no
  // term.
  if (words.empty()) return out;
  // Machine takes this form whenever the list holds a blank, so "a " with its trailing blank gives
  // (Machine == {"a"} ) and "a b" gives (Machine == {"a" "b"} ).
  if (strcasecmp(attribute, "Machine") == 0) {
    out.sprintf("(%s == {", attribute);
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) out += " ";
      out += "\"";
      out += words[i].c_str();
      out += "\"";
    }
    out += "} )";
    return out;
  }
  // For the other attributes "a b" gives (Feature == "a") && (Feature == "b"). When such a text is
  // read back, display_requirements meets the attribute twice and returns 4, so it comes back as
  // the free part.
  for (size_t i = 0; i < words.size(); ++i) {
    string term;
    term.sprintf("(%s == \"%s\")", attribute, words[i].c_str());
    if (i) out += " && ";
    out += term;
  }
  return out;
}

// The values are not quoted, so "1 2" for Pool gives (Pool == 1) && (Pool == 2). A null or blank
// list gives an empty text through words_of.
string cmdStringToReqPref(const char* list, const char* attribute) {
  string out;
  std::vector<std::string> words = words_of(list);
  for (size_t i = 0; i < words.size(); ++i) {
    string term;
    term.sprintf("(%s == %s)", attribute, words[i].c_str());
    if (i) out += " && ";
    out += term;
  }
  return out;
}

// Walks kParts in table order, so reordering the table reorders the text. With Arch "a" and Memory
// "64", the requirements read (Arch == "a") &&  (Memory >= 64), with two blanks after the operator
// because the minimum term brings its own; the preferences have one blank there.
string build_requirements_text(const BuilderProc& proc, int sense) {
  string out;
  bool any = false;
  for (const PartDef& d : kParts) {
    const string& value = proc.*(sense ? d.req : d.prf);
    if (value.empty()) continue;
    string term;
    switch (d.form) {
      case TermForm::List: term = cmdStringToSet(value, d.attribute); break;
      case TermForm::Numbers: term = cmdStringToReqPref(value, d.attribute); break;
      case TermForm::Minimum: {
        // The preferences' size minimums have no leading blank; connectivity has one in both.
        bool blank = sense || std::strcmp(d.attribute, "Connectivity") == 0;
        term.sprintf("%s(%s >= %s)", blank ? " " : "", d.attribute, value.c_str());
        break;
      }
      // The operator depends on the sense: a requirement accepts the version or a later one, a
      // preference names exactly one.
      case TermForm::Version: term.sprintf(" (QV_Version %s \"%s\")", sense ? ">=" : "==", value.c_str()); break;
      case TermForm::Free: term.sprintf("%s(%s)", sense ? " " : "", value.c_str()); break;
    }
    // A list part of blanks only gives no term: joining it would leave a dangling "&&".
    if (term.empty()) continue;
    // The separator goes in front of a term and only after an earlier one was written, so skipped
    // parts leave no stray operator at either end.
    if (any) out += " && ";
    out += term;
    any = true;
  }
  return out;
}

// The version and submit time are already changed when the user lookup fails; the lookup comes
// before the joining so that the two texts are not.
int set_proc(BuilderJob& job) {
  BuilderProc& p = cur(job);
  p.version = 10;
  p.submit_time = qv_time();
  if (getpwuid(getuid()) == nullptr) {
    xqorva_dprintf(XQ_TEXT, 0, "Cannot find your userid in /etc/passwd.\n");
    return 0;
  }
  // Both texts are rebuilt from the parts on each call, so a value written directly into
  // requirements or preferences is overwritten here.
  p.requirements = build_requirements_text(p, 1);
  p.preferences = build_requirements_text(p, 0);
  string host = OfficialHostname();
  cmdSetSubmitHost(job, host.c_str());
  return 1;
}

// ---- taking apart ------------------------------------------------------------------------------

namespace {

// The minimum flag must agree with TermForm::Minimum in kParts, or a term the joining writes would
// no longer be recognised when read.
struct KnownAttribute {
  const char* name;
  bool minimum;  // compared with >=, the others with ==
};
const KnownAttribute kKnown[] = {
    {"adapter", false}, {"arch", false},           {"connectivity", true}, {"disk", true},
    {"feature", false}, {"largepagememory", true}, {"qv_version", false},  {"machine", false},
    {"memory", true},   {"opsys", false},          {"pool", false},        {"totalmemory", true},
};

}  // namespace

// The elements are in postfix order: a name, its value, then the operator. For Arch == "a" &&
// Memory >= 64 they are name, value, EQ, name, value, GE, AND, so the operator of a term lies two
// places after its name. The scan stops at the first term that does not fit, so found_adapter
// covers only the terms up to there.
int display_requirements(BuilderJob& job, const EXPR* expr) {
  // Reset before the null check, so a count from an earlier expression cannot survive an early
  // return.
  job.found_adapter = 0;
  int seen[sizeof kKnown / sizeof kKnown[0]] = {};
  if (!expr) return 16;
  for (int i = 0; i < expr->count; ++i) {
    const ELEM* e = expr->elem[i];
    if (e->type == ELEM_AND || e->type == ELEM_END) continue;
    if (e->type != ELEM_NAME) return 4;
    int k = -1;
    for (size_t j = 0; j < sizeof kKnown / sizeof kKnown[0]; ++j)
      if (strcasecmp(e->s.c_str(), kKnown[j].name) == 0) k = static_cast<int>(j);
    if (k < 0) return 16;
    // Counted before the duplicate test, so a second Adapter term returns 4 with a count of 2,
    // which the callers use to tell it from other mismatches.
    if (std::strcmp(kKnown[k].name, "adapter") == 0) ++job.found_adapter;
    if (++seen[k] > 1) return 4;
    int want = kKnown[k].minimum ? ELEM_GE : ELEM_EQ;
    // The bound is checked first, so a name near the end of the expression does not read past the
    // elements.
    if (i + 2 >= expr->count || expr->elem[i + 2]->type != want) return 4;
    // Moves to the operator, and the loop's own step then reaches the next term: a name at 0
    // continues at 3.
    i += 2;
  }
  return 0;
}

string build_strip_set(const char* text) {
  std::string spaced(text ? text : "");
  // Blanks are put in rather than the characters removed, so that two quoted words standing
  // directly together do not merge into one.
  for (char& c : spaced)
    if (c == '{' || c == '}' || c == '"') c = ' ';
  string out;
  for (const std::string& w : words_of(spaced.c_str())) {
    out += w.c_str();
    out += " ";
  }
  return out;
}

namespace {

// A node of the take-apart stack: a text and a code (keytab's code of an attribute name, or
// minus the element kind of a value).
struct Node {
  string text;
  int code;
};

// Gathers the words of the list attributes during one build_parse_requirements call. It starts
// empty for each expression, so words from an earlier one do not carry over into the part.
struct Accumulators {
  string arch, opsys, machine, feature, adapter;
};

// The first piece of a quoted display text: leading quotes and backslashes skipped, up to the
// next one.
string first_quoted_piece(const string& display) {
  // A display text of "abc" in quotes gives abc; a text without quotes or backslashes comes back
  // whole, and one made only of them comes back empty.
  const char* p = display.c_str();
  while (*p == '"' || *p == '\\') ++p;
  const char* e = p;
  while (*e && *e != '"' && *e != '\\') ++e;
  return string(p, static_cast<int>(e - p));
}

// Replaces the part rather than adding to it, which is why the list attributes pass their whole
// accumulated text each time.
void set_part(BuilderJob& job, int sense, const PartDef& d, const string& value, int live) {
  cur(job).*(sense ? d.req : d.prf) = value;
  if (live) show_part(job, sense, d.row, value);
}

// The comparison is case-sensitive, so callers must use the spelling in kParts.
const PartDef& part_of(const char* attribute) {
  for (const PartDef& d : kParts)
    if (d.attribute && std::strcmp(d.attribute, attribute) == 0) return d;
  // An attribute that is not found falls back to the last entry, so the free part has to stay last
  // in kParts.
  return kParts[sizeof kParts / sizeof kParts[0] - 1];
}

// Both branches end the text with a blank, so the next word can be added directly: "a" followed by
// the list {"b" "c"} gives "a b c ".
void append_words(string& acc, const Node& right) {
  if (right.code == -ELEM_LIST) {
    acc += build_strip_set(right.text);
  } else {
    acc += right.text;
    acc += " ";
  }
}

// Reduces the top two nodes by one operator. The code of the left node decides which part is set;
// the operator itself is used only for the combined text.
void build_CreateSubExpr(BuilderJob& job, const string& op, std::vector<Node>& stack, Accumulators& acc, int sense,
                         int live) {
  // An operator without two operands is ignored and leaves the stack as it was.
  if (stack.size() < 2) return;
  // The right operand was pushed last, so it must be popped first; swapping the two would look up
  // the value as an attribute.
  Node right = stack.back();
  stack.pop_back();
  Node left = stack.back();
  stack.pop_back();
  switch (left.code) {
    case KW_ARCH:
      append_words(acc.arch, right);
      set_part(job, sense, part_of("Arch"), acc.arch, live);
      break;
    case KW_OPSYS:
      append_words(acc.opsys, right);
      set_part(job, sense, part_of("OpSys"), acc.opsys, live);
      break;
    case KW_MACHINE:
      append_words(acc.machine, right);
      set_part(job, sense, part_of("Machine"), acc.machine, live);
      break;
    case KW_FEATURE:
      append_words(acc.feature, right);
      set_part(job, sense, part_of("Feature"), acc.feature, live);
      break;
    case KW_MEMORY: set_part(job, sense, part_of("Memory"), right.text, live); break;
    case KW_DISK: set_part(job, sense, part_of("Disk"), right.text, live); break;
    case KW_POOL: set_part(job, sense, part_of("Pool"), right.text, live); break;
    case KW_LARGEPAGEMEMORY: set_part(job, sense, part_of("LargePageMemory"), right.text, live); break;
    case KW_TOTALMEMORY: set_part(job, sense, part_of("TotalMemory"), right.text, live); break;
    case KW_CONNECTIVITY: set_part(job, sense, part_of("Connectivity"), right.text, live); break;
    case KW_ADAPTER: {
      // A list display goes through build_strip_set, which leaves a blank after each word; the
      // strip is there for the ends of the name.
      string name = right.code == -ELEM_LIST ? build_strip_set(right.text) : right.text;
      name.strip();
      acc.adapter += name;
      if (sense) {
        build_adapter_to_network(job, acc.adapter);
      } else {
        job.form().showError(kBuilderWindow, builder_format(XQ_ERR_ADAPTER_PREFERENCE), kHelpAdapterPreference);
      }
      break;
    }
    case KW_QV_VERSION:
      // An unquoted version arrives as a float, and its %g text can lose digits: 4.10 becomes
      // "4.1". With live the user gets a message and the part stays as it was; without live that
      // text is stored.
      if (live && right.code == -ELEM_FLOAT) {
        xq_msg(XQ_MSG, &XQ_MSG_BUILD_VERSION_UNQUOTED);
      } else {
        set_part(job, sense, part_of("QV_Version"), right.text, live);
      }
      break;
    // Joins of whole terms end here, because their left node carries a negative code; no part is
    // set for them.
    default: break;
  }
  Node combined;
  combined.text.sprintf("(%s %s %s)", left.text.c_str(), op.c_str(), right.text.c_str());
  // A combined term never stands for an attribute, even when its value was a name.
  combined.code = right.code < 0 ? right.code : -1;
  // The result goes back on the stack so that a following && finds one node for each finished
  // term.
  stack.push_back(combined);
}

}  // namespace

// Evaluates the postfix elements with a stack: operands are pushed, operators reduce. For Memory
// >= 64 it pushes "Memory" with KW_MEMORY and "64" with a negative code, then >= stores "64" in
// the memory part. Parts without a term in the expression keep their values.
void build_parse_requirements(BuilderJob& job, const EXPR* expr, int sense, int live) {
  if (!expr) return;
  Accumulators acc;
  std::vector<Node> stack;
  for (int i = 0; i < expr->count; ++i) {
    const ELEM* e = expr->elem[i];
    Node n;
    switch (e->type) {
      case ELEM_END: continue;
      case ELEM_NAME:
      case ELEM_STRING: {
        n.text = parse_display_elem(e);
        string lower(n.text);
        lower.toLower();
        // A name that is no keyword gets -1 and so acts as a plain value, for example an unquoted
        // word on the right of ==.
        const KeytabEntry* k = build_find_keyword(lower);
        n.code = k ? k->code : -1;
        break;
      }
      case ELEM_FLOAT:
        n.text.sprintf("%g", e->f);
        n.code = -ELEM_FLOAT;
        break;
      case ELEM_INT:
      case ELEM_BOOL:
      case ELEM_LIST:
      case ELEM_INT64:
        n.text = parse_display_elem(e);
        n.code = -e->type;
        break;
      case ELEM_QSTRING:
        n.text = first_quoted_piece(parse_display_elem(e));
        n.code = -ELEM_QSTRING;
        break;
      // Every other element kind is taken as an operator. The continue skips the push below, since
      // build_CreateSubExpr has already pushed its result.
      default: build_CreateSubExpr(job, parse_display_elem(e), stack, acc, sense, live); continue;
    }
    stack.push_back(n);
  }
}

void build_restore_requirements(BuilderJob& job, const char* value, const char* path, int live) {
  ExprHolder expr(scan_expression(value ? value : ""));
  if (!expr.get()) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_REQUIREMENTS, path);
    return;
  }
  int r = display_requirements(job, expr.get());
  // Tested before r, because two Adapter terms also make display_requirements return 4 and would
  // otherwise be kept as a free requirement.
  if (job.found_adapter > 1) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_ADAPTER_TWICE_READ);
  } else if (r == 0) {
    build_parse_requirements(job, expr.get(), 1, live);
  } else if (r == 4) {
    BuilderForm& form = job.form();
    // Asks the form's two network check boxes before anything is shown or stored, so a conflicting
    // expression leaves the free requirement unchanged.
    if (job.found_adapter == 1 &&
        (form.getToggle(builder_net_handles(0).check) || form.getToggle(builder_net_handles(1).check))) {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_REQUIREMENTS_NETWORK_SET);
      return;
    }
    if (live) show_part(job, 1, free_row(1), value);
    // Counts the adapter words again over the whole text. In (Memory == 64) && (Adapter == "x")
    // display_requirements stops at the first term with a count of 0, and the setter still finds
    // the one adapter and applies its network check.
    cmdSetRequirement(job, value);
  } else {
    // Only 16 is left here: an attribute that is not in kKnown, which refuses the whole
    // expression.
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_REQUIREMENTS, path);
  }
}

void build_restore_preferences(BuilderJob& job, const char* value, const char* path, int live) {
  ExprHolder expr(scan_expression(value ? value : ""));
  if (!expr.get()) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_PREFERENCES, path);
    return;
  }
  int r = display_requirements(job, expr.get());
  // A single Adapter term is enough to refuse a preference, so this comes before the result is
  // looked at, even when the rest has the builder's shape.
  if (job.found_adapter != 0) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_ADAPTER_PREFERENCE, path);
  } else if (r == 0) {
    build_parse_requirements(job, expr.get(), 0, live);
  } else if (r == 4) {
    if (live) show_part(job, 0, free_row(0), value);
    // The setter does its own word count, so an adapter behind the term where display_requirements
    // stopped is still refused.
    cmdSetPreference(job, value);
  } else {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_PREFERENCES, path);
  }
}
