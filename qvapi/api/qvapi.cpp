/*
 * Serves the C-style query calls by checking each handle before it is used and then passing the
 * work to the query or record behind it. A query enters a mutex-guarded set when it is created and
 * leaves it when it is deallocated, and the calls that take a query look it up there first. Object
 * handles are checked against a separate table that ties each one to its owning answer. Reading a
 * datum finds the object's real type and hands over to that type's data function, which writes
 * through an untyped pointer in the form the id calls for. Texts and lists are fresh malloc'ed
 * copies that the caller frees, while sub-objects are handles that stay with the answer.
 */
#include "qvapi/api/qvapi.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "qvapi/api/DataHandles.h"
#include "qvapi/model/MClusterRecord.h"
#include "qvapi/api/QueryMCluster.h"
#include "qvapi/api/QueryCluster.h"
#include "qvapi/api/QueryReservations.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/base/QvError.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/base/Mutex.h"

namespace {

// Guards the set of live queries only, not the queries in it. Work on a query runs after the lock
// is dropped, so it is the rule of one owning thread per handle that keeps two calls from using
// the same query at once.
Mutex g_queriesMu;
// The set is a function-local static, so it is built at the first call, whenever that comes.
// Callers must hold g_queriesMu for as long as they use the returned reference.
std::unordered_set<const void*>& liveQueries() REQUIRES(g_queriesMu) {
  static std::unordered_set<const void*> s;
  return s;
}

// Compares the handle by address and never reads through it, so a freed or foreign pointer simply
// gives null. The cast back from void* is valid because qv_query stores the pointer as a QvQuery*,
// not as the derived type. The result is not pinned: a qv_deallocate after the return ends it.
QvQuery* liveQuery(QV_ELEMENT q) {
  MutexLock g(g_queriesMu);
  return liveQueries().count(q) != 0 ? static_cast<QvQuery*>(q) : nullptr;
}

// The copy comes from strdup, so the caller releases it with free(). An empty string gives an
// allocated "" here, not null, unlike newTextOrNull.
char* newText(const string& s) { return strdup(s.c_str()); }

// A text that may be absent: null for an empty one.
char* newTextOrNull(const string& s) { return s.length() > 0 ? strdup(s.c_str()) : nullptr; }

// Copies the texts into an array with one slot more than there are entries. calloc zeroes it, so
// the last slot stays null and is the end mark that free_strings looks for. An empty vector gives
// an allocated list holding just that mark, which keeps it distinct from the null of a failed
// allocation.
char** newTextList(const std::vector<string>& v) {
  char** out = static_cast<char**>(calloc(v.size() + 1, sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < v.size(); i++) out[i] = strdup(v[i].c_str());
  return out;
}

// Hands out a sub-object of owner's answer. The handle is the Element address, the same one
// the table records.
void putObject(void* out, Element* e, const void* owner) {
  // e may be null, as at the end of a walk. *out is then null while the data functions still
  // return 0, so a caller looping over sub-objects must test the object and not just the result.
  data_handles::add(e, owner);
  *static_cast<void**>(out) = e;
}

// The list has no end mark: the extra slot is left unset, and is there so that an empty vector
// does not become malloc(0), which may return null. The caller must take the length from a
// matching datum, and frees the list with a plain free().
int* newIntList(const std::vector<int>& v) {
  int* out = static_cast<int*>(malloc((v.size() + 1) * sizeof(int)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < v.size(); i++) out[i] = v[i];
  return out;
}

// Narrows a 64-bit limit to int without wrapping. Unlimited and anything above INT_MAX become
// INT_MAX, so the two look alike to the caller, and values below -1 become -1. For example 90
// stays 90, 3000000000 gives 2147483647 and -5 gives -1.
int toIntSeconds(int64_t v) {
  if (v == QvLimit::UNLIMITED || v > INT_MAX) return INT_MAX;
  if (v < -1) return -1;
  return static_cast<int>(v);
}

// The data of each kind of object. Each returns 0 with *out filled, -1 for an id the object
// does not have. owner is the answer the object belongs to (sub-objects join it).
int jobData(Job* job, int spec, void* out, const void* owner) {
  using namespace QvDataSpec;
  StepList& steps = job->stepList();
  switch (spec) {
    case JobGetFirstStep:
    case JobGetNextStep: {
      // The position of the walk is kept outside this function, under the job's Element address.
      // The flag tells a First request from a Next one, and a negative position yields a null
      // step.
      int i = data_handles::advance(static_cast<Element*>(job), spec == JobGetFirstStep);
      putObject(out, i >= 0 ? steps.step(i) : nullptr, owner);
      return 0;
    }
    case JobGetCredential: {
      putObject(out, job->credential(), owner);
      return 0;
    }
    case JobGetName: *static_cast<char**>(out) = newText(job->name); return 0;
    case JobGetStepCount: *static_cast<int*>(out) = steps.size(); return 0;
    case JobGetSubmitHost: *static_cast<char**>(out) = newText(job->submitHost); return 0;
    case JobGetScheddHost: *static_cast<char**>(out) = newText(job->scheddHost()); return 0;
    case JobGetSubmitTime: *static_cast<time_t*>(out) = static_cast<time_t>(job->queueDate); return 0;
    case JobGetNumber: *static_cast<int*>(out) = job->number(); return 0;
    case JobGetId: *static_cast<char**>(out) = newText(job->id()); return 0;
    case JobGetCompletionDate: *static_cast<time_t*>(out) = static_cast<time_t>(job->completionDate); return 0;
    // A job record carries no multicluster routing: every job here is of this cluster and
    // has no other cluster to name.
    case JobGetIsRemote: *static_cast<int*>(out) = 0; return 0;
    // These succeed with a null text, which says there is no name to give. That differs from -1,
    // which means a job does not have the id at all.
    case JobGetSchedulingCluster:
    case JobGetSubmittingCluster:
    case JobGetSendingCluster:
    case JobGetRequestedCluster: *static_cast<char**>(out) = nullptr; return 0;
    // The submitting credential wins, and the job's own credential is used when there is none. The
    // result is null both when neither exists and when the chosen one has an empty user name.
    case JobGetSubmittingUser: {
      Credential* c = job->submittingCredential() != nullptr ? job->submittingCredential() : job->credential();
      *static_cast<char**>(out) = c != nullptr ? newTextOrNull(c->userName) : nullptr;
      return 0;
    }
  }
  return -1;
}

// Here, as in the other data functions, nothing is written to *out when the id is unknown, so
// after -1 the caller's variable still holds what it held before.
int credentialData(Credential* c, int spec, void* out) {
  switch (spec) {
    case QvDataSpec::CredentialGetUnixGroup: *static_cast<char**>(out) = newText(c->groupName); return 0;
    case QvDataSpec::CredentialGetUserName: *static_cast<char**>(out) = newText(c->userName); return 0;
  }
  return -1;
}

int stepData(Step* step, int spec, void* out, const void* owner) {
  using namespace QvDataSpec;
  StepVars& vars = step->stepVars();
  switch (spec) {
    case StepGetFirstMachine:
    case StepGetNextMachine: {
      // Same walk as over a job's steps, but what it hands out are entries of the step's machine
      // list. qv_get_data answers only the name for a Status entry, not the full set of machine
      // data.
      int i = data_handles::advance(static_cast<Element*>(step), spec == StepGetFirstMachine);
      putObject(out, i >= 0 ? step->machineStatusList.at(i) : nullptr, owner);
      return 0;
    }
    case StepGetNumber: *static_cast<int*>(out) = step->number(); return 0;
    case StepGetDispatchTime: *static_cast<time_t*>(out) = static_cast<time_t>(step->dispatchTime); return 0;
    case StepGetStartTime: *static_cast<time_t*>(out) = static_cast<time_t>(step->startTime); return 0;
    case StepGetCompletionTime: *static_cast<time_t*>(out) = static_cast<time_t>(step->completionTime); return 0;
    case StepGetCompletionCode: *static_cast<int*>(out) = step->completionCode; return 0;
    case StepGetFlags: *static_cast<int*>(out) = step->flags; return 0;
    case StepGetAccount: *static_cast<char**>(out) = newText(vars.account); return 0;
    case StepGetGroup: *static_cast<char**>(out) = newText(vars.group); return 0;
    // Written as 64 bits, so out must point to an int64_t. An int there would be overrun, and
    // nothing in the call can detect it.
    case StepGetImageSize: *static_cast<int64_t*>(out) = vars.imageSize; return 0;
    case StepGetJobType: *static_cast<int*>(out) = step->type; return 0;
    case StepGetMachineCount: *static_cast<int*>(out) = step->machineStatusList.count(); return 0;
    case StepGetStartDate: *static_cast<time_t*>(out) = static_cast<time_t>(vars.startdate); return 0;
    // No daemon ranks the steps for dispatch yet: every key is 0.
    case StepGetDispatchKey: *static_cast<int*>(out) = 0; return 0;
    case StepGetId: *static_cast<char**>(out) = newText(step->id()); return 0;
    case StepGetClass: *static_cast<char**>(out) = newText(vars.jobClass); return 0;
    case StepGetName: *static_cast<char**>(out) = newText(step->name()); return 0;
    case StepGetPriority: *static_cast<int*>(out) = step->userPriority; return 0;
    case StepGetState: *static_cast<int*>(out) = step->state(); return 0;
    // Reduces the checkpoint setting to 0 or 1: every value other than CHECKPOINT_NO counts as
    // checkpointable.
    case StepGetCheckpointable: *static_cast<int*>(out) = vars.checkpoint != StepVars::CHECKPOINT_NO; return 0;
    // A step record does not travel with a checkpoint in progress; none is reported.
    case StepGetCheckpointing: *static_cast<int*>(out) = 0; return 0;
    case StepGetCkptFile: *static_cast<char**>(out) = newTextOrNull(vars.ckptFile); return 0;
    // Both step limits go through toIntSeconds because the caller reads an int. The class limits
    // in classData are handed out as 64-bit values and are not clamped.
    case StepGetCkptTimeHardLimit: *static_cast<int*>(out) = toIntSeconds(vars.ckptTimeLimit.hard()); return 0;
    case StepGetCkptTimeSoftLimit: *static_cast<int*>(out) = toIntSeconds(vars.ckptTimeLimit.soft()); return 0;
    case StepGetReservationId: *static_cast<char**>(out) = newTextOrNull(step->reservationId); return 0;
  }
  return -1;
}

int machineData(QvMachine* m, int spec, void* out) {
  using namespace QvDataSpec;
  switch (spec) {
    case MachineGetArchitecture: *static_cast<char**>(out) = newText(m->architecture()); return 0;
    case MachineGetDisk: *static_cast<int64_t*>(out) = m->disk(); return 0;
    case MachineGetCpus: *static_cast<int*>(out) = m->cpus(); return 0;
    case MachineGetRealMemory: *static_cast<int64_t*>(out) = m->realMemory(); return 0;
    case MachineGetSwapSpace: *static_cast<int64_t*>(out) = m->swapSpace(); return 0;
    case MachineGetCustomMetric: *static_cast<int*>(out) = m->customMetric(); return 0;
    case MachineGetKeyboardIdle: *static_cast<int*>(out) = m->keyboardIdle(); return 0;
    case MachineGetLoadAverage: *static_cast<double*>(out) = m->loadAverage(); return 0;
    case MachineGetFeatureList: *static_cast<char***>(out) = newTextList(m->features()); return 0;
    case MachineGetMaxTasks: *static_cast<int*>(out) = m->maxStarters(); return 0;
    case MachineGetName: *static_cast<char**>(out) = newText(m->name()); return 0;
    case MachineGetOperatingSystem: *static_cast<char**>(out) = newText(m->opsys()); return 0;
    case MachineGetScheddRunningJobs: *static_cast<int*>(out) = m->scheddRunningJobs(); return 0;
    case MachineGetScheddState: *static_cast<int*>(out) = m->scheddState(); return 0;
    case MachineGetScheddTotalJobs: *static_cast<int*>(out) = m->scheddTotalJobs(); return 0;
    case MachineGetStartdState: *static_cast<char**>(out) = newText(m->startdState()); return 0;
    case MachineGetStartdRunningJobs: *static_cast<int*>(out) = m->startdRunning(); return 0;
    // Both lists are built in one pass over the same views, so entry i of the flags belongs to
    // entry i of the names. With classes a and b, of which b is drained, the names are a, b and
    // the end mark, and the flags are 0 and 1. The flags have no end mark, so their length comes
    // from the names. Keep the two ids together, or the order could drift apart.
    case MachineGetRunClasses:
    case MachineGetRunClassDrained: {
      std::vector<string> names;
      std::vector<int> drained;
      for (const QvMachine::RunClassView& c : m->runClassViews()) {
        names.push_back(c.name);
        bool held = false;
        // A class counts as drained when its name equals an entry of the drained list. A drained
        // name that is not among the run class views is not reported.
        for (const string& d : m->drainedClasses()) held = held || d == c.name;
        drained.push_back(held ? 1 : 0);
      }
      if (spec == MachineGetRunClasses)
        *static_cast<char***>(out) = newTextList(names);
      else
        *static_cast<int**>(out) = newIntList(drained);
      return 0;
    }
  }
  return -1;
}

int reservationData(Reservation* r, int spec, void* out) {
  using namespace QvDataSpec;
  switch (spec) {
    case ReservationGetId: *static_cast<char**>(out) = newText(r->id()); return 0;
    case ReservationGetStartTime: *static_cast<time_t*>(out) = static_cast<time_t>(r->startTime()); return 0;
    // Integer division drops the remainder: a stored duration of 3660 gives 60 times 61, so 61,
    // and 3719 gives 61 as well.
    case ReservationGetDuration: *static_cast<int*>(out) = static_cast<int>(r->duration() / 60); return 0;
    case ReservationGetMachines: *static_cast<char***>(out) = newTextList(r->reservedNodes()); return 0;
    case ReservationGetJobs: *static_cast<char***>(out) = newTextList(r->boundSteps()); return 0;
    case ReservationGetModeShared: *static_cast<int*>(out) = r->isShared() ? 1 : 0; return 0;
    case ReservationGetModeRemoveOnIdle: *static_cast<int*>(out) = r->isRemoveOnIdle() ? 1 : 0; return 0;
    case ReservationGetStatus: *static_cast<int*>(out) = r->state(); return 0;
    case ReservationGetOwner: *static_cast<char**>(out) = newText(r->owner()); return 0;
    case ReservationGetGroup: *static_cast<char**>(out) = newText(r->group()); return 0;
    case ReservationGetCreateTime: *static_cast<time_t*>(out) = static_cast<time_t>(r->creationTime()); return 0;
    // Null when the stored name is empty, so the caller must test it before use. The owner and
    // group above come back as "" in that case.
    case ReservationGetModifiedBy: *static_cast<char**>(out) = newTextOrNull(r->modifiedBy()); return 0;
    case ReservationGetModifyTime: *static_cast<time_t*>(out) = static_cast<time_t>(r->modificationTime()); return 0;
    case ReservationGetUsers: *static_cast<char***>(out) = newTextList(r->users()); return 0;
    case ReservationGetGroups: *static_cast<char***>(out) = newTextList(r->groups()); return 0;
  }
  return -1;
}

// The entry lists are parallel: index i of the names, types, allocated and used shares describes
// one entry. The three int lists carry no end mark, so the caller sizes them by
// FairShareNumberOfEntries. That count is taken from the names, which means the vectors must be
// kept equally long.
int fairShareData(FairShareInfo* f, int spec, void* out) {
  using namespace QvDataSpec;
  switch (spec) {
    case FairShareCurrentTime: *static_cast<time_t*>(out) = static_cast<time_t>(f->currentTime); return 0;
    case FairShareTotalShares: *static_cast<int*>(out) = f->totalShares; return 0;
    case FairShareInterval: *static_cast<int*>(out) = f->intervalHours; return 0;
    case FairShareNumberOfEntries: *static_cast<int*>(out) = static_cast<int>(f->names.size()); return 0;
    case FairShareEntryNames: *static_cast<char***>(out) = newTextList(f->names); return 0;
    case FairShareEntryTypes: *static_cast<int**>(out) = newIntList(f->types); return 0;
    case FairShareAllocatedShares: *static_cast<int**>(out) = newIntList(f->allocatedShares); return 0;
    case FairShareUsedShares: *static_cast<int**>(out) = newIntList(f->usedShares); return 0;
  }
  return -1;
}

// One step of a First/Next walk over a list held by parent. The bounds check turns a position past
// the end, or any position in an empty list, into null. The list must not be reordered during a
// walk, since only an index is remembered.
template <class T>
T* walk(Element* parent, const std::vector<T*>& list, bool first) {
  int i = data_handles::advance(parent, first);
  return i >= 0 && i < static_cast<int>(list.size()) ? list[i] : nullptr;
}

int clusterData(ClusterQueryInfo* c, int spec, void* out, const void* owner) {
  using namespace QvDataSpec;
  switch (spec) {
    case ClusterGetFirstResource:
    case ClusterGetNextResource:
      putObject(out, walk(c, c->resources(), spec == ClusterGetFirstResource), owner);
      return 0;
    case ClusterGetSchedulerType: *static_cast<char**>(out) = newText(c->schedulerName()); return 0;
    case ClusterGetSysprioThreshold:
      *static_cast<int*>(out) = c->cluster()->sysprio_threshold_to_ignore_step();
      return 0;
  }
  return -1;
}

// Both amounts are unsigned 64-bit here, while the amount in resourceReqData is a signed one, so
// the caller's variable must match the object kind.
int floatingData(FloatingResourceInfo* r, int spec, void* out) {
  switch (spec) {
    case QvDataSpec::ResourceGetName: *static_cast<char**>(out) = newText(r->name); return 0;
    case QvDataSpec::ResourceGetInitialValue: *static_cast<uint64_t*>(out) = r->total; return 0;
    case QvDataSpec::ResourceGetAvailValue: *static_cast<uint64_t*>(out) = r->available; return 0;
  }
  return -1;
}

int classData(ClassInfo* c, int spec, void* out, const void* owner) {
  using namespace QvDataSpec;
  // The limit pairs, hard then soft, from 3716 on.
  const LimitPair* limits[] = {&c->ckptTime, &c->wallClock, &c->jobCpu, &c->cpu, &c->data,
                               &c->core,     &c->file,      &c->stack,  &c->rss};
  // The limit ids are handled by arithmetic before the switch. This needs them to be consecutive,
  // hard before soft, in the order of the array. Nine pairs cover offsets 0 to 17, so a new limit
  // must be added to the ids and to the array at the same place.
  if (spec >= ClassGetCkptTimeHardLimit && spec <= ClassGetRssLimitSoft) {
    // Half the offset picks the pair and its parity picks the side. Offset 5 gives 5 / 2 = 2, the
    // jobCpu pair, and 5 % 2 = 1, its soft limit; offset 17 gives pair 8, rss, soft.
    const LimitPair* p = limits[(spec - ClassGetCkptTimeHardLimit) / 2];
    *static_cast<int64_t*>(out) = (spec - ClassGetCkptTimeHardLimit) % 2 == 0 ? p->hard : p->soft;
    return 0;
  }
  switch (spec) {
    case ClassGetName: *static_cast<char**>(out) = newText(c->name); return 0;
    case ClassGetPriority: *static_cast<int*>(out) = c->priority; return 0;
    case ClassGetExcludeUserList: *static_cast<char***>(out) = newTextList(c->excludeUsers); return 0;
    case ClassGetIncludeUserList: *static_cast<char***>(out) = newTextList(c->includeUsers); return 0;
    case ClassGetExcludeGroupList: *static_cast<char***>(out) = newTextList(c->excludeGroups); return 0;
    case ClassGetIncludeGroupList: *static_cast<char***>(out) = newTextList(c->includeGroups); return 0;
    case ClassGetAdmList: *static_cast<char***>(out) = newTextList(c->admins); return 0;
    case ClassGetNqsClass: *static_cast<int*>(out) = 0; return 0;
    case ClassGetNqsSubmit: *static_cast<char**>(out) = nullptr; return 0;
    // An allocated list with no entries rather than null, so the caller can loop over it and pass
    // it to free_strings like the other lists.
    case ClassGetNqsQuery: *static_cast<char***>(out) = newTextList({}); return 0;
    case ClassGetMaxProcessors: *static_cast<int*>(out) = c->maxProcessors; return 0;
    case ClassGetMaxJobs: *static_cast<int*>(out) = c->maxJobs; return 0;
    // This walk takes its position from data_handles, keyed by the class object. A second walk
    // through the same key would disturb it, which is why the users are walked differently below.
    case ClassGetFirstResourceRequirement:
    case ClassGetNextResourceRequirement:
      putObject(out, walk(c, c->resources, spec == ClassGetFirstResourceRequirement), owner);
      return 0;
    case ClassGetComment: *static_cast<char**>(out) = newTextOrNull(c->comment); return 0;
    case ClassGetCkptDir: *static_cast<char**>(out) = newTextOrNull(c->ckptDir); return 0;
    case ClassGetNice: *static_cast<int*>(out) = c->nice; return 0;
    case ClassGetFreeSlots: *static_cast<int*>(out) = c->freeSlots; return 0;
    case ClassGetMaximumSlots: *static_cast<int*>(out) = c->maxSlots; return 0;
    case ClassGetConstraints: *static_cast<int*>(out) = c->constraints; return 0;
    case ClassGetExecutionFactor: *static_cast<int*>(out) = c->execFactor; return 0;
    case ClassGetMaxTotalTasks: *static_cast<int*>(out) = c->maxTotalTasks; return 0;
    case ClassGetPreemptClass: *static_cast<char**>(out) = newTextOrNull(c->preemptRule); return 0;
    case ClassGetStartClass: *static_cast<char**>(out) = newTextOrNull(c->startRule); return 0;
    case ClassGetMaxProtocolInstances: *static_cast<int*>(out) = c->maxProtocolInstances; return 0;
    case ClassGetFirstUser:
    case ClassGetNextUser: {
      // The users' walk has a cursor of its own, apart from the resources' walk.
      if (spec == ClassGetFirstUser) c->userCursor = 0;
      // The cursor lives in the class record and moves on even past the end. With two users, First
      // gives index 0, Next gives 1, and the following Next calls give null until First sets the
      // cursor back to 0.
      const size_t i = static_cast<size_t>(c->userCursor++);
      putObject(out, i < c->users.size() ? c->users[i] : nullptr, owner);
      return 0;
    }
    case ClassGetDefWallClockLimitHard: *static_cast<int64_t*>(out) = c->defaultWallClock.hard; return 0;
    case ClassGetDefWallClockLimitSoft: *static_cast<int64_t*>(out) = c->defaultWallClock.soft; return 0;
  }
  return -1;
}

int resourceReqData(ResourceReqInfo* r, int spec, void* out) {
  switch (spec) {
    case QvDataSpec::ResourceRequirementGetName: *static_cast<char**>(out) = newText(r->name); return 0;
    case QvDataSpec::ResourceRequirementGetValue: *static_cast<int64_t*>(out) = r->amount; return 0;
  }
  return -1;
}

int classUserData(ClassUserInfo* u, int spec, void* out) {
  using namespace QvDataSpec;
  switch (spec) {
    case ClassUserGetName: *static_cast<char**>(out) = newText(u->name); return 0;
    case ClassUserGetMaxIdle: *static_cast<int*>(out) = u->maxIdle; return 0;
    case ClassUserGetMaxQueued: *static_cast<int*>(out) = u->maxQueued; return 0;
    case ClassUserGetMaxJobs: *static_cast<int*>(out) = u->maxJobs; return 0;
    case ClassUserGetMaxTotalTasks: *static_cast<int*>(out) = u->maxTotalTasks; return 0;
  }
  return -1;
}

// Joins the words with single blanks into one text: h1 and h2 give "h1 h2", and an empty list
// gives an allocated "". The caller releases it with one free(), not with free_strings.
char* joinedText(const std::vector<string>& words) {
  string all;
  for (const string& w : words) {
    // Testing the text built so far, not the word's index, keeps a blank from leading the result
    // even when the first words are empty.
    if (all.length() > 0) all += " ";
    all += w;
  }
  return newText(all);
}

int mclusterData(QvMClusterRecord* m, int spec, void* out) {
  using namespace QvDataSpec;
  // Two typed views of the same out pointer. Each case must write through the one that fits its
  // id, because the caller's variable has only that type.
  char** text = static_cast<char**>(out);
  int* number = static_cast<int*>(out);
  switch (spec) {
    case MClusterGetName: *text = newText(m->name); return 0;
    case MClusterGetInboundScheddPort: *number = m->inboundScheddPort; return 0;
    case MClusterGetLocal: *number = m->local; return 0;
    case MClusterGetInboundHosts: *text = joinedText(m->inboundHosts); return 0;
    case MClusterGetOutboundHosts: *text = joinedText(m->outboundHosts); return 0;
    case MClusterGetIncludeUsers: *text = joinedText(m->includeUsers); return 0;
    case MClusterGetExcludeUsers: *text = joinedText(m->excludeUsers); return 0;
    case MClusterGetIncludeGroups: *text = joinedText(m->includeGroups); return 0;
    case MClusterGetExcludeGroups: *text = joinedText(m->excludeGroups); return 0;
    case MClusterGetIncludeClasses: *text = joinedText(m->includeClasses); return 0;
    case MClusterGetExcludeClasses: *text = joinedText(m->excludeClasses); return 0;
    case MClusterGetSecureScheddPort: *number = m->secureScheddPort; return 0;
    case MClusterGetMulticlusterSecurity: *text = newText(m->multiclusterSecurity); return 0;
    case MClusterGetSslCipherList: *text = newText(m->sslCipherList); return 0;
  }
  return -1;
}

}  // namespace

// Creates the query of the kind and makes its handle live. An unknown kind returns before the set
// is touched, so null is never recorded as a live handle.
QV_ELEMENT qv_query(int kind) {
  QvQuery* q = nullptr;
  switch (kind) {
    case QV_QUERY_JOBS: q = new QvQueryJobs(); break;
    case QV_QUERY_MACHINES: q = new QvQueryMachines(); break;
    case QV_QUERY_CLUSTER: q = new QvQueryCluster(); break;
    case QV_QUERY_CLASSES: q = new QvQueryClasses(); break;
    case QV_QUERY_RESERVATIONS: q = new QvQueryReservations(); break;
    case QV_QUERY_MCLUSTER: q = new QvQueryMCluster(); break;
    case QV_QUERY_FAIRSHARE: q = new QvQueryFairShare(); break;
    default: return nullptr;
  }
  MutexLock g(g_queriesMu);
  // q is already a QvQuery* here, so the recorded address is the base address that liveQuery casts
  // back to. Recording the derived pointer could break that cast if the base sat at another
  // offset.
  liveQueries().insert(q);
  return q;
}

// A handle that is not live and a selection the query refuses can both end in -1, so the result
// alone does not tell them apart.
int qv_set_request(QV_ELEMENT query, int request, char** list, int filter) {
  QvQuery* q = liveQuery(query);
  return q != nullptr ? q->setRequest(request, list, filter, CMD_FROM_USER) : -1;
}

// For a handle that is not live both outputs are still set when given: a count of 0 and
// QUERY_BAD_REQUEST. The caller can then read them without first checking the handle.
QV_ELEMENT qv_get_objs(QV_ELEMENT query, int daemon, const char* host, int* count, int* err) {
  QvQuery* q = liveQuery(query);
  if (q == nullptr) {
    if (count != nullptr) *count = 0;
    if (err != nullptr) *err = QUERY_BAD_REQUEST;
    return nullptr;
  }
  return q->getObjs(daemon, host, count, err);
}

// Null means either the end of the answer or a query that is not live; the call has no way to
// report which.
QV_ELEMENT qv_next_obj(QV_ELEMENT query) {
  QvQuery* q = liveQuery(query);
  return q != nullptr ? q->nextObj() : nullptr;
}

int qv_get_data(QV_ELEMENT obj, int spec, void* out) {
  if (out == nullptr) return -1;
  // The lookup must come before the casts below. dynamic_cast reads the object to learn its type,
  // so it may only be given an address the table knows to be live. The owner found here is passed
  // on, so that sub-objects are recorded under the same answer as their parent.
  const void* owner = data_handles::ownerOf(obj);
  if (owner == nullptr) return -1;
  Element* e = static_cast<Element*>(obj);
  // The casts are tried in turn and the first match decides: its -1 is returned as it is, with no
  // later type tried. A new object kind needs its own line here as well as a data function.
  if (Job* job = dynamic_cast<Job*>(e)) return jobData(job, spec, out, owner);
  if (Step* step = dynamic_cast<Step*>(e)) return stepData(step, spec, out, owner);
  if (Credential* c = dynamic_cast<Credential*>(e)) return credentialData(c, spec, out);
  if (QvMachine* m = dynamic_cast<QvMachine*>(e)) return machineData(m, spec, out);
  if (Reservation* r = dynamic_cast<Reservation*>(e)) return reservationData(r, spec, out);
  if (FairShareInfo* f = dynamic_cast<FairShareInfo*>(e)) return fairShareData(f, spec, out);
  if (ClusterQueryInfo* c = dynamic_cast<ClusterQueryInfo*>(e)) return clusterData(c, spec, out, owner);
  if (FloatingResourceInfo* r = dynamic_cast<FloatingResourceInfo*>(e)) return floatingData(r, spec, out);
  if (ClassInfo* c = dynamic_cast<ClassInfo*>(e)) return classData(c, spec, out, owner);
  if (ResourceReqInfo* r = dynamic_cast<ResourceReqInfo*>(e)) return resourceReqData(r, spec, out);
  if (ClassUserInfo* u = dynamic_cast<ClassUserInfo*>(e)) return classUserData(u, spec, out);
  if (QvMClusterRecord* m = dynamic_cast<QvMClusterRecord*>(e)) return mclusterData(m, spec, out);
  // A machine of a step's machine list is known by its name only.
  if (Status* st = dynamic_cast<Status*>(e)) {
    // Any other machine id is refused here, although a QvMachine object would answer it.
    if (spec != QvDataSpec::MachineGetName) return -1;
    *static_cast<char**>(out) = newText(st->machine());
    return 0;
  }
  // Reached by a live object whose type has no data function above.
  return -1;
}

// Drops the answer but leaves the query in the live set, so the handle stays valid and must still
// be given to qv_deallocate.
int qv_free_objs(QV_ELEMENT query) {
  QvQuery* q = liveQuery(query);
  if (q == nullptr) return -1;
  q->freeObjs();
  return 0;
}

int qv_deallocate(QV_ELEMENT query) {
  QvQuery* q = nullptr;
  {
    MutexLock g(g_queriesMu);
    // The erase is both the check and the claim. Done under the lock, it succeeds for one call
    // only, so a second deallocation of the handle gets -1 and the query is deleted once. The
    // handle is cast only after it was found in the set.
    if (liveQueries().erase(query) == 0) return -1;
    q = static_cast<QvQuery*>(query);
  }
  // Runs outside the block that holds g_queriesMu, so other threads can check their handles while
  // the query and its answer are being torn down.
  delete q;
  return 0;
}

// A query that is not live gives 0, the same as a caller who is not an administrator.
int xq_get_administrator(QV_ELEMENT query) {
  QvQuery* q = liveQuery(query);
  return q != nullptr ? q->administrator() : 0;
}

// Printing happens only when print is exactly 1; with any other value the loop ends at once, the
// errors are dropped and the result is 0. *err is cleared at the end, so calling again with the
// same variable does nothing.
int qv_error(QvError** err, int print) {
  if (err == nullptr || *err == nullptr) return 0;
  int n = 0;
  // The texts are the caller's messages to its user, not log lines: no time stamp, each a
  // line of its own.
  for (const QvError* e = *err; print == 1 && e != nullptr; e = e->next()) {
    const string& text = e->text();
    // Skips the empty text before its last character is looked at below, since length() - 1 would
    // wrap around. Skipped texts are not counted: a chain of "a", "" and "b" returns 2.
    if (text.length() == 0) continue;
    // Adds a line end only where the text lacks one, so "no host" and "no host\n" each print as a
    // single line. The text is passed as an argument and not as the format, so a percent sign in
    // it prints as it stands.
    dprintfx(D_ALWAYS | D_NOHEADER, text[text.length() - 1] == '\n' ? "%s" : "%s\n", text.c_str());
    n++;
  }
  delete *err;
  *err = nullptr;
  return n;
}

// Walks to the null end mark, so it fits the lists of newTextList but not the int lists, which
// have no such mark and take a plain free(). The entries go first because the array is what leads
// to them.
void free_strings(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; p++) free(*p);
  free(list);
}
