#include "qvapi/model/Job.h"

#include <typeinfo>

#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockTrace.h"

namespace {
// The function text the jobid lock traces have always carried.
constexpr const char* kIdCaller = "const String& Job::id()";
// Whether two credentials say the same in every attribute. Only plain credentials are
// compared: a class of its own may carry more than these fields.
bool sameCredential(const Credential& a, const Credential& b) {
  if (typeid(a) != typeid(Credential) || typeid(b) != typeid(Credential)) return false;
  return a.userName == b.userName && a.uid == b.uid && a.groupName == b.groupName && a.gid == b.gid &&
         a.flags == b.flags && a.homeDir == b.homeDir && a.errorMsg() == b.errorMsg() && a.attributeCount() == 0 &&
         b.attributeCount() == 0;
}

}  // namespace

Job::Job() {
  steps_.set(new StepList);
  steps_->setJob(this);
}

Job::~Job() {
  // The steps leave the job before the list goes, so their releases do not count on it.
  if (steps_) steps_->setJob(nullptr);
}

void Job::visitFields(FieldVisitor& v) {
  v.ref(QV_SPEC_JOB_CREDENTIAL, credential_);
  v.ref(QV_SPEC_JOB_SUBMITTING_CREDENTIAL, submitCredential_);
  v.field(QV_SPEC_JOB_NUMBER, number_);
  v.field(QV_SPEC_JOB_SCHEDD_HOST, scheddHost_);
  v.field(QV_SPEC_JOB_SUBMIT_HOST, submitHost);
  v.field(QV_SPEC_JOB_COMPLETION_DATE, completionDate);
  v.field(QV_SPEC_JOB_TYPE, type);
  v.field(QV_SPEC_JOB_INTERFACE, interfaceFlag);
  v.field(QV_SPEC_JOB_QUEUE_KEY, queueKey);
  v.field(QV_SPEC_JOB_QUEUE_DATE, queueDate);
  v.field(QV_SPEC_JOB_NAME, name);
  v.field(QV_SPEC_JOB_COMMAND_PORT, commandPort);
  v.field(QV_SPEC_JOB_LAUNCHER_HOST, launcherHost);
  v.ref(QV_SPEC_JOB_STEP_LIST, steps_);
  v.field(QV_SPEC_JOB_SUBMIT_DIR, submitDir);
  v.field(QV_SPEC_JOB_EXECUTABLES, executables);
  v.field(QV_SPEC_JOB_JCF, jcf);
  v.field(QV_SPEC_JOB_CLUSTER_FILES, clusterFiles);
  v.field(QV_SPEC_JOB_CLUSTER_FILE_FLAGS, clusterFileFlags);
  v.ref(QV_SPEC_JOB_CLUSTER_INFO, clusterInfo_);
}

void Job::afterInsert(int spec) {
  if (spec == QV_SPEC_JOB_STEP_LIST && steps_) steps_->setJob(this);
  if (spec == QV_SPEC_JOB_NUMBER || spec == QV_SPEC_JOB_SCHEDD_HOST) resetId();
  if (spec == QV_SPEC_JOB_CREDENTIAL || spec == QV_SPEC_JOB_SUBMITTING_CREDENTIAL) shareEqualCredentials();
}

void Job::shareEqualCredentials() {
  Credential* owner = credential_.get();
  Credential* submitter = submitCredential_.get();
  if (owner != nullptr && submitter != nullptr && owner != submitter && sameCredential(*owner, *submitter))
    submitCredential_.set(owner);
}

const string& Job::id() {
  if (!idBuilt_.load(std::memory_order_acquire)) {
    qv_value_lock(jobidLock_, "jobid lock", kIdCaller);
    if (!idBuilt_.load(std::memory_order_relaxed)) {
      id_ = scheddHost_;
      id_ += ".";
      id_ += number_;
      idBuilt_.store(true, std::memory_order_release);
    }
    qv_value_release(jobidLock_, "jobid lock", kIdCaller);
  }
  return id_;
}

void Job::resetId() {
  ExclusiveHold h(jobidLock_);
  id_.clear();
  idBuilt_.store(false, std::memory_order_release);
}

void Job::setNumber(int n) {
  number_ = n;
  resetId();
}

void Job::setScheddHost(const char* h) {
  scheddHost_ = h;
  resetId();
}

// The id names the job in the reference traces alone: copied only when they print.
int Job::get_ref(const char* label) {
  return tracedGetRef("JOB", dprintf_flag_is_set(D_REFCOUNT) ? id() : string(), label, false);
}

int Job::rel_ref(const char* label) {
  return tracedRelRef("JOB", dprintf_flag_is_set(D_REFCOUNT) ? id() : string(), label, false);
}

string& Job::to_string(string& s) const { return s = const_cast<Job*>(this)->id(); }

int Job::stepHolderRef(const char* label, const string& stepId) {
  const int n = Context::get_ref(label);
  dprintfx(D_REFCOUNT, "%s: Step %s reference count incremented to %d\n", label ? label : "NULL", stepId.c_str(), n);
  return n;
}

int Job::stepHolderUnref(const char* label, const string& stepId) {
  // The release may delete the job: nothing of it is read afterwards.
  const int n = Context::rel_ref(label);
  dprintfx(D_REFCOUNT, "%s: Step %s reference count decremented to %d\n", label ? label : "NULL", stepId.c_str(), n);
  return n;
}
