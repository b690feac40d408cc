/*
 * Turns CPU list texts and node directories into sorted CPU numbers, and resource-set settings
 * into small numbers. readNumaNodes walks a directory and passes each node's list through
 * parseCpuList, which also reads the set files of RSet.cpp, so a change in what it accepts affects
 * both. The remaining functions don't touch nodes; they compare text or look up configuration.
 */
#include "qvapi/platform/Numa.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "qvapi/config/QvConfig.h"
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/McmManager.h"

namespace {

// A decimal number of at most 6 digits, all of text [p, end).
bool number(const std::string& t, int& out) {
  // The six-digit limit keeps atoi within int, and refusing empty text makes "3-" and "-3" fail in
  // the range parser.
  if (t.empty() || t.size() > 6) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  out = std::atoi(t.c_str());
  return true;
}

}  // namespace

bool parseCpuList(const string& text, std::vector<int>& cpus) {
  std::string t(text.c_str());
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
  // The set sorts and removes repeats: "2,0-2" gives 0, 1, 2.
  std::set<int> got;
  if (!t.empty()) {
    std::stringstream in(t);
    std::string part;
    while (std::getline(in, part, ',')) {
      const size_t dash = part.find('-');
      int lo = 0, hi = 0;
      if (dash == std::string::npos) {
        if (!number(part, lo)) return false;
        hi = lo;
      } else if (!number(part.substr(0, dash), lo) || !number(part.substr(dash + 1), hi) || hi < lo) {
        return false;
      }
      // Checking hi alone is enough because lo is never above it, and doing so before the loop
      // bounds the work for a huge range.
      if (hi >= CpuManager::kMaxCpus) return false;
      for (int c = lo; c <= hi; ++c) got.insert(c);
    }
  }
  // Assigned only once the whole text has parsed, so on false the caller's vector is left as it
  // was.
  cpus.assign(got.begin(), got.end());
  return true;
}

std::vector<NumaNode> readNumaNodes(const string& dir) {
  std::vector<NumaNode> nodes;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    dprintfx(D_FULLDEBUG, "%s: the NUMA node directory %s cannot be read\n", __PRETTY_FUNCTION__, dir.c_str());
    return nodes;
  }
  while (struct dirent* e = readdir(d)) {
    const std::string name(e->d_name);
    int id = 0;
    // The prefix test comes first because substr(4) needs a name of at least four characters; a
    // bare "node" then fails in number.
    if (name.compare(0, 4, "node") != 0 || !number(name.substr(4), id) || id > McmManager::kMaxMcmId) continue;
    std::ifstream f(std::string(dir.c_str()) + "/" + name + "/cpulist");
    std::string text;
    if (!f || !std::getline(f, text)) continue;
    NumaNode n;
    n.id = id;
    if (!parseCpuList(string(text.c_str()), n.cpus)) {
      dprintfx(D_ALWAYS, "%s: the CPU list \"%s\" of NUMA node %d is not understood; the node is left out\n",
               __PRETTY_FUNCTION__, text.c_str(), id);
      continue;
    }
    if (!n.cpus.empty()) nodes.push_back(n);
  }
  closedir(d);
  // readdir gives no useful order, and the ids are compared as numbers, so node 2 comes before
  // node 10.
  std::sort(nodes.begin(), nodes.end(), [](const NumaNode& a, const NumaNode& b) { return a.id < b.id; });
  return nodes;
}

int rsetSupportOf(const string& setting) {
  // The position in this array is the number returned, so the order matters, and the loop bound
  // and the fallback 3 must change with its length.
  static const char* const names[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED"};
  for (int i = 0; i < 3; ++i)
    if (strcasecmp(setting.c_str(), names[i]) == 0) return i;
  return 3;
}

string configuredRSetSupport(const string& machine) {
  string value = param("RSET_SUPPORT");
  QvConfigRef stanza(QvConfig::get_stanza(machine.c_str(), STANZA_MACHINE), "configuredRSetSupport");
  // A built-in stanza value is passed over so that it doesn't hide what param returned.
  if (stanza && stanza->origin("RSET_SUPPORT") != QvConfig::BUILT_IN) value = stanza->value("RSET_SUPPORT");
  return value;
}

int rsetRequestOf(const string& rset) {
  // Tested first, because an empty text would otherwise fall through to 2, the answer for a named
  // set.
  if (rset.length() == 0) return 3;
  if (strcasecmp(rset.c_str(), "rset_mcm_affinity") == 0) return 0;
  if (strcasecmp(rset.c_str(), "rset_consumable_cpus") == 0) return 1;
  return 2;
}
