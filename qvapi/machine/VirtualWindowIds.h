// VirtualWindowIds: which window ids of an adapter are taken in each of the backfill
// scheduler's virtual spaces, beside the adapter's window counts (QvAdapter's Counters).
//
// It keeps, per id, how many real bookings hold it and, per space, the change that takes
// effect there, as ResourceAmount keeps a count's real amount and changes: an id is taken at
// space k when its real holders plus its changes at spaces 0..k are above 0. Each operation below is the id form of the count
// operation it names, so whenever the adapter's window count changes by q over some spaces,
// the q ids concerned change over the same spaces, and a reset from a space drops the ids'
// changes from there exactly as it drops the counts'.
//
// Windows counted without ids (what a step not yet booked would take) take ids here: the
// lowest good ids free over the spaces the claim reaches. Releasing such windows at a space
// gives back the last ids picked at that space, so a planned claim undone leaves no trace.
// When fewer good ids are free than a claim counts, it takes the free ones only (the count
// goes over what the adapter has; the ids cannot).
//
// Thread safety: needs external locking (the owning adapter's: its machine's lock).
#ifndef QV_MACHINE_VIRTUALWINDOWIDS_H
#define QV_MACHINE_VIRTUALWINDOWIDS_H

#include <map>
#include <vector>

class VirtualWindowIds {
 public:
  // The ids come free over the current virtual space to the last interfering one
  // (ResourceAmount::releaseVirtual of a use count).
  void releaseVirtual(const std::vector<int>& ids);
  // The ids are taken over those spaces (claimVirtual).
  void claimVirtual(const std::vector<int>& ids);
  // The ids were taken for real (one holder more each): in a cycle they count up to the last
  // interfering space, not after it (claimReal).
  void claimReal(const std::vector<int>& ids);
  // The ids were given back for real (one holder less each; an id not held is passed over):
  // in a cycle they stay taken after the last interfering space (decreaseReal).
  void releaseReal(const std::vector<int>& ids);
  // Takes n ids for windows counted without ids: the lowest ids of good (in order) not
  // taken at any space from the current to the last interfering one. Returns how many it
  // took.
  int claimUnnamed(int n, const std::vector<int>& good);
  // Gives back up to n of the ids claimUnnamed took at the current space, the last taken
  // first. Returns how many it gave back.
  int releaseUnnamed(int n);
  // Drops every change at space and after it (a space reset), with the ids picked there.
  void resetFrom(int space);
  // The ids taken at space, in order; the ids taken for real for a space below 0.
  std::vector<int> at(int space) const;
  // Whether no space changes any id (every space then reads as real).
  bool unchanged() const;

 private:
  // q at space k for the id (k below 0: none), and -q after the last interfering space when
  // that space exists: ResourceAmount::spread for one id.
  void spread(int k, int id, int q);
  void add(int k, int id, int q);
  int valueAt(int space, int id) const;

  std::map<int, int> real_;                  // id -> real holders (no zero entries)
  std::vector<std::map<int, int>> changes_;  // per space: id -> change (no zero entries)
  struct Pick {
    int space;
    int id;
  };
  std::vector<Pick> picks_;  // claimUnnamed's ids, in the order taken
};

#endif
