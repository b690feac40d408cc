/*
 * Merges the CPU usage that schedds report per user and group into one table, decays it over time
 * and turns it into used shares. A report enters through receiveNewData, which hands each record
 * to updateOneRecord; that either creates an entry or lets the entry swap the schedd's earlier
 * contribution for the new one. Each entry keeps the last record from each schedd, so a repeated
 * report replaces usage instead of adding to it. Queries refresh an entry before reading it, using
 * the shared cpu_per_share that calculateCpuPerShare sets. Where both locks are taken, the table's
 * comes before the entry's. The usage can also be saved to a file and read back as a plain table.
 */
#include "cm/core/CmFairShare.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cm/core/CmMachine.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/FairShare.h"

// Atomic, so calculate_used_shares can read the rate without a lock. The initial 0 means no rate
// yet, and entries then keep the used shares they have.
std::atomic<double> cmFairShare::cpu_per_share{0.0};
std::atomic<int> cmFairShare::number_of_processors{0};

// Divides the CPU seconds the cluster offers by the configured total of shares. With an interval
// of 100, 4 processors and 1000 shares, the total is 100 * 4 * 1200 = 480000 and one share is
// worth 480 seconds. With no processors the rate becomes 0, which calculate_used_shares does not
// divide by.
void cmFairShare::calculateCpuPerShare(const char* caller) {
  double old = cpu_per_share.load();
  double now;
  double total;
  int shares = FairShare::fair_share_total_shares.load();
  if (shares != 0) {
    // An integer product, as the interval and the processor count are whole numbers; widened
    // so a large cluster does not wrap.
    long long product =
        static_cast<long long>(FairShare::fair_share_interval.load()) * number_of_processors.load() * 1200LL;
    total = static_cast<double>(product);
    now = total / shares;
  } else {
    // With no shares configured there is nothing to divide by. The largest double makes any
    // ordinary usage come out as 0 used shares.
    now = DBL_MAX;
    total = 0;
  }
  cpu_per_share.store(now);
  if (now != old)
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; "
             "total_effective_cpu = %.9g seconds.\n",
             caller, old, now, total);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", caller,
           number_of_processors.load(), now);
}

// ---- entries -----------------------------------------------------------------------------

namespace {

// Formats a time in the local zone for the log. The buffer starts empty, so a time localtime_r
// cannot convert gives an empty text.
string stampText(int64_t t) {
  char buf[64] = "";
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  if (localtime_r(&tt, &tmv) != nullptr) strftime(buf, sizeof buf, "%c", &tmv);
  return string(buf);
}

// Logs a plain usage record. The stamp is narrowed to int to match the %d in the format.
void logRecord(const char* caller, const string& label, const FairShareData* d) {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s)\n", caller, label.c_str(), d->cpu(),
           static_cast<int>(d->timeStamp()), stampText(d->timeStamp()).c_str());
}

// Like logRecord, but for a table entry, so the used shares are shown too. They are printed as
// last calculated; nothing is refreshed here.
void logEntry(const char* caller, cmFairShareData* d) {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n", caller,
           d->label().c_str(), d->cpu(), static_cast<int>(d->timeStamp()), stampText(d->timeStamp()).c_str(),
           d->used_shares());
}

// Derives the name of an entry's contribution table from the entry's key, so that log lines of
// different entries can be told apart.
string contributionsName(const FairShareData& d) { return string("CM::HashtableFor") + d.key(); }

// Whether the current configuration has a machine stanza of that name.
bool configuredMachine(const char* name) {
  ConfigSet* set = ConfigSet::acquireCurrent();
  // Without a current configuration no name counts as configured, and checkSchedds then reports no
  // schedd as up or down.
  if (set == nullptr) return false;
  QvConfig* stanza = set->findStanza(name, STANZA_MACHINE);
  const bool found = stanza != nullptr;
  if (stanza != nullptr) stanza->rel_ref(__func__);
  set->rel_ref(__func__);
  return found;
}

}  // namespace

// Starts the entry with the usage of the received record, while its table of contributions is
// still empty. firstContribution must follow, or the next report from that schedd would find
// nothing to take away and its usage would count twice.
cmFairShareData::cmFairShareData(const FairShareData& received)
    : FairShareData(received), contributions_(contributionsName(received).c_str()) {}

