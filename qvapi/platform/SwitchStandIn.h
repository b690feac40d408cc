// SwitchStandIn: a switch table driver for clusters without switch hardware, standing for the
// platform's switch interface on a state directory of its own (SWITCH_STANDIN_DIR).
//
// Each held window is one file, "<dir>/<adapter>.<window>", holding the step id that loaded
// it. A load takes every window of the table, or none when one is held already (by any
// step); an unload frees the table's windows; a clean frees one window. A fault file,
// "<dir>/faults", makes chosen windows fail: one line per fault, "<operation> <adapter>
// <window>", the operation one of load, unload, clean or status ("*" as the window: every
// window of the adapter; status takes only "*"). Lines that do not parse are ignored. A failing call answers -1 with the
// reason in its error text and changes nothing.
//
// Adapter names are used in file names only when they are plain (letters, digits, "._-",
// not starting with "."); any other name is refused.
//
// Thread safety: thread-safe (one lock around each call; the files are its only state).
#ifndef QV_PLATFORM_SWITCHSTANDIN_H
#define QV_PLATFORM_SWITCHSTANDIN_H

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/machine/QvSwitchTable.h"

class SwitchStandIn : public SwitchTableDriver {
 public:
  explicit SwitchStandIn(const string& dir) : dir_(dir) {}
  int load(const string& adapter, const QvSwitchTable& table, string& error) override EXCLUDES(mu_);
  int clean(const string& adapter, int window, string& error) override EXCLUDES(mu_);
  int unload(const string& adapter, const QvSwitchTable& table, string& error) override EXCLUDES(mu_);
  // The windows that have a file; the fault "status <adapter> *" makes the call fail.
  int status(const string& adapter, const std::vector<int>& windows, std::vector<int>& held, string& error) override
      EXCLUDES(mu_);

  // The step holding the window ("" when free).
  string holder(const string& adapter, int window) EXCLUDES(mu_);
  const string& directory() const { return dir_; }

 private:
  bool faulty(const char* op, const string& adapter, int window) const;
  string windowPath(const string& adapter, int window) const;

  const string dir_;
  Mutex mu_;
};

#endif
