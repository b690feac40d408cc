// The job builder's requirement and preference expressions: the parts a step keeps attribute
// by attribute (req_arch ... req_other, prf_arch ... prf_other of BuilderProc), the setters of
// those parts, the joining of the parts into the requirements and preferences texts before a
// step is written (set_proc), and the taking apart of an expression read from a job command file
// back into the parts.
//
// Joining: each non-empty part gives one term, terms are joined by " && ". A list part (Arch,
// OpSys, Machine, Feature) gives one "(Attr == \"word\")" term per word, Machine with several
// words one set term "(Machine == {\"a\" \"b\"} )"; Pool gives unquoted "(Pool == n)" terms; the
// minimum parts "(Attr >= n)" terms; the version "(QV_Version >= \"v\")" in the requirements and
// "(QV_Version == \"v\")" in the preferences; the free text is enclosed in parentheses. The
// texts have no fixed size.
//
// Taking apart: an expression that has the builder's own shape (a conjunction of simple terms,
// each over a distinct one of the twelve known attributes with the operator the joining uses)
// fills the parts again; any other expression over known attributes stays whole as the free part;
// one naming an unknown attribute is refused. The expressions are parsed with the library's
// parser (scan_expression) and read through its element kinds and display texts.
//
// Thread safety: owned by the front end's event thread, as the BuilderJob it changes.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDEREXPR_H
#define QV_MONITOR_BUILDER_CORE_BUILDEREXPR_H

#include "lib/string.h"
#include "qorva_monitor/builder/core/BuilderProc.h"

struct EXPR;

// ---- part setters (the current step; each stores whatever it gets, an empty text included) ---

void cmdSetReqArchitecture(BuilderJob& job, const char* value);
void cmdSetReqOpSys(BuilderJob& job, const char* value);
void cmdSetReqDisk(BuilderJob& job, const char* value);
void cmdSetReqMemory(BuilderJob& job, const char* value);
void cmdSetReqLargeMemory(BuilderJob& job, const char* value);
void cmdSetReqTotalMemory(BuilderJob& job, const char* value);
void cmdSetReqMachine(BuilderJob& job, const char* value);
void cmdSetReqFeature(BuilderJob& job, const char* value);
void cmdSetReqPool(BuilderJob& job, const char* value);
void cmdSetReqQV_Version(BuilderJob& job, const char* value);
void cmdSetReqConnectivity(BuilderJob& job, const char* value);
void cmdSetPrfArchitecture(BuilderJob& job, const char* value);
void cmdSetPrfOpSys(BuilderJob& job, const char* value);
void cmdSetPrfDisk(BuilderJob& job, const char* value);
void cmdSetPrfMemory(BuilderJob& job, const char* value);
void cmdSetPrfLargeMemory(BuilderJob& job, const char* value);
void cmdSetPrfTotalMemory(BuilderJob& job, const char* value);
void cmdSetPrfMachine(BuilderJob& job, const char* value);
void cmdSetPrfFeature(BuilderJob& job, const char* value);
void cmdSetPrfPool(BuilderJob& job, const char* value);
void cmdSetPrfQV_Version(BuilderJob& job, const char* value);
void cmdSetPrfConnectivity(BuilderJob& job, const char* value);
void cmdSetPrfAdapter(BuilderJob& job, const char* value);
// A non-empty adapter while the step has a network chosen (mpi_net or zcom_net) is refused:
// the form's adapter requirement field is emptied and made insensitive and an error dialog in
// the Network window says so; the part is unchanged.
void cmdSetReqAdapter(BuilderJob& job, const char* value);
// The free requirement. The words "adapter" (any case) are counted into found_adapter; more
// than one prints 2539-136, one while a network is chosen in the form (is_net_set) shows the
// 2539-154 error dialog in the Requirements window; in both cases req_other becomes none.
void cmdSetRequirement(BuilderJob& job, const char* value);
// The free preference. A word "adapter" raises the Preferences dialog, shows 2539-130 in the
// builder window and leaves prf_other none.
void cmdSetPreference(BuilderJob& job, const char* value);

// ---- joining -------------------------------------------------------------------------------

// Prepares the current step for writing: version 10, submit_time now, the requirements and
// preferences texts joined from the parts (none when no part gives a term), submit_host this
// machine's official name. 1; 0 (with "Cannot find your userid in /etc/passwd." printed and
// the texts left as they were) when the process's user has no password entry.
int set_proc(BuilderJob& job);
// The requirements (sense 1) or preferences (sense 0) text of a step's parts; "" when none.
string build_requirements_text(const BuilderProc& proc, int sense);

// One term from a blank-separated list (see above); "" for a list without words.
string cmdStringToSet(const char* list, const char* attribute);
// The same without quotes and without the set form: "(Attr == w)" per word.
string cmdStringToReqPref(const char* list, const char* attribute);

// ---- taking apart --------------------------------------------------------------------------

// Whether the expression has the builder's own shape: 0 yes, 4 a shape of its own over known
// attributes (an attribute twice, another operator, another kind of term), 16 an attribute the
// builder does not know. Sets job.found_adapter to the Adapter terms seen.
int display_requirements(BuilderJob& job, const EXPR* expr);
// Fills the requirement (sense 1) or preference (sense 0) parts from an expression of the
// builder's shape; with live each part set is also shown in its form field. An Adapter term of
// the requirements becomes a network choice (build_adapter_to_network); one of the preferences
// shows the 2539-130 error dialog.
void build_parse_requirements(BuilderJob& job, const EXPR* expr, int sense, int live);
// A set literal's display text as a word list: braces and quotes become blanks, the words are
// separated by single blanks and each is followed by one ("{ \"a\" \"b\" }" gives "a b ").
string build_strip_set(const char* text);

// The reader's requirements and preferences statements (value as in the file, path names the
// file in messages): parsed and taken apart, kept whole as the free part, or refused with
// 2539-135, 2539-136 or XEMSG153 (for the preferences 2539-137 or 2539-138).
void build_restore_requirements(BuilderJob& job, const char* value, const char* path, int live);
void build_restore_preferences(BuilderJob& job, const char* value, const char* path, int live);

#endif