cmFairShareData::~cmFairShareData() {
  string label = contributions_.name() + " Destructor";
  contributions_.do_clear(label.c_str());
  // The local variable hides the method of the same name, hence the explicit this.
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: scheddContributions deleted.\n", this->label().c_str());
}

// Converts usage to whole shares, rounding down: at 480 seconds a share, 1200 seconds are 2.5 and
// count as 2. When the rate is not positive the previous value stays.
int cmFairShareData::calculate_used_shares() {
  const double per = cmFairShare::cpu_per_share.load();
  if (per > 0) {
    // A usage beyond what an int holds (or not a number at all) reads as the most there is,
    // never as a wrapped negative that would put the heaviest user first.
    const double shares = cpu() / per;
    used_shares_ = shares < static_cast<double>(INT_MAX) ? static_cast<int>(shares) : INT_MAX;
  }
  return used_shares_;
}

// Decays the usage first and counts shares from the result. The caller holds the entry's write
// lock, since both the usage and used_shares_ change.
int cmFairShareData::update_shares(int64_t now) {
  update(now);
  return calculate_used_shares();
}

// Replaces what one schedd contributed to this entry. Leaving decay aside, an entry of 100 made of
// 60 from A and 40 from B becomes 100 - 60 + 75 = 115 when A reports 75. A schedd not seen before
// has nothing removed and is simply added.
void cmFairShareData::updateExistingRecord(const string& schedd, FairShareData* received, const char* caller) {
  if (caller == nullptr) caller = __PRETTY_FUNCTION__;
  writeLock(caller);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", caller, label().c_str(),
           received->label().c_str(), schedd.c_str());
  logEntry("Existing Record", this);
  FairShareData* old = contributions_.do_find(schedd);
  if (old != nullptr) {
    logRecord(caller, string("Remove Old Contribution From ") + schedd, old);
    // Judged by the stamp the schedd gave its last report: a decay of the whole table moves
    // the contribution's own stamp to the negotiator's time.
    auto last = reported_.find(schedd.c_str());
    const int64_t lastStamp = last != reported_.end() ? last->second : old->timeStamp();
    // Only a strictly older report is dropped. One with the same stamp goes through and replaces
    // the contribution, so a resend of the same data leaves the sum as it was.
    if (received->timeStamp() < lastStamp) {
      logRecord(caller, string("Newly Received Data is Outdated"), received);
      unlock(caller);
      return;
    }
  }
  // The entry, the contribution it gives up and the one it takes are each decayed to one
  // moment before they are added and taken away: usage stamped at different times does not
  // add up as it stands.
  const int64_t at = qv_time();
  update(at);
  if (old != nullptr) {
    // The decay is applied to copies. The stored contribution and the received record keep their
    // own usage and stamps, from which a later call can decay them again.
    FairShareData gone(*old);
    gone.update(at);
    minus(&gone);
  }
  logRecord(caller, string("Add New Contribution From ") + schedd, received);
  FairShareData taken(*received);
  taken.update(at);
  // Remembers the schedd's own stamp, not the decayed copy's, because the next report from that
  // schedd is compared with it.
  reported_[schedd.c_str()] = received->timeStamp();
  // The received record is held before the old one (possibly the same) is let go.
  contributions_.do_insert(schedd, received, caller);
  plus(&taken);
  update_shares(0);
  unlock(caller);
}

// Records who supplied the usage the constructor already copied, so nothing is added to the
// entry's CPU. No lock is taken: updateOneRecord calls this before the new entry is in the table,
// where other threads could find it.
void cmFairShareData::firstContribution(const string& schedd, FairShareData* received, const char* caller) {
  reported_[schedd.c_str()] = received->timeStamp();
  contributions_.do_insert(schedd, received, caller);
}

// ---- the table ---------------------------------------------------------------------------

