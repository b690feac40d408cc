/*
 * Changes one attribute of one job step at a user's request and answers the qvmodify command. The
 * request is decoded and its first step looked up. With the queues held and the step write-locked,
 * permission and step state are checked, then a handler chosen by request kind validates the value
 * and changes the step. A refusal leaves the handlers as a result code and is sent once the step
 * is unlocked and the queues released. A success is answered first, then passed on through the
 * source while the step is still locked, unless a wall clock request extended nothing.
 */
#include "cm/core/CmModifyCmd.h"

#include <strings.h>

#include <algorithm>
#include <limits>

#include "cm/core/CmStep.h"
#include "lib/Size3D.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/element/QvType.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepConsumables.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/parms/QvModifyParms.h"

namespace {

// Serves both as the mark for "no limit" and as the largest 32-bit second count. It is 64 bits
// wide so that sums can be compared with it, and 1 added to it, without wrapping.
constexpr int64_t kUnlimited = 2147483647;
constexpr const char* kWho = "virtual void ModifyJobInboundTransaction::do_command()";

// The values are the kinds a request carries and also the indexes into the table in kindName, so
// the order of both must agree. The GF_ kinds must stay contiguous and last: needsIdleLike tests
// the range GF_FIRST to GF_LAST, and do_command treats every kind from GF_FIRST up as a Gridframe
// attribute.
enum Kind {
  EXECUTION_FACTOR = 0,
  CONSUMABLE_CPUS = 1,
  CONSUMABLE_MEMORY = 2,
  WCLIMIT_ADD_MIN = 3,
  JOB_CLASS = 4,
  ACCOUNT_NO = 5,
  PREEMPTABLE = 6,
  SYSPRIO = 7,
  GF_FIRST = 8,
  GF_SIZE = 8,
  GF_SHAPE = 9,
  GF_CONNECTION = 10,
  GF_PARTITION = 11,
  GF_ROTATE = 12,
  GF_LAST = 12,
};

// Connection types of a Gridframe step.
enum GfConnection { GF_MESH = 0, GF_TORUS = 1, GF_PREFER_TORUS = 3 };

// Kinds for which owning the step is not enough: do_command wants permission level 2 for them.
bool administratorsOnly(int kind) {
  return kind == EXECUTION_FACTOR || kind == WCLIMIT_ADD_MIN || kind == PREEMPTABLE || kind == SYSPRIO;
}

// Kinds that may be changed only while the step is idle-like. The execution factor is not listed
// because applyFactor makes its own, finer state checks.
bool needsIdleLike(int kind) {
  return kind == CONSUMABLE_CPUS || kind == CONSUMABLE_MEMORY || kind == JOB_CLASS || kind == ACCOUNT_NO ||
         (kind >= GF_FIRST && kind <= GF_LAST);
}

// The group that a class is checked against: a cmStep is asked through groupName(), any other Step
// gives the group stored in its variables.
string groupOf(Step* s) {
  if (auto* cs = dynamic_cast<cmStep*>(s)) return cs->groupName();
  return s->stepVars().group;
}

// The end time t moved by secs, 2147483647 when the sum wraps.
int adjustedEnd(int t, int secs) {
  // Added in 64 bits so that the overflow is visible: t = 2147483000 and secs = 3600 give
  // 2147486600, which is above the maximum and is answered as 2147483647. A negative t makes the
  // sum smaller than secs and gives 2147483647 as well, so t = -1 with 60 seconds does not become
  // 59.
  const int64_t sum = static_cast<int64_t>(t) + secs;
  return sum > kUnlimited || sum < secs ? static_cast<int>(kUnlimited) : static_cast<int>(sum);
}

}  // namespace

const char* ModifyJobInboundTransaction::kindName(int kind) {
  static const char* const names[] = {"EXECUTION_FACTOR", "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",
                                      "JOB_CLASS",        "ACCOUNT_NO",      "PREEMPTABLE",       "SYSPRIO",
                                      "GF_SIZE",          "GF_SHAPE",        "GF_CONNECTION",     "GF_PARTITION",
                                      "GF_ROTATE"};
  // The bound keeps the index inside the 13 names: 11 gives GF_PARTITION, 13 or -1 gives UNKNOWN.
  return kind >= 0 && kind <= GF_LAST ? names[kind] : "UNKNOWN";
}

