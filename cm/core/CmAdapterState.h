// The switch adapters of a machine as they stood before a startd update, so the update can
// tell whether the adapters' windows changed under it.
//
// Thread safety: needs external locking (the machine lock of the machine it was taken on,
// held from take() to firstChange()).
#ifndef QV_CM_CMADAPTERSTATE_H
#define QV_CM_CMADAPTERSTATE_H

#include <vector>

class cmMachine;
class QvSwitchAdapter;

class AdapterSnapshot {
 public:
  // Records every switch adapter of machine, in list order, with its window count and its
  // window connectivity (each adapter referenced until the snapshot goes).
  explicit AdapterSnapshot(cmMachine* machine);
  ~AdapterSnapshot();
  AdapterSnapshot(const AdapterSnapshot&) = delete;
  AdapterSnapshot& operator=(const AdapterSnapshot&) = delete;

  // Compares the recorded adapters still in the machine's list with what they report now.
  // Logs the first difference only (window count before connectivity) and answers true for
  // it; false when nothing changed. Adapters gone from the list are passed over.
  bool firstChange() const;
  int size() const { return static_cast<int>(states_.size()); }

 private:
  struct AdapterState {
    QvSwitchAdapter* adapter;
    int windows;
    float connectivity;
    bool changed(cmMachine* machine) const;
  };
  cmMachine* machine_;
  std::vector<AdapterState> states_;
};

#endif