int cmFairShareHashtable::receiveNewData(const string& schedd, FairShareHashtable* received, const char* caller) {
  // A null report returns 0 and leaves the schedd unregistered. An empty table still registers it
  // as a contributor and returns 1.
  if (received == nullptr) return 0;
  if (caller == nullptr) caller = __PRETTY_FUNCTION__;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", caller, name().c_str());
  // Held until all records are merged, so a query, which also takes the table lock, never sees
  // half of a report.
  writeLock(caller);
  int count;
  {
    MutexLock g(contributors_mu_);
    // A schedd that reports again only gets a newer time, so the count is of distinct schedds.
    contributing_schedds_[schedd.c_str()] = qv_time();
    count = static_cast<int>(contributing_schedds_.size());
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n", caller,
           schedd.c_str(), count);
  // The pointers are gathered first and merged after the walk. They still belong to the received
  // table, which must stay alive until the loop ends.
  std::vector<FairShareData*> records;
  received->forEach([&](const string&, FairShareData* d) { records.push_back(d); });
  for (FairShareData* d : records) updateOneRecord(schedd, d, "cmFairShareHashtable::receiveNewData");
  unlock(caller);
  return 1;
}

// Merges one record by its key. The caller must hold the table's write lock, as receiveNewData
// does, because the lookup and a possible insert have to be one step.
void cmFairShareHashtable::updateOneRecord(const string& schedd, FairShareData* received, const char* caller) {
  if (received == nullptr) return;
  if (caller == nullptr) caller = __PRETTY_FUNCTION__;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update %s with %s from %s\n", caller, name().c_str(), received->label().c_str(),
           schedd.c_str());
  const string key = received->key();
  auto* entry = dynamic_cast<cmFairShareData*>(do_find(key));
  if (entry != nullptr) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing record %s in %s\n", caller, key.c_str(), name().c_str());
    entry->updateExistingRecord(schedd, received, "cmFairShareHashtable::updateOneRecord");
  } else {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", caller, key.c_str(),
             name().c_str());
    entry = new cmFairShareData(*received);
    string label = string("Insert object ") + received->label() + " from " + schedd + " into " +
                   entry->scheddContributions().name() + " of object " + entry->label();
    entry->firstContribution(schedd, received, label.c_str());
    entry->calculate_used_shares();
    // Inserted last, when the contribution and the used shares are already in place, so the table
    // never holds a half-built entry.
    do_insert(key, entry, "cmFairShareHashtable::updateOneRecord");
  }
  logEntry("cmFairShareHashtable::updateOneRecord", entry);
}

// Returns the current used shares of a key, or 0 for a key without an entry. This is a read that
// may write, since a stale entry is decayed on the way.
int cmFairShareHashtable::get_used_shares(const string& key) {
  writeLock(QV_FUNC_NAME);
  int used = 0;
  if (auto* entry = dynamic_cast<cmFairShareData*>(do_find(key))) {
    entry->writeLock(QV_FUNC_NAME);
    // An entry already stamped with the current second has nothing to decay and is read as it is.
    if (entry->timeStamp() < qv_time()) entry->update_shares(0);
    used = entry->used_shares();
    entry->unlock(QV_FUNC_NAME);
  }
  unlock(QV_FUNC_NAME);
  return used;
}

// Appends a row for each entry to four parallel vectors, where the same index means the same
// entry. The vectors are not cleared, so the returned size includes rows the caller already had.
// Without allocatedOf the allocated shares are 0.
int cmFairShareHashtable::getQueryData(std::vector<string>& names, std::vector<int>& types, std::vector<int>& allocated,
                                       std::vector<int>& used, SharesOf allocatedOf) {
  const char* me = "cmFairShareHashtable::getQueryData";
  readLock(me);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", me);
  std::vector<cmFairShareData*> entries;
  forEach([&](const string&, FairShareData* d) {
    if (auto* e = dynamic_cast<cmFairShareData*>(d)) entries.push_back(e);
  });
  for (cmFairShareData* e : entries) {
    e->writeLock(me);
    if (e->timeStamp() < qv_time()) e->update_shares(0);
    const int u = e->used_shares();
    names.push_back(e->name());
    types.push_back(e->shareType());
    // The entry is released before allocatedOf is called, so the callback runs under the table's
    // read lock but not under the entry's lock.
    e->unlock(me);
    const int a = allocatedOf != nullptr ? allocatedOf(e->name(), e->shareType()) : 0;
    allocated.push_back(a);
    used.push_back(u);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d\n", me, e->key().c_str(), a, u);
  }
  unlock(me);
  return static_cast<int>(names.size());
}