// Adds an extension to a limit and stops at 2147483647: 3600 + 600 gives 4200, while 2147483000 +
// 3600 gives 2147483647. A limit that has reached this ceiling counts as unlimited for the extend
// methods, so a later extension leaves it alone.
int64_t ModifyJobInboundTransaction::clampedLimit(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) sum = std::numeric_limits<int64_t>::max();
  return sum >= kUnlimited + 1 ? kUnlimited : sum;
}

// Runs at the end of every request, refused and undecodable ones included, after do_command has
// given up its locks. The handlers only note through wantCycle() that a cycle is wanted.
ModifyJobInboundTransaction::~ModifyJobInboundTransaction() { source().tapCycle(); }

// Answers 1 when the requester has some right over the step and the step is neither completed nor
// removed, otherwise 0. It only logs the reason; sending an answer is left to the caller.
int ModifyJobInboundTransaction::check_step(Step* s) {
  if (check_permission(userName_, ownerOf(s)) == 0) {
    dprintfx(D_ALWAYS, "User %s cannot change execution factor of step %s\n", requesterText(), s->id().c_str());
    return 0;
  }
  if (cm_step_completed_or_removed(s->state())) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", s->id().c_str());
    return 0;
  }
  return 1;
}

// The code and the name are appended together because the two lists are parallel: entry i of one
// belongs to entry i of the other. status_ then tells whether the answer could be sent, not that
// the request was refused.
void ModifyJobInboundTransaction::refuse(int code, const string& name) {
  resultList.push_back(code);
  resultNameList.push_back(name);
  status_ = send_ack_vector();
}

int ModifyJobInboundTransaction::send_ack_vector() {
  // The -1 goes out in a record of its own, ahead of the codes and names, which share the second
  // record. The receiver has to read them in just this order. Any failed write ends the answer
  // with 0.
  stream_->encode();
  int minus = -1;
  if (!stream_->route(minus) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to qvmodify command.\n");
    return 0;
  }
  // The array is built only for the wire and is given back before the result is tested, so the
  // early return does not leave it behind. The names below are handled the same way.
  Element* codes = Element::allocate_array(QV_INTEGER, resultList);
  int ok = stream_->route(codes);
  codes->deallocate();
  if (!ok) {
    dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of acks to qvmodify command.\n");
    return 0;
  }
  Element* names = Element::allocate_array(QV_STRING, resultNameList);
  ok = stream_->route(names);
  names->deallocate();
  if (!ok) {
    dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of stepids to qvmodify command.\n");
    return 0;
  }
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
    return 0;
  }
  return 1;
}

void ModifyJobInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "Got Modify command\n");
  // The parameters are reference counted: every way out of this method has to release the
  // reference taken here.
  QvModifyParms* p = new QvModifyParms;
  p->get_ref(__PRETTY_FUNCTION__);
  // A request that cannot be decoded, or whose kind is unknown or step list empty, gets no answer
  // vector; it only sets status_ to 0.
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "Error found processing Modify command\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  // The kind is copied because applyWallClock later adds flag bits to p->kind. Everything that
  // selects by kind must use requestWord, not the field in p.
  requestWord = p->kind;
  if (!QvModifyParms::validKind(requestWord) || p->stepList.empty()) {
    dprintfx(D_ALWAYS, "Unknown modify command type\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  stepList = p->stepList;
  // Only the first step of the list is modified, and it is the step named in the answer.
  const string stepId = stepList[0];
  dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", requesterText(), stepId.c_str());

  CmUserCmdSource& src = source();
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", kWho);
  Step* s = src.findStep(stepId);
  dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", kWho);
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "Step %s does not exist\n", stepId.c_str());
    refuse(NO_STEP, stepId);
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  const int kind = requestWord;
  dprintfx(D_FULLDEBUG, "User %s requested to modify %s of step %s\n", requesterText(), kindName(kind), stepId.c_str());

  // The queues are held before the step is locked, and both stay held from the checks through the
  // change, so the state that was checked is still the state when the handler runs. Taking the two
  // in the other order elsewhere would risk a deadlock.
  CmUserCmdSource::QueuesHold hold(src, "ModifyCommand::do_command");
  Step::writeLock(s, kWho);
  int rc = OK;
  // Level 2 is an administrator and 0 is no right at all. The administrator test comes first, so a
  // stranger asking for SYSPRIO is answered NOT_ADMINISTRATOR, not NOT_OWNER.
  const int right = check_permission(userName_, ownerOf(s));
  if (administratorsOnly(kind) && right != 2) {
    dprintfx(D_FULLDEBUG, "User %s is not a QV administrator.\n", requesterText());
    rc = NOT_ADMINISTRATOR;
  } else if (right == 0) {
    dprintfx(D_FULLDEBUG, "User %s is not the step owner.\n", requesterText());
    rc = NOT_OWNER;
  }
  if (rc != OK) {
    dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", requesterText(), kindName(kind), stepId.c_str());
  } else {
    dprintfx(D_FULLDEBUG, "%s: Passed permission check.\n", kWho);
    // The first test that fails decides the code: a terminating step is answered TERMINATING even
    // when the kind would also have needed an idle-like step.
    if (s->isTerminating()) {
      dprintfx(D_FULLDEBUG, "Step %s is in a terminating state.\n", stepId.c_str());
      rc = TERMINATING;
    } else if (kind == WCLIMIT_ADD_MIN && !s->isRunningLike()) {
      dprintfx(D_FULLDEBUG, "Step %s is not in a running-like state.\n", stepId.c_str());
      rc = NOT_RUNNING_LIKE;
    } else if (needsIdleLike(kind) && !s->isIdleLike()) {
      dprintfx(D_FULLDEBUG, "Step %s is not in an idle-like state.\n", stepId.c_str());
      rc = NOT_IDLE_LIKE;
    } else if (kind >= GF_FIRST && s->type != Step::GRIDFRAME) {
      dprintfx(D_ALWAYS, "Gridframe job attributes can not be modified for non gridframe step %s\n", stepId.c_str());
      rc = GRIDFRAME;
    } else {
      dprintfx(D_FULLDEBUG, "%s: Passed step state check.\n", kWho);
      // The default name for a refusal; applyClass replaces it with the group or user that the
      // class does not admit.
      refusalName_ = stepId;
      rc = apply(s, p);
    }
  }

  if (rc != OK) {
    // Everything is let go before the answer is written, so a slow client cannot hold up the
    // queues. The step's id is taken from the local stepId, since s may no longer be used after
    // its reference is released.
    Step::unlock(s, kWho);
    s->rel_ref(__PRETTY_FUNCTION__);
    hold.release();
    refuse(rc, rc == CLASS_USER || rc == CLASS_GROUP ? refusalName_ : stepId);
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  // Reached only when the change was made or nothing needed changing. The client is answered
  // before the request is forwarded, so its answer says nothing about the schedd, and a failed
  // reply does not stop the forwarding. The step stays locked until sendModify returns.
  src.stepModified(s);
  status_ = reply(0);
  hold.release();
  if (forward_) src.sendModify(s, p);
  Step::unlock(s, kWho);
  s->rel_ref(__PRETTY_FUNCTION__);
  p->rel_ref(__PRETTY_FUNCTION__);
}

// Runs with the queues held and the step write-locked. Each handler returns OK or the refusal code
// for the client, and the handlers validate before they touch the step.
int ModifyJobInboundTransaction::apply(Step* s, QvModifyParms* p) {
  switch (requestWord) {
    case EXECUTION_FACTOR: return applyFactor(s, p->intValue);
    case CONSUMABLE_CPUS:
      dprintfx(D_FULLDEBUG, "Modify ConsumableCpus to be %lld\n", static_cast<long long>(p->intValue));
      setStepConsumable(*s, "ConsumableCpus", static_cast<int64_t>(p->intValue));
      return OK;
    case CONSUMABLE_MEMORY:
      // Megabytes on the wire; the requirement holds bytes. The request itself is forwarded
      // to the schedd as it came, and the schedd scales it the same way.
      dprintfx(D_FULLDEBUG, "Modify ConsumableMemory to be %lld\n", static_cast<long long>(p->int64Value));
      setStepConsumable(*s, "ConsumableMemory", p->memoryBytes());
      return OK;
    case WCLIMIT_ADD_MIN: return applyWallClock(s, p);
    case JOB_CLASS: return applyClass(s, p->textValue);
    case ACCOUNT_NO:
      // The account number is taken as given: no account validation is made here.
      dprintfx(D_FULLDEBUG, "Modify ACCOUNT_NO to be %s\n", p->textValue.c_str());
      s->stepVars().account = p->textValue;
      return OK;
    case PREEMPTABLE: return applyPreemptable(s, p->intValue);
    case SYSPRIO: return applySysprio(s, p->intValue);
    default: return applyGridframe(s, p);
  }
}

// Size, shape and partition are alternative ways to ask for resources: setting one clears the
// other two, so a step never keeps a size beside a shape from an earlier request. Connection and
// rotation are independent of them.
int ModifyJobInboundTransaction::applyGridframe(Step* s, QvModifyParms* p) {
  StepVars& v = s->stepVars();
  switch (requestWord) {
    case GF_SIZE: {
      const int n = p->intValue;
      if (n <= 0) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for GF_SIZE.  GF_SIZE value must be be greater than zero.  Step %s "
                 "GF_SIZE will not be changed. \n",
                 kWho, n, s->id().c_str());
        return GF_BAD_SIZE;
      }
      dprintfx(D_FULLDEBUG, "Modify GF_SIZE to be %d\n", n);
      v.gfSize = n;
      v.gfShape = Size3D{};
      v.setRareText(&StepVars::Rare::gfPartition, string());
      return OK;
    }
    case GF_SHAPE: {
      const string& t = p->textValue;
      dprintfx(D_FULLDEBUG, "Modify GF_SHAPE to be %s\n", t.c_str());
      Size3D shape;
      // Parsed into a local so that bad text leaves the step's shape as it was. 4x4x2 is taken as
      // x = 4, y = 4, z = 2; a zero in any dimension, as in 4x0x2, is refused.
      if (Size3D::parseDimension(t.c_str(), shape) != 0 || shape.x <= 0 || shape.y <= 0 || shape.z <= 0) {
        dprintfx(D_ALWAYS,
                 "%s: %s is not valid for GF_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and Z are integers "
                 "greater than zero.  Step will not be changed. \n",
                 kWho, t.c_str());
        return GF_BAD_SHAPE;
      }
      v.gfShape = shape;
      v.gfSize = 0;
      v.setRareText(&StepVars::Rare::gfPartition, string());
      return OK;
    }
    case GF_CONNECTION: {
      const int k = p->intValue;
      // The valid values are not a range: 0, 1 and 3 are accepted, 2 is refused.
      if (k != GF_MESH && k != GF_TORUS && k != GF_PREFER_TORUS) {
        dprintfx(D_ALWAYS,
                 "%s: %d is not a valid value for GF_CONNECTION.  Valid values are %d (TORUS), %d (MESH) and %d "
                 "(PREFER_TORUS).  Step %s GF_CONNECTION will not be changed. \n",
                 kWho, k, GF_TORUS, GF_MESH, GF_PREFER_TORUS, s->id().c_str());
        return GF_BAD_CONNECTION;
      }
      dprintfx(D_FULLDEBUG, "Modify GF_CONNECTION to be %d\n", k);
      v.gfConnection = k;
      return OK;
    }
    case GF_PARTITION: {
      // Only an empty name is refused here; whether a partition of that name exists is not
      // checked.
      const string& name = p->textValue;
      if (name.length() == 0) {
        dprintfx(D_ALWAYS,
                 "%s: Requested Gridframe partition name cannot be set to an empty string.  Step %s GF_PARTITION "
                 "will not be changed. \n",
                 kWho, s->id().c_str());
        return GF_EMPTY_PARTITION;
      }
      dprintfx(D_FULLDEBUG, "Modify GF_PARTITION to be %s\n", name.c_str());
      v.setRareText(&StepVars::Rare::gfPartition, name);
      v.gfSize = 0;
      v.gfShape = Size3D{};
      return OK;
    }
    case GF_ROTATE: {
      const bool rotate = p->intValue != 0;
      dprintfx(D_FULLDEBUG, "Modify GF_ROTATE to be %s\n", rotate ? "True" : "False");
      if (rotate)
        v.flags |= StepVars::GF_ROTATE;
      else
        v.flags &= ~StepVars::GF_ROTATE;
      return OK;
    }
    default: return GRIDFRAME;
  }
}

