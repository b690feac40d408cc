/*
 * Carries a job's attributes through one visitor, keeps its id as a cached text, and turns the
 * remote names of cluster files into full ones. A stored attribute is followed up in
 * afterInsert(), which links the step list back, drops the cached id or merges equal credentials.
 * Changes of host or number end in resetId(), and the next id() call builds the text again under
 * jobidLock_. Job holders and step holders share one reference count but write different trace
 * lines.
 */
#include "qvapi/model/Job.h"

#include <pwd.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockTrace.h"

namespace {
// The function text the jobid lock traces have always carried.
constexpr const char* kIdCaller = "const String& Job::id()";
// Whether two credentials say the same in every attribute. Only plain credentials are
// compared: a class of its own may carry more than these fields.
bool sameCredential(const Credential& a, const Credential& b) {
  if (typeid(a) != typeid(Credential) || typeid(b) != typeid(Credential)) return false;
  // Credentials that hold counted attributes never compare equal, even with the same count,
  // because the attributes themselves are not compared.
  return a.userName == b.userName && a.uid == b.uid && a.groupName == b.groupName && a.gid == b.gid &&
         a.flags == b.flags && a.homeDir == b.homeDir && a.errorMsg() == b.errorMsg() && a.attributeCount() == 0 &&
         b.attributeCount() == 0;
}

}  // namespace

Job::Job() {
  // stepList() and addStep() dereference steps_ without a null check, so the list is made here and
  // not on first use.
  steps_.set(new StepList);
  steps_->setJob(this);
}

Job::~Job() {
  // The steps leave the job before the list goes, so their releases do not count on it.
  if (steps_) steps_->setJob(nullptr);
}

// id_ and addMark are not visited: the id is derived from the hosts and number, and the mark stays
// with this copy of the job.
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
  v.field(QV_SPEC_JOB_CLUSTER_FILES, legacyClusterFiles_);
  v.list(QV_SPEC_JOB_CLUSTER_INPUT_FILES, clusterInputFiles);
  v.list(QV_SPEC_JOB_CLUSTER_OUTPUT_FILES, clusterOutputFiles);
  v.field(QV_SPEC_JOB_CLUSTER_FILE_FLAGS, clusterFileFlags);
  v.ref(QV_SPEC_JOB_CLUSTER_INFO, clusterInfo_);
  v.field(QV_SPEC_JOB_ID_HOST, idHost_);
}

void Job::afterInsert(int spec) {
  if (spec == QV_SPEC_JOB_STEP_LIST && steps_) steps_->setJob(this);
  if (spec == QV_SPEC_JOB_NUMBER || spec == QV_SPEC_JOB_SCHEDD_HOST || spec == QV_SPEC_JOB_ID_HOST) resetId();
  // The two credentials are stored one at a time in either order; the first finds its partner null
  // and nothing happens, the second triggers the comparison.
  if (spec == QV_SPEC_JOB_CREDENTIAL || spec == QV_SPEC_JOB_SUBMITTING_CREDENTIAL) shareEqualCredentials();
}

void Job::shareEqualCredentials() {
  Credential* owner = credential_.get();
  Credential* submitter = submitCredential_.get();
  if (owner != nullptr && submitter != nullptr && owner != submitter && sameCredential(*owner, *submitter))
    submitCredential_.set(owner);
}