// Answers for the names asked, users first and then groups, not for the table's contents. A name
// without an entry still gets a row with 0 used shares, and a name given twice gets two rows.
int cmFairShareHashtable::getQueryData(const std::vector<string>& users, const std::vector<string>& groups,
                                       std::vector<string>& names, std::vector<int>& types, std::vector<int>& allocated,
                                       std::vector<int>& used, SharesOf allocatedOf) {
  const char* me = "cmFairShareHashtable::getQueryData";
  readLock(me);
  auto one = [&](const string& name, int type) {
    const string key = FairShare::formKey(name, type);
    int u = 0;
    if (auto* e = dynamic_cast<cmFairShareData*>(do_find(key))) {
      e->writeLock(me);
      if (e->timeStamp() < qv_time()) e->update_shares(0);
      u = e->used_shares();
      e->unlock(me);
    }
    const int a = allocatedOf != nullptr ? allocatedOf(name, type) : 0;
    names.push_back(name);
    types.push_back(type);
    allocated.push_back(a);
    used.push_back(u);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d\n", me, key.c_str(), a, u);
  };
  for (const string& u : users) one(u, FairShare::USER);
  for (const string& g : groups) one(g, FairShare::GROUP);
  unlock(me);
  return static_cast<int>(names.size());
}

// Sorts the schedds that have reported into those up and those down. Each machine in up carries a
// reference the caller must release, while down holds names only. The result is the number down,
// so 0 means no configured contributor is down.
int cmFairShareHashtable::checkSchedds(std::vector<cmMachine*>& up, std::vector<string>& down) {
  const char* me = QV_FUNC_NAME;
  up.clear();
  down.clear();
  std::map<std::string, time_t> schedds;
  {
    MutexLock g(contributors_mu_);
    // Works on a copy, so the mutex is not held during the machine lookups and logging below.
    schedds = contributing_schedds_;
  }
  for (const auto& [name, when] : schedds) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", me, name.c_str(),
             stampText(when).c_str());
    Machine* found = Machine::find_machine(name.c_str());
    auto* m = dynamic_cast<cmMachine*>(found);
    if (m == nullptr || !configuredMachine(name.c_str())) {
      // Not a machine of the configuration (any more): it cannot hold a reset back.
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", me, name.c_str());
      // Released through found, not m: the machine may exist and yet not be a cmMachine, in which
      // case m is null but a reference is still held.
      if (found != nullptr) found->rel_ref(me);
      continue;
    }
    if (m->scheddState() <= 0) {
      up.push_back(m);
      dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is up.\n", me, name.c_str());
    } else {
      down.push_back(string(name.c_str()));
      dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is down.\n", me, name.c_str());
      m->rel_ref(me);
    }
  }
  return static_cast<int>(down.size());
}

// Decays every entry and its contributions to the same moment, taken once before the walk. This
// moves the contributions' own stamps, which is why updateExistingRecord judges a report by
// reported_.
void cmFairShareHashtable::update_ALL(const char* caller) {
  if (caller == nullptr) caller = __PRETTY_FUNCTION__;
  const int64_t now = qv_time();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", caller, name().c_str());
  writeLock(caller);
  forEach([&](const string&, FairShareData* d) {
    auto* e = dynamic_cast<cmFairShareData*>(d);
    if (e == nullptr) return;
    e->writeLock(caller);
    e->update(now);
    logEntry(caller, e);
    e->scheddContributions().update_all(caller, now);
    e->unlock(caller);
  });
  unlock(caller);
}

// Drops the usage entries but not the list of contributing schedds, so checkSchedds still covers
// them afterwards.
void cmFairShareHashtable::clearAll(const char* caller) {
  writeLock(caller);
  do_clear(caller);
  unlock(caller);
}

void cmFairShareHashtable::TEST_forgetContributors() {
  MutexLock g(contributors_mu_);
  contributing_schedds_.clear();
}

// Counts the schedds that have reported, whether or not any usage of theirs is still in the table.
int cmFairShareHashtable::contributors() const {
  MutexLock g(contributors_mu_);
  return static_cast<int>(contributing_schedds_.size());
}

// ---- the save file -----------------------------------------------------------------------