// Factor 99 can be taken or given up only while the step is starting or running. Between other
// factors, a change to 1-3 is also allowed for idle, held, deferred and notqueued steps. The state
// is judged before the values are compared, so repeating the current factor in a wrong state is
// still refused.
int ModifyJobInboundTransaction::applyFactor(Step* s, int v) {
  dprintfx(D_FULLDEBUG, "Modify execution factor to be %d\n", v);
  const int st = s->state();
  const bool startingOrRunning = st == STATE_STARTING || st == STATE_RUNNING;
  const int k = s->executionFactor;
  if (v == Step::UNPREEMPTABLE_FACTOR && !startingOrRunning) {
    dprintfx(D_ALWAYS,
             "User %s cannot change execution factor to 99 (meaning unpreemptable) for step %s since it is neither "
             "running nor starting.\n",
             requesterText(), s->id().c_str());
    return FACTOR_99_STATE;
  }
  if (v >= 1 && v <= 3) {
    if (k == Step::UNPREEMPTABLE_FACTOR && !startingOrRunning) {
      dprintfx(D_ALWAYS,
               "User %s cannot change execution factor of unpreemptable (99) step %s back to 1-3 since the step is "
               "neither running nor starting.\n",
               requesterText(), s->id().c_str());
      return FACTOR_99_STATE;
    }
    if (k != Step::UNPREEMPTABLE_FACTOR && st != STATE_IDLE && !startingOrRunning && st != STATE_HOLD &&
        st != STATE_DEFERRED && st != STATE_NOTQUEUED) {
      dprintfx(D_ALWAYS,
               "User %s cannot change execution factor of step %s since it is neither idle, held, deferred, "
               "notqueued, starting, nor running.\n",
               requesterText(), s->id().c_str());
      return FACTOR_STATE;
    }
  }
  // An unchanged factor is a success without side effects: no gang work and no cycle. For a real
  // change the new factor is stored before factorChanged is called, which gets the old one as its
  // argument. Going from 99 to 2 on a running step stores 2, calls factorChanged(s, 99) and asks
  // for a cycle; going from 1 to 3 on an idle step only stores 3.
  if (v == k) return OK;
  s->executionFactor = v;
  // Giving up 99 lets the machines go; taking it preempts the steps beside it; any other
  // change of a started step redraws its gang cells.
  if (k == Step::UNPREEMPTABLE_FACTOR || v == Step::UNPREEMPTABLE_FACTOR || startingOrRunning)
    source().factorChanged(s, k);
  // The gang schedule weighs running steps by their factor: it is drawn again.
  if (k == Step::UNPREEMPTABLE_FACTOR || startingOrRunning) source().wantCycle();
  return OK;
}

