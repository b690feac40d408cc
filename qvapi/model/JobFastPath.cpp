// Job::routeFastPath: the job on the user proxy pipe. Encoder and decoder are the same
// routing of one field list, so the two sides cannot drift apart.
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/stream/QvStream.h"

namespace {

// A text list longer than this is a damaged stream.
constexpr int kMaxListItems = 1 << 16;

// A cluster file list: its count, then each file's local, remote and resolved remote names.
int routeClusterFiles(QvStream& s, RefList<ClusterFile>& l) {
  int n = l.count();
  if (!s.route(n) || n < 0 || n > kMaxListItems) return 0;
  if (s.encoding()) {
    for (int i = 0; i < n; i++) {
      ClusterFile* f = l.at(i);
      if (!s.route(f->localFile) || !s.route(f->unresolvedRemote) || !s.route(f->resolvedRemote)) return 0;
    }
    return 1;
  }
  l.clear();
  for (int i = 0; i < n; i++) {
    auto* f = new ClusterFile;
    l.append(f);
    if (!s.route(f->localFile) || !s.route(f->unresolvedRemote) || !s.route(f->resolvedRemote)) return 0;
  }
  return 1;
}

int routeTexts(QvStream& s, std::vector<string>& v) {
  int n = static_cast<int>(v.size());
  if (!s.route(n) || n < 0 || n > kMaxListItems) return 0;
  if (s.decoding()) v.assign(static_cast<size_t>(n), string());
  for (string& t : v) {
    if (!s.route(t)) return 0;
  }
  return 1;
}

// A record that may be absent: int 1 and the routed record, or int 0. On decode *rec is a
// new record with one reference (the caller's), or null.
template <class T>
int routeRecord(QvStream& s, T*& rec) {
  int present = rec != nullptr ? 1 : 0;
  if (!s.route(present)) return 0;
  if (s.encoding()) return present ? rec->route(s) : 1;
  rec = nullptr;
  if (present == 0) return 1;
  if (present != 1) return 0;
  ElementPtr e = Element::route_decode(s);
  T* t = element_cast<T>(e).release();
  if (t == nullptr) return 0;
  t->get_ref(__PRETTY_FUNCTION__);
  rec = t;
  return 1;
}

// The job's fast-path fields, in their wire order.
struct JobFastFields {
  int version = Job::kFastPathVersion;
  int number = 0;
  string scheddHost, submitHost, name, launcherHost, submitDir, jcf, idHost;
  int64_t queueDate = 0, completionDate = 0;
  int type = 0, interfaceFlag = 0, queueKey = 0, commandPort = 0;
  std::vector<string> executables;
  RefList<ClusterFile> inputFiles, outputFiles;
  Credential* credential = nullptr;
  Credential* submitCredential = nullptr;
  StepList* steps = nullptr;

  int route(QvStream& s) {
    if (!s.route(version)) return 0;
    // Both ends of the pipe are one installation, so only this layout is read (layout 1
    // carried the cluster files as texts, layout 2 had no id host).
    if (version != Job::kFastPathVersion) {
      dprintfx(D_XDR, "%s: layout version %d is not %d\n", __PRETTY_FUNCTION__, version, Job::kFastPathVersion);
      return 0;
    }
    return s.route(number) && s.route(scheddHost) && s.route(submitHost) && s.route(name) && s.route(launcherHost) &&
           s.route(submitDir) && s.route(jcf) && s.route(queueDate) && s.route(completionDate) && s.route(type) &&
           s.route(interfaceFlag) && s.route(queueKey) && s.route(commandPort) && routeTexts(s, executables) &&
           routeClusterFiles(s, inputFiles) && routeClusterFiles(s, outputFiles) && routeRecord(s, credential) &&
           routeRecord(s, submitCredential) && routeRecord(s, steps) && s.route(idHost);
  }

  // Drops the references a decode took.
  void release() {
    if (credential) credential->rel_ref(__PRETTY_FUNCTION__);
    if (submitCredential) submitCredential->rel_ref(__PRETTY_FUNCTION__);
    if (steps) steps->rel_ref(__PRETTY_FUNCTION__);
    credential = submitCredential = nullptr;
    steps = nullptr;
  }
};

}  // namespace

int Job::routeFastPath(QvStream& s) {
  JobFastFields f;
  if (s.encoding()) {
    f.number = number_;
    f.scheddHost = scheddHost_;
    f.idHost = idHost_;
    f.submitHost = submitHost;
    f.name = name;
    f.launcherHost = launcherHost;
    f.submitDir = submitDir;
    f.jcf = jcf;
    f.queueDate = queueDate;
    f.completionDate = completionDate;
    f.type = type;
    f.interfaceFlag = interfaceFlag;
    f.queueKey = queueKey;
    f.commandPort = commandPort;
    f.executables = executables;
    for (int i = 0; i < clusterInputFiles.count(); i++) f.inputFiles.append(clusterInputFiles.at(i));
    for (int i = 0; i < clusterOutputFiles.count(); i++) f.outputFiles.append(clusterOutputFiles.at(i));
    f.credential = credential_.get();
    f.submitCredential = submitCredential_.get();
    f.steps = steps_.get();
    return f.route(s);
  }
  if (!s.decoding()) return 0;
  if (!f.route(s)) {
    f.release();
    return 0;
  }
  if (f.number != number_) setNumber(f.number);
  if (f.scheddHost != scheddHost_) setScheddHost(f.scheddHost.c_str());
  if (f.idHost != idHost_) {
    idHost_ = f.idHost;
    resetId();
  }
  submitHost = f.submitHost;
  name = f.name;
  launcherHost = f.launcherHost;
  submitDir = f.submitDir;
  jcf = f.jcf;
  queueDate = f.queueDate;
  completionDate = f.completionDate;
  type = f.type;
  interfaceFlag = f.interfaceFlag;
  queueKey = f.queueKey;
  commandPort = f.commandPort;
  executables.swap(f.executables);
  clusterInputFiles.clear();
  clusterOutputFiles.clear();
  for (int i = 0; i < f.inputFiles.count(); i++) clusterInputFiles.append(f.inputFiles.at(i));
  for (int i = 0; i < f.outputFiles.count(); i++) clusterOutputFiles.append(f.outputFiles.at(i));
  credential_.set(f.credential);
  submitCredential_.set(f.submitCredential);
  // A job always has a step list; the old one's steps leave the job.
  StepList* steps = f.steps != nullptr ? f.steps : new StepList;
  if (f.steps == nullptr) steps->get_ref(__PRETTY_FUNCTION__);
  if (steps_) {
    // A step held beyond its list (a schedd's step record) holds the job while it belongs to
    // it; leaving the job, it lets go of those holds, or they would keep the job for good.
    StepList& old = *steps_.get();
    for (int i = 0; i < old.size(); i++) {
      Step* st = old.step(i);
      if (st == nullptr) continue;
      for (int held = st->display_ref() - 1; held > 0; held--) stepHolderUnref(__PRETTY_FUNCTION__, st->id());
    }
    steps_->setJob(nullptr);
  }
  steps_.set(steps);
  steps_->setJob(this);
  f.steps = steps;
  f.release();
  return 1;
}
