// QueryJobs: the job query (31, and 147 when a schedd asks where jobs live). The answer is
// the selected jobs, each routed once with only its selected steps (every step for an
// all-jobs query), then the administrator integer and the end of the record. Only the
// attributes the request's data filter names go out.
//
// It runs without the thread-control lock: it only reads, and relies on the index locks
// its source takes and on the references it holds.
//
// Each step carries every reason the negotiator holds against it in one flag word
// (negotiator_flags, cmStep::reasonWord) and the cycle's explanation text
// (negotiator_message). A request whose refresh option word has bit 0 set rewrites, for each
// step it selects, the step's class-at-maximum bit first; without it the bit is left as it is.
//
// A Gridframe step's Gridframe status (partition state, bridge job number and job state) is
// read from the bridge for the answer (setGridframeStatus).
//
// A request for the remote analysis (REMOTE_ANALYSIS) is answered with the ending integer
// alone: the negotiator does not run the analysis, a schedd does.
//
// A negotiator that has not yet taken in the jobs of every schedd does not answer (see
// scheddStillReporting): the connection closes without an answer, so the caller reports that
// it received no data instead of listing too few jobs.
//
// Thread safety: owned by the connection's thread.
#ifndef QV_CM_CMQUERYJOBS_H
#define QV_CM_CMQUERYJOBS_H

#include <vector>

#include "cm/core/CmUserCmd.h"
#include "qvapi/transaction/OutboundTransAction.h"

class Job;
class QueryParms;
class cmStep;

class QueryJobs : public UserCommand {
 public:
  // Query flags the job query reads.
  enum Flag {
    ALL = 0x1,
    USERS = 0x8,
    CLASSES = 0x20,
    HOSTS = 0x40,
    RESERVATIONS = 0x800,
    REMOTE_ANALYSIS = 0x1000,
    GRIDFRAME = 0x2000
  };
  // Bit of the request's refresh option word: rewrite the class-at-maximum bit of each step.
  static constexpr int kRefreshClassAtMax = 0x1;
  static constexpr unsigned kScheddLocationRouteWord = routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobSchedd);

  QueryJobs(QvStream& stream, Machine* machine) : UserCommand(stream, machine) { takeRemoteCommands(); }
  ~QueryJobs() override;

  void do_command() override;
  int set_thread_control() override;
  // The request's data filter; null (everything public) before decoding or when empty.
  const std::vector<int>* specificationVector() const override;
  // Whether attribute spec goes out: the filter's answer, looked up by halves in a sorted copy
  // (it is asked for every attribute of every record of a listing).
  bool allowsSpecification(int spec) const override;
  // Steps go out only when selected (or for an all-jobs query); other elements always.
  int enableRoute(Element* e) const override;
  // A peer that failed validation gets an empty answer.
  int validateFailure() override;
  int check_step(Step* step) override;
  // 0 as soon as check_step refuses one of the job's steps, else 1.
  int check_job(Job* job);

  // The name of a configured schedd machine (schedd_host, not fenced) whose jobs this
  // negotiator does not know in full, "" when it knows every schedd's: one whose queue it
  // is taking in (a SendAllJobs exchange is active, or due: the schedd reported itself up and
  // is not marked up yet), or, while the negotiator is starting, one it has not heard from
  // since its start. Starting lasts SCHEDD_INTERVAL (the schedd's report interval,
  // 120 when unset) plus MACHINE_UPDATE_INTERVAL seconds from its start: a schedd silent that
  // long is taken for down, as the machine monitoring would take it. Takes each machine's
  // lock in turn; no other lock may be held.
  static string scheddStillReporting();
  // Whether the negotiator is still in that starting time.
  static bool negotiatorStarting();
  static constexpr int kDefaultScheddInterval = 120;

 private:
  void sendAllJobs();
  // Routes the whole job under word: its bytes encoded under "Update Queues", then sent
  // without the lock. False when the job could not be encoded or sent.
  bool routeEncoded(Job* job, unsigned word);
  void filterWalk(std::vector<Step*>* out);
  bool passesFilters(Step* step) const;
  void freeParms();
  // A Gridframe step's status from the bridge (its partition's state, its bridge job number and
  // that job's state), read into the step under its write lock when the negotiator has a
  // Gridframe manager; nothing otherwise.
  void setGridframeStatus(cmStep* step);
  // Sets or clears the step's class-at-maximum bit by its class's running count, under
  // "Update Queues" and the step's write lock.
  void refreshClassAtMax(Step* step);

  QueryParms* parms_ = nullptr;    // one reference while the command holds it
  std::vector<int> sortedFilter_;  // the request's data filter, sorted
  bool fromScheddLocation_ = false;
};

#endif
