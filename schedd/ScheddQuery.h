// Query (31): the job query command and the programming interface ask for the schedd's
// jobs. The asker sends a QueryParms; the schedd answers with the matching Job objects
// (routed 0x2100001f, each filtered down to the steps asked for) and the integer element 9,
// then the end of the record. Every refusal is the ending element alone.
//
// The asker is the connection's authenticated identity: a uid or name in the parameters
// that is not that identity's, or a uid without a password entry, gets only the ending
// element.
//
// The answer leaves out the negotiator's reasons (negotiator_flags, negotiator_message) and
// gives each step the task instances the schedd can know (show_query_instances).
//
// Thread safety: owned by the thread that runs its connection.
#ifndef QV_SCHEDD_SCHEDDQUERY_H
#define QV_SCHEDD_SCHEDDQUERY_H

#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/transaction/InboundTransAction.h"

class Step;

// Gives the step the task instances an answer shows (Task::queryInstances, query answers
// only): one per task on each machine of its machine list, numbered and placed as
// build_query_instances does (qvapi/machine/StepQueryInstances.h), with the switch windows
// the negotiator recorded on the machine's status and the CPUs it chose there for each
// instance (the node machine usages' usage_cpus, dispatched with the step; a set naming a CPU
// out of range shows none). A step whose tasks hold instances of their own keeps those alone
// (0). Returns the instances made.
// Needs the job's lock.
int show_query_instances(Step& st);

class QueryInboundTransaction : public InboundTransAction {
 public:
  // The query kinds (bits of the parameters' flags).
  enum { ALL = 0x1, JOBID = 0x2, STEPID = 0x4, OWNER = 0x8, CLASS = 0x20, HOSTS = 0x40, RESERVATION = 0x800 };

  using InboundTransAction::InboundTransAction;
  ~QueryInboundTransaction() override;
  void do_command() override;
  // Steps go out only when the query is not for whole jobs and they are in stepIds.
  int enableRoute(Element* e) const override;
  int validateFailure() override;
  // The schedd knows no negotiator reasons: the steps' negotiator flag word and explanation
  // text never go out, so the asker reads 0 and an empty text whatever a step record
  // brought with it. Besides those, a request with a data filter gets only the attributes
  // it names (and every key row, at every level); one without gets every public attribute.
  bool allowsSpecification(int spec) const override;
  // The request's data filter; null (everything public) before decoding or when it is empty.
  const std::vector<int>* specificationVector() const override;
  // Whether the answer carries the steps' nodes, hence their task instances: false under a
  // data filter that leaves them out, so no instances are built for an answer that drops them.
  bool sendsNodes() const;

  // Null before do_command decoded them.
  QueryParms* parms() const { return parms_; }
  std::vector<string>& stepIds() { return stepIds_; }

 private:
  QueryParms* parms_ = nullptr;
  std::vector<string> stepIds_;
  // The data filter sorted, for the look-up made for every attribute of every record routed.
  std::vector<int> sortedFilter_;
};

#endif
