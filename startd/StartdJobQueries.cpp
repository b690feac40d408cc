// Two small services of the startd's port: the job query (31) and the wall-clock extension
// of a running step (35).
//
// QueryJob: the jobs of the listed steps that run here (QUERY_STEPID), then the end marker, an
// integer element 9, in one record. Process ids (QUERY_PROCID) never name a step on this
// platform and any other query type names none: those get the marker only, as does a query
// that cannot be decoded. Only authenticated clients are answered with jobs, and the jobs go
// out in the query route class, which carries no credentials.
//
// ExtendWallClockLimits: the step id, the seconds to add (int64), whether to add them to the
// hard and to the soft limit (ints). Taken only from a daemon of the step's schedd machine;
// no answer.
#include <errno.h>

#include <vector>

#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "startd/Startd.h"
#include "startd/StartdCommands.h"
#include "startd/StartdStep.h"

namespace {

constexpr int kQueryStepId = 0x4;
constexpr int kQueryProcId = 0x400;
constexpr int kEndMarker = 9;
constexpr unsigned kRouteQueryJobs = routeWord(kOriginStartd, kOriginCommand, tx::QueryJobs);

}  // namespace

class QueryJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    dprintfx(D_STARTD, "Startd received QUERY JOB command.\n");
    std::vector<StartdStep*> found;
    stream_->decode();
    ElementPtr e = Element::route_decode(*stream_);
    QueryParms* parms = element_cast<QueryParms>(e).release();
    e.reset();  // what came instead of the parameters
    if (parms != nullptr) parms->get_ref(__PRETTY_FUNCTION__);
    if (parms == nullptr) {
      dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
    } else {
      stream_->skiprecord();
      const Identity* id = identity();
      if (id == nullptr || !id->authenticated()) {
        dprintfx(D_ALWAYS, "QUERY: query from an unauthenticated peer; only the end marker is sent.\n");
      } else if (parms->flags == kQueryStepId) {
        for (const string& stepId : parms->lists[QueryParms::STEPS]) {
          dprintfx(D_STARTD, "QUERY: Starting QUERY_STEPID.\n");
          dprintfx(D_STARTD, "QUERY: Looking for stepid %s.\n", stepId.c_str());
          StartdStep* s = Startd::theStartd->starterTable().getEntry(stepId);
          if (s == nullptr) continue;
          dprintfx(D_STARTD, "QUERY: Found job %s.\n", stepId.c_str());
          found.push_back(s);
        }
      } else if (parms->flags == kQueryProcId) {
        for (const string& pid : parms->lists[QueryParms::NAMES]) {
          dprintfx(D_STARTD, "QUERY: Starting QUERY_PROCID.\n");
          dprintfx(D_STARTD, "QUERY: Looking for pid %d.\n", atoi(pid.c_str()));
          // A process id leads to no step on this platform.
        }
      }
    }
    stream_->encode();
    for (StartdStep* s : found) {
      if (s->job() != nullptr) {
        RouteWordScope scope(*stream_, kRouteQueryJobs);
        Element* job = s->job();
        stream_->route(job);
      }
      s->rel_ref(__PRETTY_FUNCTION__);
    }
    Element* end = Element::allocate_int(kEndMarker);
    status_ = stream_->route(end);
    end->deallocate();
    if (status_) status_ = stream_->endofrecord(1);
    if (!status_) dprintfx(D_ALWAYS, "Cannot send ending integer indicator, errno=%d.\n", errno);
    if (parms != nullptr) parms->rel_ref(__PRETTY_FUNCTION__);
  }
};

class ExtendWallClockLimitsInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override {
    stream_->decode();
    int64_t seconds = 0;
    int hard = 0, soft = 0;
    if (!(status_ = stream_->route(stepId_))) {
      dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read step_id\n");
      return;
    }
    if (!(status_ = stream_->route(seconds))) {
      dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec\n");
      return;
    }
    if (!(status_ = stream_->route(hard))) {
      dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_hard\n");
      return;
    }
    if (!(status_ = stream_->route(soft))) {
      dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_soft\n");
      return;
    }
    stream_->skiprecord();
    StartdStep* s = Startd::theStartd->starterTable().getEntry(stepId_);
    if (s == nullptr) {
      dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n", stepId_.c_str());
      return;
    }
    // Only the schedd that owns the step changes its limits.
    const string schedd = s->job() != nullptr ? s->job()->scheddHost() : string();
    if (scheddOrderAllowed(identity(), schedd.c_str(), "EXTEND_WALLCLOCK_LIMIT")) {
      dprintfx(D_STARTD, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", stepId_.c_str());
      Step::writeLock(s, __PRETTY_FUNCTION__);
      s->adjustWallClock(seconds, hard, soft);
      Step::unlock(s, __PRETTY_FUNCTION__);
    }
    s->rel_ref(__PRETTY_FUNCTION__);
  }

 private:
  string stepId_;
};

QV_COMMAND_DRIVER(QueryJobInboundTransaction)
QV_COMMAND_DRIVER(ExtendWallClockLimitsInboundTransaction)
