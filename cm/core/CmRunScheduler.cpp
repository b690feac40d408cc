/*
 * Answers an administrator's request for a negotiation cycle and, when it is accepted, posts the
 * event that starts one. The checks run in order and the first that fails settles the answer.
 */
#include "cm/core/CmRunScheduler.h"

#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/parms/QueryParms.h"

void RunSchedulerInboundTransaction::do_command() {
  static const char* kOp = __PRETTY_FUNCTION__;
  QueryParms* p = new QueryParms;
  p->get_ref(kOp);
  int answer = 0;
  // Kept apart from answer, which is also 0 when decoding fails; testing answer alone would post a
  // cycle for an unreadable request.
  bool accepted = false;
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "%s: Error found processing RunSchedulerCommand.\n", kOp);
  } else if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", kOp, requesterText());
    answer = kNotAdministrator;
  } else if (cm::thecm == nullptr || cm::thecm->Max_CM_cycle_delay() != 0) {
    dprintfx(D_ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n", kOp);
    answer = kIntervalNotZero;
  } else {
    accepted = true;
  }
  status_ = reply(answer);
  if (accepted) {
    dprintfx(D_NEGOTIATE, "%s: Posting event to do negotiation.\n", kOp);
    // Posted once: a request that finds the event posted already shares its cycle.
    cm::thecm->negotiate_event.do_post(1);
  }
  p->rel_ref(kOp);
}
