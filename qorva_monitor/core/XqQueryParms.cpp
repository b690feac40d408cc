/*
 * Turns the selection code and its typed text into the request in QuParms. cmdParseQueryParms
 * picks a parser by code; the parser clears lists left by other selections, splits the text into
 * words and has library calls complete host names and job ids. Patterns are not sent: an owner or
 * group pattern asks for every job, and a machine pattern is resolved here against MachineList.
 * Step names are first replaced by numbers through xq_step_number_of, so the job list must have
 * installed its lookup by then. cmdShowQueryParms reads the same state back as text.
 */
#include "qorva_monitor/core/XqQueryParms.h"

#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqParams.h"
#include "qvapi/api/Calls.h"
#include "qvapi/api/Helpers.h"
#include "qvapi/api/qvapi.h"

XqQueryParms QuParms;
std::vector<string> QuParms_procstring;
string JobGroupCompareString;
int JobSelectionParameters = 0;
string JobUserSelectionString;
string JobHostSelectionString;
string JobGroupSelectionString;
string JobSelectionString;
std::vector<string> MachineList;
XqStepLookup xq_step_number_of = [](int, const char*) { return -1; };

namespace {

// Splits at blanks, tabs and newlines. Null or blank text gives an empty list, which the user,
// host and step parsers take as a refusal.
std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    // After trailing blanks the scan stops at the end with p equal to start; the test keeps an
    // empty word out of the list.
    if (p > start) out.emplace_back(start, static_cast<size_t>(p - start));
  }
  return out;
}

// A null-terminated array of pointers into strings (which must outlive it).
std::vector<char*> argv(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> machineNames() {
  std::vector<std::string> out;
  for (const string& m : MachineList) out.emplace_back(m.c_str());
  return out;
}

bool isPattern(const char* text) { return text != nullptr && text[0] == '('; }

// Codes 0-2: the users, or every job for an owner pattern.
int parseUsers(const char* text) {
  QuParms.users.clear();
  QuParms.flags &= ~XQ_QUERY_USERS;
  if (isPattern(text)) {
    // The owner pattern cannot be expressed as a user list, so the request widens to every job.
    QuParms.flags = XQ_QUERY_ALL;
    return 1;
  }
  std::vector<std::string> w = words(text);
  if (w.empty()) return 0;
  for (const std::string& s : w) QuParms.users.push_back(s.c_str());
  QuParms.flags = XQ_QUERY_USERS;
  return 1;
}

// Codes 3-5: the hosts; a pattern stands for the machines of the machine list it matches.
int parseHosts(const char* text) {
  QuParms.hosts.clear();
  QuParms.flags &= ~XQ_QUERY_HOSTS;
  std::string list = text != nullptr ? text : "";
  if (isPattern(text)) {
    list.clear();
    // For node1, node2 and gw.example.com the pattern (^node) builds "node1 node2 ", which then
    // takes the same path as typed names.
    for (const string& name : MachineList) {
      int rc = regmatch(name.c_str(), text);
      if (rc == 0) {
        list += name.c_str();
        list += ' ';
      } else if (rc != 1) {
        // A result other than 0 or 1 means the pattern did not compile. It would fail for each
        // further name too, so the scan stops after one report.
        xq_msg(XQ_MSG, &XQ_MSG_REGEX_MATCH_ERROR);
        break;
      }
    }
    if (list.empty()) {
      // No machine matches: the selection stands and asks for nothing.
      QuParms.flags = XQ_QUERY_HOSTS;
      return 1;
    }
  }
  std::vector<std::string> w = words(list.c_str());
  if (w.empty()) return 0;
  // The pointer arrays refer into w and machines, so both vectors must stay alive and unchanged
  // until get_hosts has returned.
  std::vector<std::string> machines = machineNames();
  std::vector<char*> wordv = argv(w), machinev = argv(machines);
  char** hosts = get_hosts(wordv.data(), machinev.data(), NameService);
  if (hosts == nullptr) return 0;
  // The result ends with a null pointer. Its names are stored in QuParms.hosts before free_strings
  // releases them.
  for (char** h = hosts; *h != nullptr; ++h) QuParms.hosts.push_back(*h);
  free_strings(hosts);
  QuParms.flags = XQ_QUERY_HOSTS;
  return 1;
}

// Code 6: job and step ids.
int parseSteps(const char* text) {
  // Dropped before the text is examined, so a refused id list still leaves no users or hosts
  // behind.
  QuParms.users.clear();
  QuParms.hosts.clear();
  string converted = convert_stepname(text);
  std::vector<std::string> w = words(converted.c_str());
  // An id whose step name is unknown converts to a lone blank, so a text made of such ids ends
  // here.
  if (w.empty()) return 0;
  std::vector<std::string> machines = machineNames();
  std::vector<char*> wordv = argv(w), machinev = argv(machines);
  PROC_ID* procs = get_procs(wordv.data(), machinev.data(), NameService);
  if (procs == nullptr) return 0;
  QuParms_procstring.clear();
  // An entry with job number 0 ends the array. For "node1.12.3 node2.14" the texts become
  // node1.12.3 and node2.14; the second id has a negative step, so no step is appended.
  for (PROC_ID* p = procs; p->job_number != 0; ++p) {
    XqProcId id;
    id.job_number = p->job_number;
    id.step_number = p->step_number;
    id.host = p->host != nullptr ? p->host : "";
    QuParms.procs.push_back(id);
    string text = id.host + "." + id.job_number;
    if (id.step_number >= 0) text = text + "." + id.step_number;
    QuParms_procstring.push_back(text);
  }
  free_procs(procs);
  QuParms.flags = XQ_QUERY_STEPS;
  return 1;
}

// Codes 10-12: every job, filtered by the group pattern.
void parseGroups(const char* text) {
  QuParms.users.clear();
  QuParms.hosts.clear();
  QuParms.flags = XQ_QUERY_ALL;
  if (isPattern(text)) {
    JobGroupCompareString = text;
    return;
  }
  // Each name is anchored at both ends, so "a b" becomes (^a$|^b$) and does not match a longer
  // name such as ab.
  std::string pattern = "(";
  bool first = true;
  for (const std::string& name : words(text)) {
    if (!first) pattern += "|";
    pattern += "^" + name + "$";
    first = false;
  }
  pattern += ")";
  JobGroupCompareString = pattern.c_str();
}

}  // namespace

