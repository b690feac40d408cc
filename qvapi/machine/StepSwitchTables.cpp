/*
 * Carries switch window bookings from the machines of a step to the adapters that must hold them.
 * Bookings are appended as text to each machine's Status; buildSwitchTable parses them, groups the
 * windows by protocol, numbers the tasks and stores the tables as text in the Step. Display and
 * traversal parse those texts again on each call, so a table has to be rebuilt after a booking
 * changes and before the next walk. The traversal pairs tables with adapters and leaves the work
 * to a functor, which gathers its verdict over the calls and should start fresh for each walk.
 */
#include "qvapi/machine/StepSwitchTables.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Step.h"

namespace {

// The blank-separated words of text; false when two blanks meet or the text starts or ends
// with one.
bool words(const string& text, std::vector<string>& out) {
  // Words found before a refusal stay in out, so the caller may use it only after true.
  const char* p = text.c_str();
  while (true) {
    const char* blank = strchr(p, ' ');
    const int n = blank != nullptr ? static_cast<int>(blank - p) : static_cast<int>(strlen(p));
    if (n == 0) return false;
    out.emplace_back(p, n);
    if (blank == nullptr) return true;
    p = blank + 1;
  }
}

// Accepts plain digits up to hi and leaves out untouched otherwise. The first character is checked
// by hand because strtoull also takes leading blanks and signs, and would turn "-1" into a huge
// positive value.
bool decimal(const string& w, unsigned long long hi, unsigned long long& out) {
  const char* p = w.c_str();
  if (*p < '0' || *p > '9') return false;
  // strtoull reports overflow through errno and does not clear it on success, so a stale value
  // would refuse a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(p, &end, 10);
  if (errno != 0 || *end != '\0' || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

// The blank after the task count is written even without windows, and parse needs it to recognise
// an empty list. Adapter and protocol must be non-empty and free of blanks, or the text will not
// split into six words again.
string QvWindowUsage::text() const {
  string s;
  s.sprintf("%s %s %llu %d %d ", adapter.c_str(), protocol.c_str(), static_cast<unsigned long long>(networkId),
            logicalId, tasks);
  for (size_t i = 0; i < windows.size(); i++) {
    if (i > 0) s += ",";
    s += string(windows[i]);
  }
  return s;
}

bool QvWindowUsage::parse(const string& text, QvWindowUsage& out) {
  std::vector<string> w;
  // The window list may be empty (the text then ends with the blank before it).
  string t = text;
  // A "-" stands in for the missing list, so "sn0 MPI 77 1 2 " still gives six words. Without the
  // final blank there are only five and the text is refused.
  if (t.length() > 0 && t.c_str()[t.length() - 1] == ' ') t += "-";
  if (!words(t, w) || w.size() != 6) return false;
  // Everything is read into a local first, so a failure halfway leaves out as it was.
  QvWindowUsage u;
  u.adapter = w[0];
  u.protocol = w[1];
  unsigned long long network = 0, lid = 0, tasks = 0;
  if (!decimal(w[2], ULLONG_MAX, network) || !decimal(w[3], INT_MAX, lid) || !decimal(w[4], INT_MAX, tasks))
    return false;
  u.networkId = network;
  u.logicalId = static_cast<int>(lid);
  u.tasks = static_cast<int>(tasks);
  if (!(w[5] == "-")) {
    const char* p = w[5].c_str();
    while (true) {
      const char* comma = strchr(p, ',');
      string one(p, comma != nullptr ? static_cast<int>(comma - p) : static_cast<int>(strlen(p)));
      unsigned long long id = 0;
      // An empty piece, as in "4,,5", fails in decimal. The size is tested before the push, so a
      // list of exactly kMaxWindowIds windows is still accepted.
      if (!decimal(one, INT_MAX, id) || static_cast<int>(u.windows.size()) >= QvAdapter::kMaxWindowIds) return false;
      u.windows.push_back(static_cast<int>(id));
      if (comma == nullptr) break;
      p = comma + 1;
    }
  }
  out = std::move(u);
  return true;
}

std::vector<QvWindowUsage> windowUsagesOf(const Status& st) {
  std::vector<QvWindowUsage> out;
  for (const string& t : st.windowUsages()) {
    QvWindowUsage u;
    if (QvWindowUsage::parse(t, u))
      out.push_back(std::move(u));
    else
      dprintfx(D_ALWAYS, "Window usage \"%s\" of machine %s is not readable; it is left out.\n", t.c_str(),
               st.machine().c_str());
  }
  return out;
}

// Works on the texts and not on parsed usages, so an entry that cannot be read survives the
// addition of another.
void addWindowUsage(Status& st, const QvWindowUsage& u) {
  std::vector<string> list = st.windowUsages();
  list.push_back(u.text());
  st.setWindowUsages(list);
}

int switchTasksPerMachine(const Step& step) {
  int perMachine = 1;
  for (Node* n : step.nodes)
    if (n != nullptr && n->initiatorCount > perMachine) perMachine = n->initiatorCount;
  return perMachine;
}

int buildSwitchTable(Step& step) {
  std::vector<QvSwitchTable> tables;
  const int perMachine = switchTasksPerMachine(step);
  int machine = 0;
  for (Status* st : step.machineStatusList) {
    if (st == nullptr) continue;
    // The number moves on for each machine, even one without usages, which keeps later machines
    // aligned: with two tasks per machine the third starts at task 4. Null entries are skipped
    // beforehand and take no number.
    const int firstTask = machine++ * perMachine;
    for (const QvWindowUsage& u : windowUsagesOf(*st)) {
      // Skipped before the table lookup, so a usage without windows never creates an empty table.
      if (u.windows.empty()) continue;
      const int protocol = QvSwitchTable::protocolOf(u.protocol.c_str());
      if (protocol < 0) {
        dprintfx(D_ALWAYS, "Step %s: adapter %s on %s serves protocol %s, which has no switch table; left out.\n",
                 step.id().c_str(), u.adapter.c_str(), st->machine().c_str(), u.protocol.c_str());
        continue;
      }
      auto it =
          std::find_if(tables.begin(), tables.end(), [&](const QvSwitchTable& t) { return t.protocol == protocol; });
      if (it == tables.end()) {
        tables.emplace_back();
        // Taken anew because emplace_back may move the tables and invalidate the old iterator.
        it = tables.end() - 1;
        it->stepId = step.id();
        it->protocol = protocol;
      }
      const int tasks = u.tasks > 0 ? u.tasks : perMachine;
      // Five windows for two tasks give two each: indexes 0 and 1 go to the first task, 2 and 3 to
      // the second, and the min below gives the leftover fifth to the second too. With fewer
      // windows than tasks each gets one until they run out.
      const int perTask = static_cast<int>(u.windows.size()) >= tasks ? static_cast<int>(u.windows.size()) / tasks : 1;
      for (size_t i = 0; i < u.windows.size(); i++) {
        QvSwitchTable::Entry e;
        e.task = firstTask + std::min(static_cast<int>(i) / perTask, tasks - 1);
        e.window = u.windows[i];
        e.networkId = u.networkId;
        e.logicalId = u.logicalId;
        it->entries.push_back(e);
      }
    }
  }
  std::vector<string> texts;
  for (const QvSwitchTable& t : tables) texts.push_back(t.text());
  // Stored even when no table was built, which clears those of an earlier build.
  step.setSwitchTableTexts(texts);
  return static_cast<int>(tables.size());
}

std::vector<QvSwitchTable> switchTablesOf(const Step& step) {
  std::vector<QvSwitchTable> out;
  for (const string& text : step.switchTableTexts()) {
    QvSwitchTable t;
    if (!QvSwitchTable::parse(text, t)) {
      dprintfx(D_ALWAYS, "Switch table \"%s\" of step %s is not readable; it is left out.\n", text.c_str(),
               step.id().c_str());
      continue;
    }
    t.stepId = step.id();
    out.push_back(std::move(t));
  }
  return out;
}

void displaySwitchTable(const Step& step) {
  for (const QvSwitchTable& t : switchTablesOf(step)) {
    dprintfx(D_SWITCH, "Switch table of step %s, protocol %s, %d entries:\n", t.stepId.c_str(),
             QvSwitchTable::protocolName(t.protocol), static_cast<int>(t.entries.size()));
    for (const QvSwitchTable::Entry& e : t.entries)
      dprintfx(D_SWITCH, "  task %d window %d network id %llu logical id %d\n", e.task, e.window,
               static_cast<unsigned long long>(e.networkId), e.logicalId);
  }
}

int traverseSwitchTables(Step& step, const std::vector<QvSwitchAdapter*>& adapters, StepSwitchTableFunctor& f) {
  for (const QvSwitchTable& t : switchTablesOf(step)) {
    const uint64_t key = t.entries.empty() ? 0 : t.entries.front().networkId;
    for (QvSwitchAdapter* a : adapters) {
      if (a == nullptr || a->networkId() != key || !t.hasLogicalId(a->logicalId())) continue;
      // A stop ends the whole walk, including the tables not yet reached.
      if (f(*a, step, t) == 0) return 0;
    }
  }
  return 1;
}

int LoadSWT::operator()(QvSwitchAdapter& adapter, Step&, const QvSwitchTable& table) {
  // protocols and loaded run in parallel: a protocol gets a 0 when first met, and one success on
  // any adapter turns it to 1 for good.
  size_t i = 0;
  while (i < protocols.size() && protocols[i] != table.protocol) i++;
  if (i == protocols.size()) {
    protocols.push_back(table.protocol);
    loaded.push_back(0);
  }
  lastResult = adapter.loadSwitchTable(table, error);
  if (lastResult == 0) {
    loaded[i] = 1;
    loads++;
    return 1;
  }
  lastFailure = lastResult;
  // The load failed: an adapter that requires every table stops the walk.
  stopKind = adapter.requiresAllTables() ? 1 : 2;
  return stopKind == 1 ? 0 : 1;
}

int LoadSWT::status() const {
  // stopKind starts at 1 and a success leaves it alone, so before any failure this returns 0.
  // After a required adapter failed it returns that failure, as the walk ended there.
  if (stopKind == 1) return lastResult;
  // A protocol loaded nowhere fails with the failed load's result (the last load may have
  // been another protocol's success).
  for (int l : loaded)
    if (l == 0) return lastFailure != 0 ? lastFailure : -1;
  return 0;
}

// Answers 1 even after a failure so the remaining pairs are still cleaned; a later success does
// not reset result.
int CleanSWT::operator()(QvSwitchAdapter& adapter, Step&, const QvSwitchTable& table) {
  const int rc = adapter.cleanSwitchTable(table, error);
  if (rc != 0) result = rc;
  return 1;
}

int UnloadSWT::operator()(QvSwitchAdapter& adapter, Step&, const QvSwitchTable& table) {
  const int rc = adapter.unloadSwitchTable(table, error);
  if (rc != 0) result = rc;
  return 1;
}