const string& Job::id() {
  // The acquire load pairs with the release store below, so a thread that sees true also sees the
  // finished id_ and skips the lock.
  if (!idBuilt_.load(std::memory_order_acquire)) {
    qv_value_lock(jobidLock_, "jobid lock", kIdCaller);
    // Another thread may have built the id while this one waited for the lock.
    if (!idBuilt_.load(std::memory_order_relaxed)) {
      id_ = idHost_.length() > 0 ? idHost_ : string(scheddHost_);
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
  // The number changes before the reset; the other way round, an id() call in between could cache
  // the old number again.
  number_ = n;
  resetId();
}

void Job::setScheddHost(const char* h) {
  scheddHost_ = h;
  resetId();
}

void Job::moveScheddHost(const char* h) {
  // Saved before scheddHost_ is overwritten, and only on the first move. Job e1.1 moved to w1 and
  // then w2 keeps idHost_ "e1"; moved back to e1, idHost_ is emptied and the id is still e1.1.
  if (idHost_.length() == 0) idHost_ = static_cast<const string&>(scheddHost_);
  scheddHost_ = h;
  // The id names the same host as before; once a host is named it stays.
  if (idHost_ == static_cast<const string&>(scheddHost_)) idHost_ = "";
  resetId();
}

// The id names the job in the reference traces alone: copied only when they print.
int Job::get_ref(const char* label) {
  return tracedGetRef("JOB", dprintf_flag_is_set(D_REFCOUNT) ? id() : string(), label, false);
}

int Job::rel_ref(const char* label) {
  // The id is copied before the release, which may delete the job.
  return tracedRelRef("JOB", dprintf_flag_is_set(D_REFCOUNT) ? id() : string(), label, false);
}

string& Job::to_string(string& s) const { return s = const_cast<Job*>(this)->id(); }

int Job::stepHolderRef(const char* label, const string& stepId) {
  // The qualified call bypasses Job::get_ref(), so the step line replaces the usual JOB trace.
  const int n = Context::get_ref(label);
  dprintfx(D_REFCOUNT, "%s: Step %s reference count incremented to %d\n", label ? label : "NULL", stepId.c_str(), n);
  return n;
}

int Job::stepHolderUnref(const char* label, const string& stepId) {
  // The release may delete the job: nothing of it is read afterwards.
  const int n = Context::rel_ref(label);
  // stepId is read after the release, so it must not refer to text that the release could delete.
  dprintfx(D_REFCOUNT, "%s: Step %s reference count decremented to %d\n", label ? label : "NULL", stepId.c_str(), n);
  return n;
}

namespace {
// name with every "$(home)" and "$(user)" replaced.
string expandClusterName(const string& name, const char* user, const char* home) {
  std::string out = name.c_str();
  const struct {
    const char* word;
    const char* value;
  } vars[] = {{"$(home)", home}, {"$(user)", user}};
  for (const auto& v : vars) {
    // A null value leaves its word in the name, while an empty one removes it: "$(home)in.txt"
    // becomes "in.txt".
    if (v.value == nullptr) continue;
    const std::string word = v.word, value = v.value;
    // The search resumes behind the inserted value, so a value containing its own word cannot loop
    // forever.
    for (size_t at = out.find(word); at != std::string::npos; at = out.find(word, at + value.size()))
      out.replace(at, word.size(), value);
  }
  return string(out.c_str());
}
}  // namespace

int Job::resolveRemoteClusterFiles(const char* user, const char* home, string* badName) {
  int rc = 0;
  for (RefList<ClusterFile>* list : {&clusterInputFiles, &clusterOutputFiles}) {
    for (int i = 0; i < list->count(); i++) {
      ClusterFile* f = list->at(i);
      f->resolvedRemote = expandClusterName(f->unresolvedRemote, user, home);
      // An empty name fails too, as its first character is the terminator. The rc test keeps the
      // first failure, with input files checked before output files.
      if (f->resolvedRemote.c_str()[0] != '/' && rc == 0) {
        rc = -1;
        if (badName != nullptr) *badName = f->resolvedRemote;
      }
    }
  }
  return rc;
}

int Job::resolveRemoteClusterFiles(string* badName) {
  Credential* c = credential();
  const string user = c != nullptr ? c->userName : string();
  string home;
  bool known = false;
  if (user.length() > 0) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      // pw_dir points into buf, so the text is copied before the buffer goes.
      home = found->pw_dir;
      known = true;
    }
  }
  return resolveRemoteClusterFiles(user.length() > 0 ? user.c_str() : nullptr, known ? home.c_str() : nullptr, badName);
}

Element* Job::fetch(int spec) {
  if ((spec == QV_SPEC_JOB_CLUSTER_INPUT_FILES && clusterInputFiles.count() == 0) ||
      (spec == QV_SPEC_JOB_CLUSTER_OUTPUT_FILES && clusterOutputFiles.count() == 0) ||
      (spec == QV_SPEC_JOB_ID_HOST && idHost_.length() == 0))
    return nullptr;
  return ModelContext::fetch(spec);
}