int ModifyJobInboundTransaction::applyClass(Step* s, const string& cls) {
  dprintfx(D_FULLDEBUG, "Modify JOB_CLASS to be %s\n", cls.c_str());
  CmUserCmdSource& src = source();
  const string group = groupOf(s);
  const string user = ownerOf(s);
  int rc = OK;
  // Both tests are always made and the later one wins: when neither the group nor the user is
  // admitted, the client gets CLASS_USER with the user's name. The step is not touched until both
  // have passed.
  if (!src.classAdmitsGroup(group, cls)) {
    dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", cls.c_str(), group.c_str());
    rc = CLASS_GROUP;
    refusalName_ = group;
  }
  if (!src.classAdmitsUser(user, cls)) {
    dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", cls.c_str(), user.c_str());
    rc = CLASS_USER;
    refusalName_ = user;
  }
  if (rc != OK) return rc;
  // The step is out of the queue while its class changes, so the queue does not hold an entry
  // whose class changed underneath it. It must be bound to the new class before it is placed and
  // queued again.
  src.dequeue(s);
  s->stepVars().jobClass = cls;
  src.rebindClass(s);
  src.replace(s);
  src.requeue(s);
  src.wantCycle();
  return OK;
}

// Writes only on a real switch between 0 and 1; asking for the current setting is answered OK,
// except that a Gridframe step is refused for 1 in any case.
int ModifyJobInboundTransaction::applyPreemptable(Step* s, int value) {
  auto* cs = dynamic_cast<cmStep*>(s);
  if (value == 1) {
    if (s->type == Step::GRIDFRAME) {
      dprintfx(D_ALWAYS, "Step %s can not be made preemptable because it's job type is grid_frame.\n", s->id().c_str());
      return GRIDFRAME;
    }
    if (cs != nullptr && cs->preemptable == 0) cs->preemptable = 1;
  } else if (value == 0 && cs != nullptr && cs->preemptable == 1) {
    // Zero extra seconds: the question is whether the step as it stands now reaches into a
    // reservation, which a step that cannot be preempted must not do.
    if (source().overlapsReservation(s, 0)) {
      dprintfx(D_ALWAYS, "Step %s can not be made non preemptable because overlaps with an existing reservation\n",
               s->id().c_str());
      return PREEMPTABLE_RESERVATION;
    }
    cs->preemptable = 0;
  }
  return OK;
}