void xq_clear_query_parms() {
  QuParms = XqQueryParms();
  QuParms_procstring.clear();
}

int cmdParseQueryParms(const char* text) {
  // Done for every code, so ids from an earlier selection 6 cannot leak into another request.
  QuParms.procs.clear();
  // The three codes of a group build the same request; whether jobs are running makes no
  // difference here. Codes 7 to 9 and unlisted values take the default and ignore the text.
  switch (JobSelectionParameters) {
    case 0:
    case 1:
    case 2: return parseUsers(text);
    case 3:
    case 4:
    case 5: return parseHosts(text);
    case 6: return parseSteps(text);
    case 10:
    case 11:
    case 12: parseGroups(text); return 1;
    default:
      QuParms.users.clear();
      QuParms.hosts.clear();
      QuParms.flags = XQ_QUERY_ALL;
      return 1;
  }
}

void cmdShowQueryParms() {
  static const XqMessage* const kByCode[] = {
      &XQ_MSG_SHOW_USER_RUNNING, &XQ_MSG_SHOW_USER_NOT_RUNNING, &XQ_MSG_SHOW_USER_ALL,
      &XQ_MSG_SHOW_HOST_RUNNING, &XQ_MSG_SHOW_HOST_NOT_RUNNING, &XQ_MSG_SHOW_HOST_ALL,
      &XQ_MSG_SHOW_JOBS,         &XQ_MSG_SHOW_RUNNING,          &XQ_MSG_SHOW_NOT_RUNNING,
      &XQ_MSG_SHOW_ALL,          &XQ_MSG_SHOW_GROUP_RUNNING,    &XQ_MSG_SHOW_GROUP_NOT_RUNNING,
      &XQ_MSG_SHOW_GROUP_ALL};
  const int code = JobSelectionParameters;
  // The bound must match the message table, which is indexed directly by the code.
  if (code < 0 || code > 12) return;
  const char* typed = "";
  if (code <= 2)
    typed = JobUserSelectionString.c_str();
  else if (code <= 5)
    typed = JobHostSelectionString.c_str();
  else if (code >= 10)
    typed = JobGroupSelectionString.c_str();
  xq_msg(XQ_MSG, kByCode[code], typed);
  if (code != 6) return;
  // With no parsed ids to list, the text as typed is shown instead.
  if (QuParms.procs.empty()) {
    xqorva_dprintf(XQ_TEXT_NOHDR, 0, "   %s\n", JobSelectionString.c_str());
    return;
  }
  for (const XqProcId& id : QuParms.procs) {
    if (id.step_number >= 0)
      xqorva_dprintf(XQ_TEXT_NOHDR, 0, "   %s.%d.%d\n", id.host.c_str(), id.job_number, id.step_number);
    else
      xqorva_dprintf(XQ_TEXT_NOHDR, 0, "   %s.%d\n", id.host.c_str(), id.job_number);
  }
}

