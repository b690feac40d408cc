/*
 * Passes a step's switch table to the installed driver and turns tables into text and back.
 * Loading, cleaning and unloading go through SwitchTableDriver::current(), which falls back to a
 * refusing driver, so callers get -1 and a message rather than a null pointer. text() and parse()
 * share one format, so a change to either needs its match in the other. The driver pointer is a
 * plain global without a lock.
 */
#include "qvapi/machine/QvSwitchTable.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <climits>

namespace {

// A build without switch hardware: every call is refused and says why.
class NoSwitchDriver : public SwitchTableDriver {
 public:
  int load(const string& adapter, const QvSwitchTable&, string& error) override { return refuse(adapter, error); }
  int clean(const string& adapter, int, string& error) override { return refuse(adapter, error); }
  int unload(const string& adapter, const QvSwitchTable&, string& error) override { return refuse(adapter, error); }

 private:
  static int refuse(const string& adapter, string& error) {
    error = "no switch is available for adapter ";
    error += adapter;
    return -1;
  }
};

NoSwitchDriver noSwitch;
SwitchTableDriver* installed = nullptr;

}  // namespace

int SwitchTableDriver::status(const string& adapter, const std::vector<int>&, std::vector<int>&, string& error) {
  error = "no switch is available for adapter ";
  error += adapter;
  return -1;
}

SwitchTableDriver* SwitchTableDriver::current() { return installed != nullptr ? installed : &noSwitch; }
// Installing null brings the refusing driver back.
void SwitchTableDriver::install(SwitchTableDriver* d) { installed = d; }

int QvSwitchTable::protocolOf(const char* text) {
  if (text == nullptr) return -1;
  if (strcasecmp(text, "MPI") == 0) return MPI;
  if (strcasecmp(text, "ZCOM") == 0) return ZCOM;
  if (strcasecmp(text, "MPI_ZCOM") == 0) return MPI_ZCOM;
  return -1;
}

const char* QvSwitchTable::protocolName(int p) {
  switch (p) {
    case MPI: return "MPI";
    case ZCOM: return "ZCOM";
    case MPI_ZCOM: return "MPI_ZCOM";
    default: return "UNKNOWN";
  }
}

int QvSwitchTable::LoadSWT(const string& adapter, string& error) const {
  // Checked before the driver is asked, so the error names the step instead of the adapter.
  if (entries.empty()) {
    error = "switch table of step ";
    error += stepId;
    error += " has no entries";
    return -1;
  }
  return SwitchTableDriver::current()->load(adapter, *this, error);
}

int QvSwitchTable::CleanSWT(const string& adapter, string& error) const {
  int rc = 0;
  for (const Entry& e : entries) {
    string why;
    // The clean call stands first in the condition so that it still runs after a failure. With
    // windows 3, 4 and 5 where 4 and 5 fail, all three are tried and the error is that of 4.
    if (SwitchTableDriver::current()->clean(adapter, e.window, why) < 0 && rc == 0) {
      error = why;
      rc = -1;
    }
  }
  return rc;
}

int QvSwitchTable::UnloadSWT(const string& adapter, string& error) const {
  return SwitchTableDriver::current()->unload(adapter, *this, error);
}

// Both ids must match. The result may have no entries, and LoadSWT refuses such a table.
QvSwitchTable QvSwitchTable::partFor(uint64_t networkId, int logicalId) const {
  QvSwitchTable t;
  t.stepId = stepId;
  t.protocol = protocol;
  for (const Entry& e : entries)
    if (e.networkId == networkId && e.logicalId == logicalId) t.entries.push_back(e);
  return t;
}

bool QvSwitchTable::hasLogicalId(int logicalId) const {
  for (const Entry& e : entries)
    if (e.logicalId == logicalId) return true;
  return false;
}

string QvSwitchTable::text() const {
  string s = protocolName(protocol);
  for (const Entry& e : entries) {
    string one;
    // Task 0, window 5, network 7 and logical id 2 under MPI give "MPI 0:5:7:2". The step id is
    // not written.
    one.sprintf(" %d:%d:%llu:%d", e.task, e.window, static_cast<unsigned long long>(e.networkId), e.logicalId);
    s += one;
  }
  return s;
}

namespace {

// A decimal number at p, at most hi, followed by stop (the text's end for '\0'); p moves
// past the stop. False when there is none, it is too large or another character follows.
bool number(const char*& p, char stop, unsigned long long hi, unsigned long long& out) {
  // strtoull would accept leading blanks and a sign and would wrap "-1" to a huge value, so the
  // first character must be a digit.
  if (*p < '0' || *p > '9') return false;
  // ULLONG_MAX is a valid network id, so only errno tells it from an overflow, and strtoull does
  // not clear errno itself.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(p, &end, 10);
  if (errno != 0 || v > hi || *end != stop) return false;
  out = v;
  p = stop != '\0' ? end + 1 : end;
  return true;
}

}  // namespace

bool QvSwitchTable::parse(const string& text, QvSwitchTable& out) {
  const char* p = text.c_str();
  const char* blank = strchr(p, ' ');
  string name(p, blank != nullptr ? static_cast<int>(blank - p) : static_cast<int>(strlen(p)));
  QvSwitchTable t;
  t.protocol = protocolOf(name.c_str());
  if (t.protocol < 0) return false;
  p = blank;
  while (p != nullptr && *p == ' ') {
    // Exactly one blank separates entries: a doubled or trailing one leaves no digit here and the
    // text is refused. "MPI" alone is a table without entries.
    p++;
    Entry e;
    unsigned long long task = 0, window = 0, network = 0, lid = 0;
    if (!number(p, ':', INT_MAX, task) || !number(p, ':', INT_MAX, window) || !number(p, ':', ULLONG_MAX, network))
      return false;
    const char* next = strchr(p, ' ');
    // The last field ends at a blank or at the text's end; cutting it out lets number() expect
    // '\0' in both cases.
    string last(p, next != nullptr ? static_cast<int>(next - p) : static_cast<int>(strlen(p)));
    const char* q = last.c_str();
    if (!number(q, '\0', INT_MAX, lid)) return false;
    e.task = static_cast<int>(task);
    e.window = static_cast<int>(window);
    e.networkId = network;
    e.logicalId = static_cast<int>(lid);
    t.entries.push_back(e);
    p = next;
  }
  // Written only once the whole text has parsed; out keeps its own stepId.
  out.protocol = t.protocol;
  out.entries = std::move(t.entries);
  return true;
}