namespace {

// Whether a table entry's name and its line can go into a save file as its reader takes them.
bool savable(const string& name, const string& line) {
  // The limit follows from the 1024-byte buffer of restoreFromFile: 1022 characters, the newline
  // and the terminator fill it exactly.
  if (name.length() == 0 || line.length() > 1022) return false;
  for (const char* p = name.c_str(); *p != '\0'; p++) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    // A blank is refused because it separates the name from the type. A name holding one would be
    // cut short when read back.
    if (ch <= 32 || ch > 126) return false;
  }
  return true;
}

}  // namespace

// Writes a stamp line and then one line per entry, each shifted by kFileShift. Returns 0 on
// success, -1 for a null file, EINVAL if an entry cannot be saved, and otherwise the errno value.
// The file stays open for the caller.
int cmFairShareHashtable::saveToFile(FILE* fp) {
  const char* me = "int cmFairShareHashtable::saveToFile(FILE*)";
  if (fp == nullptr) return -1;
  errno = 0;
  string first;
  first.sprintf("%ld", static_cast<long>(qv_time()));
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: save_time_stamp=%s\n", me, first.c_str());
  // The newline is added after the shift, so it stays a real line end that fgets can split on.
  string out = first.plus(kFileShift) + "\n";
  readLock(me);
  int records = 0;
  int unsavable = 0;
  forEach([&](const string&, FairShareData* d) {
    auto* e = dynamic_cast<cmFairShareData*>(d);
    if (e == nullptr) return;
    e->writeLock(me);
    // The file has a single stamp for all its records, so each entry's usage is brought up to date
    // before it is written.
    e->update_shares(0);
    logEntry(me, e);
    string line;
    // Gives a line such as "alice 0 1234.5" before the shift. Seventeen significant digits are
    // enough to read back the very same double.
    line.sprintf("%s %d %.17g", e->name().c_str(), e->shareType(), e->cpu());
    e->unlock(me);
    // The file holds only names its reader takes back (characters 32 to 126, no blank) in
    // lines it reads whole: a snapshot it would refuse is no snapshot, so the save fails.
    if (!savable(e->name(), line)) {
      dprintfx(D_ALWAYS,
               "FAIRSHARE_WARNING: %s: %s cannot be saved: a saved name is of characters 32 to 126 without a "
               "blank, in a line of at most 1022 characters.\n",
               me, e->key().c_str());
      // The walk goes on after a bad entry, so one failed save logs every name that stands in the
      // way.
      if (unsavable == 0) unsavable = EINVAL;
      return;
    }
    // The entry is named by its key and length only: the text is the user's.
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s (%d characters)\n", me, e->key().c_str(), line.length());
    out += line.plus(kFileShift) + "\n";
    records++;
  });
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been saved.\n", me, records);
  unlock(me);
  // Nothing has been written at this point, as the text was built in memory. A refused save
  // therefore leaves the file untouched by this call.
  if (unsavable != 0) return unsavable;
  size_t wrote = fwrite(out.c_str(), 1, static_cast<size_t>(out.length()), fp);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n", me,
           static_cast<int>(wrote), out.length(), errno);
  // Buffered data may fail only when it is pushed out, so the flush comes before errno is judged.
  fflush(fp);
  // A short write that set no errno would otherwise be returned as 0, which means success.
  if (wrote != static_cast<size_t>(out.length()) && errno == 0) errno = EIO;
  if (errno != 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", me, errno);
    return errno;
  }
  return 0;
}

namespace {

// Shifts a line read back, up to its newline (kept), at most 1023 characters.
void unshift(char* line) {
  // Stops at the newline because saveToFile left it unshifted. The bound of 1023 leaves the
  // buffer's last byte, the terminator, alone.
  for (int i = 0; i < 1023 && line[i] != '\0' && line[i] != '\n'; i++)
    line[i] = static_cast<char>(static_cast<unsigned char>(line[i]) - cmFairShareHashtable::kFileShift);
}

}  // namespace

