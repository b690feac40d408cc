// SpoolStage: where an arriving job's files are written before they take their names in the
// spool directory.
//
// Making a file takes its directory's lock for the whole create, inode allocation included,
// and with every arrival making its files in the one spool directory, concurrent arrivals
// queue there. So an arrival writes each file under its final base name in one of the
// shard directories below <spool>/arriving (shard = queue key modulo kShards, so arrivals
// of neighbouring keys make their files side by side), and renames it to its final name in
// the spool directory once the file arrived whole. A rename takes the spool directory's
// lock only for the moment it adds the name. Every reader of the spool (the starter's
// fetch, the recovery, the clean-up of a job's files) sees the final names only, exactly as
// before.
//
// Crash: a file still under arriving/ was never renamed, so no stored job relies on it;
// prepare() removes every such file at the next start, before the queue is read.
//
// Without the shard directories (prepare() failed or was never called) path() gives the
// final name itself, and the arrival writes there as it always did.
//
// Thread safety: prepare() runs at start-up before any arrival; path() and place() are
// thread-safe afterwards.
#ifndef QV_SCHEDD_SPOOLSTAGE_H
#define QV_SCHEDD_SPOOLSTAGE_H

#include <atomic>

#include "lib/string.h"

class SpoolStage {
 public:
  static constexpr int kShards = 16;

  SpoolStage() = default;
  SpoolStage(const SpoolStage&) = delete;
  SpoolStage& operator=(const SpoolStage&) = delete;

  // Makes <spool>/arriving and its shards (mode 0700) where missing and removes whatever
  // files a crash left in them (logged). 0, or -1 with *why set: then path() gives final
  // names and arrivals write in place.
  int prepare(const string& spool, string* why);

  // Where the file whose final name is finalPath (a name in the spool directory) is written
  // by the arrival of queue key key: a name in that key's shard, or finalPath itself when
  // there are no shards or finalPath is not in the spool they were prepared for.
  string path(const string& finalPath, int key) const;

  // Gives the file written at staged (from path()) its final name. 0, or -1 with *why set
  // and the staged file removed. Nothing to do when staged is the final name.
  static int place(const string& staged, const string& finalPath, string* why);

  // The directory below spool that holds the shards.
  static string root(const string& spool);

  // For testing: from now on path() gives final names, as without shards.
  void TEST_disable() { ready_.store(false); }

 private:
  // Set by prepare() before ready_ turns true, read-only afterwards.
  string spool_;
  string root_;
  std::atomic<bool> ready_{false};
};

#endif