int ModifyJobInboundTransaction::applySysprio(Step* s, int value) {
  dprintfx(D_FULLDEBUG, "Modify SYSPRIO to be a fixed value %d\n", value);
  CmUserCmdSource& src = source();
  src.dequeue(s);
  auto* cs = dynamic_cast<cmStep*>(s);
  // The previous priority is saved only on a change. With 10 in force, a request for 50 saves 10
  // and sets 50; a second request for 50 keeps the saved 10 instead of overwriting it with 50.
  if (value != s->qSysprio) {
    if (cs != nullptr) cs->prev_q_sysprio = s->qSysprio;
    s->qSysprio = value;
  }
  if (cs != nullptr) cs->sysprio_value = value;
  // Set even when the number stays the same, because the request also turns the priority into a
  // fixed one.
  s->flags |= Step::SYSPRIO_FIXED;
  src.replace(s);
  src.requeue(s);
  src.wantCycle();
  return OK;
}

int ModifyJobInboundTransaction::applyWallClock(Step* s, QvModifyParms* p) {
  // Cleared first and set again only when a limit was really extended, so a request that changes
  // nothing is answered OK but not forwarded.
  forward_ = 0;
  const int64_t minutes = p->intValue;
  dprintfx(D_FULLDEBUG, "Increase Wall Clock Limits by %lld minutes\n", static_cast<long long>(minutes));
  if (minutes <= 0) {
    dprintfx(D_ALWAYS, "A wall clock extension of %lld minutes for step %s extends nothing\n",
             static_cast<long long>(minutes), s->id().c_str());
    return OK;
  }
  // The end times and the reservation check below count in 32-bit seconds: an extension
  // beyond that reaches as far as they can hold, never wraps into a shortening.
  const int64_t secs = std::min<int64_t>(minutes * 60, kUnlimited);
  CmUserCmdSource& src = source();
  if (src.overlapsReservation(s, static_cast<int>(secs))) {
    dprintfx(D_ALWAYS,
             "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a reservation "
             "if its wall clock limit is extended.\n",
             s->id().c_str());
    return WALLCLOCK_RESERVATION;
  }
  // Under these two scheduler types the wall clock queues are left as they are: leaveQueue = 1
  // makes both extend methods skip removing and re-entering the step. The bits added to p->kind
  // here and below tell the receiver of the forwarded request what was done.
  const int type = src.schedulerType();
  int leaveQueue = 0;
  if (type == SCHED_API || type == SCHED_GANG) {
    p->kind |= QUEUES_LEFT;
    leaveQueue = 1;
  }
  // The hard and soft limits are judged separately; one may be extended while the other is unset,
  // unlimited or, for the soft limit, already passed.
  if (extend_hard_wall_clock_limit(s, secs, leaveQueue)) {
    p->kind |= HARD_EXTENDED;
    forward_ = 1;
  }
  if (extend_soft_wall_clock_limit(s, secs, leaveQueue)) {
    p->kind |= SOFT_EXTENDED;
    forward_ = 1;
  }
  return OK;
}