// Reads a saved file into a new plain table that the caller owns, the same type receiveNewData
// takes. One bad line rejects the whole file and returns null. A file with only a valid stamp line
// gives an empty table.
FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE* fp, const string& name) {
  const char* me = "FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, String&)";
  if (fp == nullptr) return nullptr;
  errno = 0;
  char buf[1024];
  if (fgets(buf, sizeof buf, fp) == nullptr) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", me, errno);
    return nullptr;
  }
  buf[sizeof buf - 1] = '\0';
  unshift(buf);
  char* end = nullptr;
  errno = 0;
  const long long stamp = strtoll(buf, &end, 10);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: restore_timestamp=%lld\n", me, stamp);
  // The stamp must be a positive number and lie strictly in the past, since every record takes it
  // as the moment its usage was valid.
  if (end == buf || stamp <= 0 || stamp >= static_cast<long long>(qv_time())) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: restore_timestamp=%lld is too large or too small.\n", me, stamp);
    return nullptr;
  }
  auto* table = new FairShareHashtable(name.c_str());
  auto discard = [&](int lineNo, const char* why) {
    // Lines are named by number and length only: the file's text is not logged.
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: line %d: %s The line format is wrong.\n", me, lineNo, why);
    string label = name + " Destructor";
    table->do_clear(label.c_str());
    delete table;
    return static_cast<FairShareHashtable*>(nullptr);
  };
  int lineNo = 1;
  int records = 0;
  while (fgets(buf, sizeof buf, fp) != nullptr) {
    lineNo++;
    buf[sizeof buf - 1] = '\0';
    unshift(buf);
    const int len = static_cast<int>(strlen(buf));
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: line %d, %d characters\n", me, lineNo, len);
    // Length without the newline. The last line of a file may lack one and is still accepted.
    const int body = (len > 0 && buf[len - 1] == '\n') ? len - 1 : len;
    int blank = -1;
    for (int i = 0; i < body; i++)
      if (buf[i] == ' ') {
        blank = i;
        break;
      }
    // The first blank ends the name. A blank at position 0 means an empty name and is refused as
    // well.
    if (blank <= 0) return discard(lineNo, "No space is found in the line.");
    // The type: one digit, then a blank, then the CPU value.
    if (blank + 2 >= body || buf[blank + 2] != ' ' || (buf[blank + 1] != '0' && buf[blank + 1] != '1'))
      return discard(lineNo, "The type is incorrect.");
    // In "alice 0 1234.5" the blank is at 5, the type at 6, the second blank at 7, and the CPU
    // text starts at 8.
    const int type = buf[blank + 1] - '0';
    const char* cpuText = buf + blank + 3;
    if (cpuText >= buf + body) return discard(lineNo, "Cant' go beyond the end of the line.");
    char* cpuEnd = nullptr;
    const double cpu = strtod(cpuText, &cpuEnd);
    // The number must reach the end of the line exactly, so "12x" or a trailing blank is refused.
    if (cpuEnd == cpuText || cpuEnd != buf + body) return discard(lineNo, "The cpu value is unreadable.");
    // strtod also accepts "nan" and "inf". The negated comparison catches NaN along with negative
    // values, and isfinite catches infinity.
    if (!(cpu >= 0) || !std::isfinite(cpu)) return discard(lineNo, "The cpu value is incorrect.");
    for (int i = 0; i < blank; i++) {
      const unsigned char ch = static_cast<unsigned char>(buf[i]);
      if (ch < 32 || ch > 126) return discard(lineNo, "The entry name must be printable characters.");
    }
    string entryName(std::string(buf, static_cast<size_t>(blank)).c_str());
    auto* d = new FairShareData(entryName, cpu, stamp, type, -1);
    logRecord(me, d->key(), d);
    table->writeLock(me);
    table->do_insert(d->key(), d, me);
    table->unlock(me);
    records++;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", me, records, errno);
  return table;
}

// Looks up the fair_shares value configured for a user or group. Any type other than USER is
// looked up as a group. Without a configuration or a stanza the answer is 0.
int cmFairShare::configuredShares(const string& name, int type) {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return 0;
  QvConfig* stanza = set->getStanza(name.c_str(), type == FairShare::USER ? STANZA_USER : STANZA_GROUP);
  int shares = 0;
  if (stanza != nullptr) {
    shares = static_cast<int>(stanza->intValue("fair_shares"));
    stanza->rel_ref(QV_FUNC_NAME);
  }
  set->rel_ref(QV_FUNC_NAME);
  return shares;
}