string convert_stepname(const char* text) {
  std::string out;
  for (const std::string& word : words(text)) {
    // For node1.12.mystep the last part is mystep, cut is node1.12 and the job part is 12. For
    // 12.other there is no second dot, so cut itself is the job part.
    const size_t last = word.rfind('.');
    const std::string lastPart = last == std::string::npos ? word : word.substr(last + 1);
    // A last part that starts with a digit is taken as a number and the word is kept as it is.
    if (!lastPart.empty() && lastPart[0] >= '0' && lastPart[0] <= '9') {
      out += word;
    } else if (last != std::string::npos) {
      const std::string cut = word.substr(0, last);
      const size_t before = cut.rfind('.');
      const std::string jobPart = before == std::string::npos ? cut : cut.substr(before + 1);
      char* end = nullptr;
      long job = std::strtol(jobPart.c_str(), &end, 10);
      // The whole job part must be numeric; in node1.x.y.z it is y, so the word is dropped.
      if (!jobPart.empty() && end != nullptr && *end == '\0') {
        int step = xq_step_number_of(static_cast<int>(job), lastPart.c_str());
        if (step >= 0) out += cut + "." + std::to_string(step);
      }
    }
    // Added for dropped words as well, so they leave just a blank that words() skips later.
    out += ' ';
  }
  return out.c_str();
}

int regmatch(const char* text, const char* pattern) {
  regex_t re;
  int rc = regcomp(&re, pattern != nullptr ? pattern : "", REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    xq_msg(XQ_MSG, &XQ_MSG_REGEX_ERROR_NUMBER, static_cast<long>(rc));
    return rc;
  }
  // The search is not anchored: ^node1 also matches node10. Null text or a null pattern counts as
  // empty.
  int match = regexec(&re, text != nullptr ? text : "", 0, nullptr, 0);
  regfree(&re);
  return match == 0 ? 0 : 1;
}

int regcheck(const char* pattern) {
  regex_t re;
  int rc = regcomp(&re, pattern != nullptr ? pattern : "", REG_EXTENDED | REG_NOSUB);
  if (rc == 0) {
    // Freed just on success, because a failed regcomp leaves nothing to release.
    regfree(&re);
    return 0;
  }
  // Starts empty so the test below can tell whether regerror supplied a text; a longer text is cut
  // to fit.
  char why[256] = "";
  regerror(rc, &re, why, sizeof why);
  if (why[0] != '\0')
    xq_msg(XQ_MSG, &XQ_MSG_REGEX_ERROR_TEXT, why);
  else
    xq_msg(XQ_MSG, &XQ_MSG_REGEX_ERROR_NUMBER, static_cast<long>(rc));
  return rc;
}
