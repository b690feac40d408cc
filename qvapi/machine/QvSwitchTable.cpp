#include "qvapi/machine/QvSwitchTable.h"

#include <strings.h>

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

SwitchTableDriver* SwitchTableDriver::current() { return installed != nullptr ? installed : &noSwitch; }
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
