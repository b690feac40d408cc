// The fake Gridframe bridge's database: the machine and partitions of the simulated control
// system, built from two files and kept in step with them.
//
// The description (QV_FAKE_GF_DB) is what the administrator or a test writes: the machine and
// what the control system made outside Qorvane. The state file (QV_FAKE_GF_STATE, default the
// description's name plus ".state") is everything the bridge itself wrote: its partitions, the
// state and users of description partitions it changed, the description partitions it
// removed, and the number of the next "GFP<n>". Both use one syntax (FakeGfBridge.cc's header
// lists it); the database is the description with the state laid over it. Every call that
// reads the database brings it up to date first: the description is read again when its
// modification time, size or inode changes, the state file when its contents change (another
// process may have written it).
//
// A write runs under an exclusive lock on the state file's directory (flock; it serializes
// the processes that share the file), on the database as the files have it at that moment,
// and replaces the state file by writing a private temporary file in the same directory and
// renaming it over the name, so a reader or a crash sees the old state or the new, never a
// part. Temporary files a crashed writer left are ignored by readers and deleted by the next
// writer.
//
// Thread safety: not thread-safe; the bridge calls it under its one lock.
#ifndef QV_PLATFORM_FAKE_GFBRIDGE_FAKEGFSTORE_H
#define QV_PLATFORM_FAKE_GFBRIDGE_FAKEGFSTORE_H

#include <sys/types.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace fakegf {

struct NodeCard {
  std::string id;
  int quarter = 0;
  int state = 0;
  int ioNodes = 1;
};
struct BP {
  std::string id;
  std::array<int, 3> loc{};
  int state = 0;
  int sdf = 0;
  int sdb = -1;  // -1: derived from the partitions
  std::vector<NodeCard> cards;
};
struct Switch {
  std::string id, bp;
  int dim = 0;
  int state = 0;
};
struct End {
  std::string comp;
  int port = 0;
};
struct Wire {
  std::string id;
  int state = 0;
  End from, to;
};
// A connection through a switch: from the port a wire enters by to the port one leaves by.
struct Conn {
  int to = 0, from = 0;
};
struct SwitchSetting {
  std::string id;
  std::vector<Conn> conns;
};
struct Partition {
  std::string id, owner, description;
  int state = 0;          // the state last set; what a caller reads is shownState()
  long long changed = 0;  // when the bridge last set `state` (seconds), for the timing
  int connection = 0;
  int mode = 0;
  int small = 0;
  std::string images[4];
  std::vector<std::string> bps, nodecards, users;
  std::vector<SwitchSetting> switches;
  bool described = false;  // from the description, not made by the bridge
  bool touched = false;    // a description partition whose state or users the bridge changed
};
struct Job {
  int number = 0;
  std::string name, partition;
  int state = 0;
};

struct Db {
  std::array<int, 3> msize{}, bpsize{8, 8, 8};
  std::vector<BP> bps;
  std::vector<Switch> switches;
  std::vector<Wire> wires;
  std::vector<Partition> parts;
  std::vector<Job> jobs;
  std::vector<std::string> removed;  // description partitions the bridge removed
  int nextPartition = 1;
  int bootSeconds = 0;  // a booted partition reads CONFIG this long, then READY
  int freeSeconds = 0;  // a freed one reads DEALLOC this long, then FREE
};

// The text Qorvane writes into the partitions it makes; "description qv" in the files.
extern const char kQorvaneDescription[];

BP* findBP(Db& m, const std::string& id);
const BP* findBP(const Db& m, const std::string& id);
NodeCard* findCard(BP* bp, const std::string& id);
Partition* findPart(Db& m, const std::string& id);
bool hasSwitch(const Db& m, const std::string& id);

// The state a caller reads at `now`: CONFIG (1) for the boot time after a boot, DEALLOC (4)
// for the free time after a free, else the state last set.
int shownState(const Db& m, const Partition& p, long long now);

// Parses a description; "" or "<path>, line <n>: <reason>" for the first bad line.
std::string parseDescription(const std::string& path, const std::string& text, Db& out);
// Lays a state file's text over a parsed description; "" or "<path>, line <n>: <reason>".
std::string applyState(const std::string& path, const std::string& text, Db& db);
// The state file's text for db: what the bridge wrote, in the files' syntax.
std::string stateText(const Db& db);

// The seconds the timing is measured in: the clock fake_gf_set_clock installed, else the
// system's wall clock.
long long now();
void setClock(long long (*clock)());

class Store {
 public:
  // Brings the database up to date with the files. False when the description is not set,
  // cannot be read or is bad, or the state file cannot be read or is bad; error() then says
  // why, and the reason has gone to `say` once (each new reason is said once).
  bool refresh();
  // Applies change to the current database and writes the state file, under the
  // cross-process lock. "" on success; else the reason: the refresh's, change's own (a
  // refusal) or the write's. Nothing changes unless the state file was replaced.
  std::string write(const std::function<std::string(Db&)>& change);
  // Forgets everything read; the next refresh reads both files afresh.
  void reset();

  Db& db() { return db_; }
  const std::string& error() const { return error_; }

  // The reasons and notes for the bridge's message stream.
  std::function<void(const std::string&)> say;
  // Test hook: when set, a write kills its own process (SIGKILL) after the temporary file is
  // complete and before it is renamed over the state file.
  bool TEST_crashBeforeRename = false;

 private:
  struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtimeNs = -1;
    bool operator==(const FileKey& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
  };
  bool refresh(bool locked);  // locked: this process holds the directory lock
  bool fail(const std::string& why);
  bool rebuild(const std::string& descText, const std::string& state);
  std::string replaceStateFile(const std::string& text);

  bool loaded_ = false;
  std::string descPath_, statePath_;
  FileKey descKey_;
  std::string stateText_;   // the state file's contents the database was built from
  std::string goodState_;   // the last state text a database was built from or written
  bool haveState_ = false;  // the state file existed (or was written) when last read
  Db db_;
  std::string error_, said_;
};

}  // namespace fakegf

#endif