// Returns 1 when the limit was extended and 0 when there is nothing to extend: -1 means no limit
// was given, and either value at the ceiling counts as unlimited. The current and original limits
// grow by the same seconds, so 3600 and 7200 extended by 600 become 4200 and 7800.
int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(Step* s, int64_t secs, int leaveQueue) {
  QvLimit& cur = s->stepVars().wallClockLimit;
  QvLimit& orig = s->stepVars().wallClockLimit2;
  if (cur.hard() == -1) {
    dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is not specified for step %s.\n", s->id().c_str());
    return 0;
  }
  if (cur.hard() >= kUnlimited || orig.hard() >= kUnlimited) {
    dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is unlimited for step %s.\n", s->id().c_str());
    return 0;
  }
  CmUserCmdSource& src = source();
  int wasQueued = 0;
  // The step leaves the queue before its end time moves and comes back with the new one. It is put
  // back only if it was there, so an extension does not queue a step that was not being timed. The
  // argument 1 selects the hard queue, 0 the soft one.
  if (!leaveQueue) {
    wasQueued = src.leaveWallClockQueue(s, 1);
    if (wasQueued)
      dprintfx(D_FULLDEBUG,
               "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: removed Step %s from wallclockhardqueue\n",
               s->id().c_str());
    else
      dprintfx(D_FULLDEBUG, "Step %s is not in Hard Wall Clock Limit queue.\n", s->id().c_str());
  }
  const int64_t oldCur = cur.hard(), oldOrig = orig.hard();
  cur.setHard(clampedLimit(oldCur, secs));
  orig.setHard(clampedLimit(oldOrig, secs));
  dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
           static_cast<long long>(oldCur), static_cast<long long>(cur.hard()));
  dprintfx(D_FULLDEBUG, "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
           static_cast<long long>(oldOrig), static_cast<long long>(orig.hard()));
  auto* cs = dynamic_cast<cmStep*>(s);
  if (cs != nullptr) cs->expected_end_time = adjustedEnd(cs->expected_end_time, static_cast<int>(secs));
  if (wasQueued) {
    src.enterWallClockQueue(s, 1);
    dprintfx(D_FULLDEBUG,
             "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: added Step %s with end_time of %d to "
             "wallclockhardqueue\n",
             s->id().c_str(), cs != nullptr ? cs->expected_end_time : 0);
  }
  return 1;
}

// Works like the hard limit, on the soft queue and soft_limit_end_time, with one more condition: a
// soft limit that has already passed is not revived by an extension.
int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(Step* s, int64_t secs, int leaveQueue) {
  auto* cs = dynamic_cast<cmStep*>(s);
  if (cs != nullptr && cs->soft_limit_passed) {
    dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is already expired for step %s.\n", s->id().c_str());
    return 0;
  }
  QvLimit& cur = s->stepVars().wallClockLimit;
  QvLimit& orig = s->stepVars().wallClockLimit2;
  if (cur.soft() == -1) {
    dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is not specified for step %s.\n", s->id().c_str());
    return 0;
  }
  if (cur.soft() >= kUnlimited || orig.soft() >= kUnlimited) {
    dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is unlimited for step %s.\n", s->id().c_str());
    return 0;
  }
  CmUserCmdSource& src = source();
  int wasQueued = 0;
  if (!leaveQueue) {
    wasQueued = src.leaveWallClockQueue(s, 0);
    if (wasQueued)
      dprintfx(D_FULLDEBUG,
               "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: removed Step %s from wallclocksoftqueue\n",
               s->id().c_str());
    else
      dprintfx(D_FULLDEBUG, "Step %s is not in Soft Wall Clock Limit queue.\n", s->id().c_str());
  }
  const int64_t oldCur = cur.soft(), oldOrig = orig.soft();
  cur.setSoft(clampedLimit(oldCur, secs));
  orig.setSoft(clampedLimit(oldOrig, secs));
  dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
           static_cast<long long>(oldCur), static_cast<long long>(cur.soft()));
  dprintfx(D_FULLDEBUG, "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
           static_cast<long long>(oldOrig), static_cast<long long>(orig.soft()));
  // Moved after the step has left the queue and before it enters again, so that the queue sees the
  // new end time.
  if (cs != nullptr) cs->soft_limit_end_time = adjustedEnd(cs->soft_limit_end_time, static_cast<int>(secs));
  if (wasQueued) {
    src.enterWallClockQueue(s, 0);
    dprintfx(D_FULLDEBUG,
             "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: added Step %s with end_time of %d to "
             "wallclocksoftqueue\n",
             s->id().c_str(), cs != nullptr ? cs->soft_limit_end_time : 0);
  }
  return 1;
}
