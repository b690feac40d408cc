// The negotiator's fair-share table: one entry per user and group, merged from the usage
// every schedd reports (SendFairShareData, 153). An entry keeps, per schedd, the last record
// that schedd sent and the sum of these contributions; its used shares are its CPU over the
// CPU a share is worth. The table is saved to and restored from the fair-share save file.
//
// Save file: line 1 the save time (decimal seconds); then one line per entry: name, a blank,
// the type digit (0 user, 1 group), a blank, the CPU seconds. Every character but the newline
// is shifted by kFileShift. A line is at most 1023 characters with its newline.
//
// Thread safety: the table's lock, then an entry's lock, always in that order; merges and
// decays take the table lock for writing, queries for reading. cpu_per_share and
// number_of_processors are atomics.
#ifndef QV_CM_CMFAIRSHARE_H
#define QV_CM_CMFAIRSHARE_H

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "lib/string.h"
#include "qvapi/model/FairShareData.h"
#include "qvapi/model/FairShareHashtable.h"
#include "qvapi/base/Mutex.h"

class cmMachine;

// An entry of the negotiator's table: the summed record and each schedd's contribution.
class cmFairShareData : public FairShareData {
 public:
  // A copy of received (name, type, cpu and stamp as received), with no contributions yet.
  explicit cmFairShareData(const FairShareData& received);
  ~cmFairShareData() override;

  // Decays to now (0 = the current time) and recomputes the used shares; returns them.
  int update_shares(int64_t now);
  // used shares = int(cpu / cpu_per_share) when cpu_per_share > 0 (else unchanged).
  int calculate_used_shares();
  // Replaces schedd's contribution by received (a reference is kept); an older record than
  // the contribution held changes nothing. Takes the entry's lock.
  void updateExistingRecord(const string& schedd, FairShareData* received, const char* caller);
  // A new entry's first contribution: schedd's record, as received (a reference is kept).
  void firstContribution(const string& schedd, FairShareData* received, const char* caller);

  int used_shares() const { return used_shares_; }
  FairShareHashtable& scheddContributions() { return contributions_; }

 private:
  FairShareHashtable contributions_;  // by schedd name
  // By schedd name: the stamp of its last report taken, which a later one must not be before.
  std::map<std::string, int64_t> reported_;
  int used_shares_ = 0;
};

class cmFairShareHashtable : public FairShareHashtable {
 public:
  explicit cmFairShareHashtable(const char* name) : FairShareHashtable(name) {}

  // Merges one schedd's report: the schedd becomes a contributor (its report time noted),
  // each record is merged. 0 for a null table, else 1.
  int receiveNewData(const string& schedd, FairShareHashtable* received, const char* caller);
  // Merges one record; needs the table's write lock.
  void updateOneRecord(const string& schedd, FairShareData* received, const char* caller);
  // The used shares of the entry of key (decayed when older than now); 0 without one.
  int get_used_shares(const string& key);
  // Every entry: name, type, the configured shares of its user or group, used shares.
  // allocatedOf gives the configured shares of (name, type). The number of names.
  using SharesOf = int (*)(const string& name, int type);
  int getQueryData(std::vector<string>& names, std::vector<int>& types, std::vector<int>& allocated,
                   std::vector<int>& used, SharesOf allocatedOf);
  // The listed users, then the listed groups, with used shares 0 for those without an entry.
  int getQueryData(const std::vector<string>& users, const std::vector<string>& groups, std::vector<string>& names,
                   std::vector<int>& types, std::vector<int>& allocated, std::vector<int>& used, SharesOf allocatedOf);
  // Sorts the contributing schedds into up (machines, referenced: the caller releases) and
  // down (names). A contributor that is no longer a machine of the configuration is skipped
  // (a retired schedd would block every reset). The number down.
  int checkSchedds(std::vector<cmMachine*>& up, std::vector<string>& down);
  // Decays every entry and every contribution to now.
  void update_ALL(const char* caller);
  // Empties the table (every contribution with it) under its write lock.
  void clearAll(const char* caller);

  // Writes the save file to fp (the caller opens and closes it). 0 done, -1 null fp, else
  // the errno found after the write.
  int saveToFile(FILE* fp);
  // A new table named name with the file's records, all stamped with the save time; null
  // when the file cannot be read, its stamp is 0 or not in the past, or any line is
  // malformed (then nothing of the file is used). The caller owns the table.
  static FairShareHashtable* restoreFromFile(FILE* fp, const string& name);

  // How many schedds have contributed.
  int contributors() const;

  static constexpr int kFileShift = 7;

  // For testing: the table lives as long as the process, and its contributors with it.
  void TEST_forgetContributors();

 private:
  mutable Mutex contributors_mu_;
  std::map<std::string, time_t> contributing_schedds_ GUARDED_BY(contributors_mu_);
};

class cmFairShare {
 public:
  // Seconds of CPU one share is worth; the largest double while no shares are configured.
  static std::atomic<double> cpu_per_share;
  static std::atomic<int> number_of_processors;

  // Recomputes cpu_per_share from the fair-share interval, the processor count and the total
  // shares, logging a change and the result under the fair-share mask. caller names who asks.
  static void calculateCpuPerShare(const char* caller);
  // The configured fair shares of a user (type 0) or group (1): its stanza's, else the
  // "default" stanza's, else 0. No accounting record is looked up or made (the records carry
  // no shares of their own), so this is safe under the fair-share locks alone.
  static int configuredShares(const string& name, int type);
};

#endif
