/*
 * Stages a job's cluster input and output files between clusters or local paths, removes the
 * copies later, and has a job's command file parsed again. File work goes through a
 * UserProxyProcess made with the owner's credential. Two bits in clusterFileFlags and a placed
 * mark on each input file record what was copied; they are stored in the job queue, and
 * deleteClusterFiles decides from them what it may remove. Input staging must therefore store its
 * bit before it copies, while output sets its bit only after a complete delivery. Handles are
 * reference counted, and each path gives back the reference it took.
 */
#include "schedd/QmJob.h"

#include <cctype>
#include <cstdio>

#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Step.h"
#include "schedd/QmDaemon.h"
#include "schedd/UserProxyProcess.h"

std::atomic<int> QmJob::TEST_live{0};

QmJob::QmJob() { TEST_live++; }

QmJob::~QmJob() { TEST_live--; }

Context* QmJob::createQmJob() { return new QmJob(); }

// Returns 1 at the first step whose setting is neither NOTIFY_ERROR nor NOTIFY_NEVER. Steps set to
// NEVER and ERROR give 0, as does an empty list; null entries are skipped.
int QmJob::jobNotification() {
  StepList& steps = stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* s = steps.step(i);
    if (s == nullptr) continue;
    int n = s->stepVars().notification;
    if (n != StepVars::NOTIFY_ERROR && n != StepVars::NOTIFY_NEVER) return 1;
  }
  return 0;
}

// ---- cluster file staging -------------------------------------------------------------------

namespace {

Mutex g_placeMu;
string g_bin GUARDED_BY(g_placeMu);
string g_host GUARDED_BY(g_placeMu);
// A flag of its own, because an empty directory or host name is a valid override and cannot stand
// for "not set".
bool g_placeSet GUARDED_BY(g_placeMu) = false;

// The schedd whose job queue and machine the staging uses.
QmDaemon* stagingSchedd() { return QmDaemon::theQmDaemon; }

// The proxy's program directory and this machine's name for the proxy's texts.
void proxyPlace(string& bin, string& host) {
  {
    MutexLock g(g_placeMu);
    if (g_placeSet) {
      bin = g_bin;
      host = g_host;
      return;
    }
  }
  // The lock is released by now, so the daemon is asked without holding it. Without a daemon or a
  // local machine both names come back empty.
  QmDaemon* d = stagingSchedd();
  QvMachine* self = d != nullptr ? d->localMachine() : nullptr;
  bin = self != nullptr ? self->bin() : string();
  host = self != nullptr ? self->name() : string();
}

// A new handle for one road with the caller's reference, or null (msg set) when there is no
// owner to run it as.
UserProxyProcess* newProxy(const Credential* owner, const char* mode, string& msg, const string& jobId) {
  if (owner == nullptr) {
    msg.sprintf("Job %s has no owner credential; its cluster files cannot be staged.\n", jobId.c_str());
    return nullptr;
  }
  string bin, host;
  proxyPlace(bin, host);
  auto* p = new UserProxyProcess(owner, bin.c_str(), host.c_str(), msg, mode);
  // Each successful newProxy needs exactly one rel_ref from its caller.
  p->get_ref();
  return p;
}

bool absolute(const string& name) { return name.length() > 0 && name.c_str()[0] == '/'; }

}  // namespace

// A null binDir ends the override, and proxyPlace asks the daemon again; any host name given with
// it is stored but not used.
void QmJob::TEST_setProxyPlace(const char* binDir, const char* hostName) {
  MutexLock g(g_placeMu);
  g_placeSet = binDir != nullptr;
  g_bin = binDir != nullptr ? binDir : "";
  g_host = hostName != nullptr ? hostName : "";
}

bool QmJob::submittedHere() const {
  ClusterInfo* ci = clusterInfo();
  // A job without cluster information never came through another cluster, so it counts as local.
  // Without a multicluster object, only an empty submitting cluster name does.
  if (ci == nullptr) return true;
  QvCluster* c = QvConfig::this_cluster;
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  const bool here = mc != nullptr ? mc->isThisMyLocalCluster(ci->submittingCluster.c_str()) != 0
                                  : ci->submittingCluster.length() == 0;
  // getMCluster handed over a reference; it is returned only after the comparison above has used
  // the object.
  if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
  return here;
}

// The result refers to a string inside f, so it must not be kept longer than f.
const string& QmJob::remoteName(const ClusterFile& f) {
  return f.resolvedRemote.length() > 0 ? f.resolvedRemote : f.unresolvedRemote;
}

int QmJob::storeStagingFlags() {
  QmDaemon* d = stagingSchedd();
  JobQueue* q = d != nullptr ? d->jobQueue() : nullptr;
  // A job not yet in the queue takes its flags with its first store.
  if (q == nullptr || !q->holds(queueKey)) return 0;
  return q->update(this) < 0 ? -1 : 0;
}

// Must succeed before any input file is written: deleteClusterFiles ignores the inputs of a job
// whose bit is not set. If the store fails the bit is taken back and -2 tells the caller not to
// copy.
int QmJob::startInputStaging(const char* kind, string& msg) {
  dprintfx(D_CONVOY, "(CONVOY) %s: copies of input files exist for the %s job.\n", __PRETTY_FUNCTION__, kind);
  clusterFileFlags |= CF_INPUT_COPIES;
  if (storeStagingFlags() == 0) return 0;
  msg.sprintf("Cannot update job %s in JobQueue.\n", id().c_str());
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", __PRETTY_FUNCTION__, msg.c_str());
  // The constant is widened before it is inverted, so the other bits of the flags survive whatever
  // the constant's own type.
  clusterFileFlags &= ~static_cast<int64_t>(CF_INPUT_COPIES);
  return -2;
}

// Called only after a delivery that returned 0. A failed store is just logged, because the files
// have already arrived; the bit stays set in memory.
void QmJob::outputDelivered() {
  clusterFileFlags |= CF_OUTPUT_COPIES;
  if (storeStagingFlags() != 0) dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", id().c_str());
}

int QmJob::sendClusterInputFiles(QvStream& tx, string& msg) {
  if (clusterInputFiles.count() == 0) return 0;
  // The job leaves from its sending cluster: submitted there, it reads the user's own files;
  // otherwise the copies this cluster received.
  ClusterInfo* ci = clusterInfo();
  // With submitting cluster A and sending cluster A the names are the localFile ones; with
  // submitting A and sending B they are the remote names.
  const bool here = ci == nullptr || ci->submittingCluster == ci->sendingCluster;
  Vector<string> names;
  for (int i = 0; i < clusterInputFiles.count(); i++) {
    ClusterFile* f = clusterInputFiles.at(i);
    names.insert(here ? f->localFile : remoteName(*f));
  }
  UserProxyProcess* p = newProxy(credential(), "-r", msg, id());
  if (p == nullptr) return -2;
  const int rc = p->sendFiles(tx, names);
  p->rel_ref();
  return rc;
}

// The proxy belongs to the caller and is only borrowed here. No files means 0 at once, before the
// proxy is even checked for null.
int QmJob::receiveClusterInputFiles(UserProxyProcess* proxy, QvStream& tx, string& msg) {
  if (clusterInputFiles.count() == 0) return 0;
  if (proxy == nullptr) {
    msg.sprintf("Job %s has no user proxy to receive its cluster input files.\n", id().c_str());
    return -2;
  }
  int rc = startInputStaging("remote", msg);
  if (rc != 0) return rc;
  Vector<string> names;
  for (int i = 0; i < clusterInputFiles.count(); i++) names.insert(remoteName(*clusterInputFiles.at(i)));
  proxy->get_ref();
  rc = proxy->receiveFiles(tx, names, false);
  // The indexes count into names, which was filled in the order of clusterInputFiles, so they fit
  // that list too. Marks are set even when rc reports a failure, so files that did arrive can
  // still be deleted later.
  for (int i : proxy->placedFiles())
    if (i >= 0 && i < clusterInputFiles.count()) clusterInputFiles.at(i)->placed = 1;
  proxy->rel_ref();
  if (storeStagingFlags() != 0) dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", id().c_str());
  return rc;
}

int QmJob::copyLocalClusterInputFiles(UserProxyProcess* proxy, string& msg) {
  if (clusterInputFiles.count() == 0) return 0;
  string bad;
  bool unresolved = false;
  for (int i = 0; i < clusterInputFiles.count(); i++)
    unresolved = unresolved || clusterInputFiles.at(i)->resolvedRemote.length() == 0;
  if (unresolved && resolveRemoteClusterFiles(&bad) != 0) {
    msg.sprintf("The cluster input file %s of job %s is not a full path name.\n", bad.c_str(), id().c_str());
    return -2;
  }
  // Every pair is checked before the flag is stored or anything is copied, so one bad name leaves
  // the job untouched by staging. The message names the local file if that is the relative one,
  // otherwise the remote name.
  for (int i = 0; i < clusterInputFiles.count(); i++) {
    ClusterFile* f = clusterInputFiles.at(i);
    if (!absolute(f->localFile) || !absolute(remoteName(*f))) {
      msg.sprintf("The cluster input file %s of job %s is not a full path name.\n",
                  absolute(f->localFile) ? remoteName(*f).c_str() : f->localFile.c_str(), id().c_str());
      return -2;
    }
  }
  int rc = startInputStaging("local", msg);
  if (rc != 0) return rc;
  Vector<string> sources, destinations;
  // Remembers which input file each copied entry came from, as files with equal paths are left
  // out: if file 1 of 0, 1, 2 has the same path on both sides, two entries are copied and pairs
  // holds 0 and 2.
  std::vector<int> pairs;
  for (int i = 0; i < clusterInputFiles.count(); i++) {
    ClusterFile* f = clusterInputFiles.at(i);
    if (f->localFile == remoteName(*f)) continue;
    sources.insert(f->localFile);
    destinations.insert(remoteName(*f));
    pairs.push_back(i);
  }
  const bool spawn = proxy == nullptr;
  UserProxyProcess* p = spawn ? newProxy(credential(), "-rw", msg, id()) : proxy;
  if (p == nullptr) return -2;
  // A borrowed proxy gets a reference here and a new one got it in newProxy, so the single rel_ref
  // below balances both cases.
  if (!spawn) p->get_ref();
  rc = p->copyLocalFiles(sources, destinations, spawn);
  p->rel_ref();
  // A failed copy takes back what it placed, so only a whole copy leaves files of ours.
  if (rc == 0) {
    for (int i : pairs) clusterInputFiles.at(i)->placed = 1;
    if (!pairs.empty() && storeStagingFlags() != 0)
      dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", id().c_str());
  }
  return rc;
}

int QmJob::sendClusterOutputFiles(QvStream& tx, string& msg) {
  if (clusterOutputFiles.count() == 0) return 0;
  Vector<string> names;
  for (int i = 0; i < clusterOutputFiles.count(); i++) names.insert(remoteName(*clusterOutputFiles.at(i)));
  UserProxyProcess* p = newProxy(credential(), "-r", msg, id());
  if (p == nullptr) return -2;
  const int rc = p->sendFiles(tx, names);
  p->rel_ref();
  // A partial send sets no bit, so deleteClusterFiles leaves the output files where they are.
  if (rc == 0) outputDelivered();
  return rc;
}

// Owner and target names come from the caller, not from this job's credential or file list. The
// job's flags are not changed.
int QmJob::receiveClusterOutputFiles(QvStream& tx, const Vector<string>& localNames, const Credential* owner,
                                     string& msg) {
  if (localNames.size() == 0) return 0;
  UserProxyProcess* p = newProxy(owner, "-w", msg, id());
  if (p == nullptr) return -2;
  const int rc = p->receiveFiles(tx, localNames, true);
  p->rel_ref();
  return rc;
}

int QmJob::copyLocalClusterOutputFiles(string& msg) {
  if (clusterOutputFiles.count() == 0) return 0;
  Vector<string> sources, destinations;
  for (int i = 0; i < clusterOutputFiles.count(); i++) {
    ClusterFile* f = clusterOutputFiles.at(i);
    // Output runs from the remote name back to localFile, the reverse of the input copy. Equal
    // paths mean the file is already in its place.
    if (f->localFile == remoteName(*f)) continue;
    sources.insert(remoteName(*f));
    destinations.insert(f->localFile);
  }
  UserProxyProcess* p = newProxy(credential(), "-rw", msg, id());
  if (p == nullptr) return -2;
  const int rc = p->copyLocalFiles(sources, destinations, true);
  p->rel_ref();
  if (rc == 0) outputDelivered();
  return rc;
}

// Works in two stages: collect the names the flags and marks allow, then hand them to one proxy.
// It returns 0 without starting a proxy when nothing qualifies.
int QmJob::deleteClusterFiles(string& msg) {
  const bool inputs = (clusterFileFlags & CF_INPUT_COPIES) != 0 && clusterInputFiles.count() > 0;
  const bool outputs = (clusterFileFlags & CF_OUTPUT_COPIES) != 0 && clusterOutputFiles.count() > 0;
  if (!inputs && !outputs) return 0;
  const bool here = submittedHere();
  Vector<string> names;
  if (inputs)
    for (int i = 0; i < clusterInputFiles.count(); i++) {
      ClusterFile* f = clusterInputFiles.at(i);
      // Only what this schedd put in place: a name the proxy never wrote may be anyone's file.
      if (f->placed == 0 || (here && f->localFile == remoteName(*f))) continue;
      names.insert(remoteName(*f));
    }
  if (outputs)
    for (int i = 0; i < clusterOutputFiles.count(); i++) {
      ClusterFile* f = clusterOutputFiles.at(i);
      // For a job submitted here, equal paths mean the output is the user's own file, not a copy.
      // Output files carry no placed test, so this check alone protects them.
      if (here && f->localFile == remoteName(*f)) continue;
      names.insert(remoteName(*f));
    }
  int rc = 0;
  if (names.size() > 0) {
    UserProxyProcess* p = newProxy(credential(), "-d", msg, id());
    rc = p != nullptr ? p->deleteFiles(names) : -2;
    if (p != nullptr) p->rel_ref();
  }
  // Cleared whatever rc says, so a second call finds nothing to do and returns 0; the first result
  // is the one to act on.
  clusterFileFlags &= ~static_cast<int64_t>(CF_INPUT_COPIES | CF_OUTPUT_COPIES);
  for (int i = 0; i < clusterInputFiles.count(); i++) clusterInputFiles.at(i)->placed = 0;
  if (storeStagingFlags() != 0) dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", id().c_str());
  return rc;
}

namespace {
constexpr size_t kMaxParseArgument = 1023;

bool usableField(const string& v) {
  if (v.length() == 0) return false;
  // An empty value would vanish between two blanks and "a b" would count as two words; either
  // would shift the fields after it. The cast keeps isspace defined for bytes above 127.
  for (const char* p = v.c_str(); *p != '\0'; ++p)
    if (std::isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}
}  // namespace

int QmJob::startUserProxy(QmDaemon& daemon, string& msg, UserProxyProcess*& proxy, const char* fileMode) {
  QmDaemon* d = &daemon;
  QvMachine* self = d->localMachine();
  // Local copies keep the text alive while the other overload works with the bare pointers.
  const string spool = d->spool();
  const string bin = self != nullptr ? self->bin() : string();
  const string host = self != nullptr ? self->name() : string();
  return startUserProxy(spool.c_str(), bin.c_str(), host.c_str(), msg, proxy, fileMode, d);
}

int QmJob::startUserProxy(const char* spoolDir, const char* binDir, const char* hostName, string& msg,
                          UserProxyProcess*& proxy, const char* fileMode, QmDaemon* daemon) {
  const char* fn = "startUserProxy";
  // Stays null only if cluster information or the owner credential is missing. On every later
  // return, failures included, proxy holds one reference that the caller must release.
  proxy = nullptr;
  ClusterInfo* ci = clusterInfo();
  if (ci == nullptr || credential() == nullptr) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER, "%s: job %s has no %s; it cannot be parsed again.\n", fn, id().c_str(),
                 ci == nullptr ? "cluster information" : "owner credential");
    dprintfx(D_ALWAYS, "(CONVOY) %s", msg.c_str());
    return -2;
  }
  char jcfPath[4096];
  // The key is padded to six digits: queueKey 42 gives job000042.jcf in the spool directory.
  std::snprintf(jcfPath, sizeof jcfPath, "%s/job%06d.jcf", spoolDir, queueKey);

  // The proxy splits the argument at white space, so each field must be one word.
  const bool filesFollow = clusterInputFiles.count() > 0;
  const string steps(stepList().size());
  const string number(this->number());
  struct Field {
    const char* what;
    string value;
  };
  const Field fields[] = {{"submit directory", string(submitDir.c_str())},
                          {"job number", number},
                          {"submitting Schedd", ci->submittingSchedd},
                          {"step count", steps},
                          {"executable", executables.empty() ? string() : executables.front()},
                          {"file mode", string(fileMode != nullptr ? fileMode : "")}};
  // The file mode stands last so that it can be dropped, unchecked, when no input files follow.
  // Submit directory /u, job 7, Schedd s1, two steps and executable /u/a then give "-p /u 7 s1 2
  // /u/a".
  const int nFields = filesFollow ? 6 : 5;
  string args("-p");
  const char* bad = nullptr;
  for (int i = 0; i < nFields; i++) {
    if (!usableField(fields[i].value)) bad = fields[i].what;
    args += " ";
    args += fields[i].value;
  }
  // The length counts the leading "-p" and the blanks: 1023 characters pass, 1024 are refused. A
  // field already found bad keeps its own name in the message.
  if (bad == nullptr && static_cast<size_t>(args.length()) > kMaxParseArgument) bad = "parse argument";
  dprintfx(D_CONVOY, "(CONVOY) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
           args.c_str());

  proxy = new UserProxyProcess(credential(), binDir, hostName, msg, args.c_str());
  proxy->get_ref();
  // The re-parse restores each step's saved task variables from the daemon's step records.
  if (daemon != nullptr)
    proxy->setStepRecordLookup(
        [daemon](Step* step) { return daemon->findStep(step, "UserProxyProcess::getJobObject"); });
  // The refusal comes before spawnChild, so no process is started and the job's steps are not
  // touched.
  if (bad != nullptr) {
    dprintfToBuf(msg, D_ALWAYS | D_NLS | D_NOHEADER, 56, 51,
                 "%s2539-876 The Schedd on %s cannot start the qvuserproxy process.\n", "", hostName);
    string line;
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER,
                 "The %s of job %s is empty, holds white space or makes the parse argument longer than %d "
                 "characters.\n",
                 bad, id().c_str(), static_cast<int>(kMaxParseArgument));
    msg += line;
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, msg.c_str());
    return -2;
  }
  // The merge decodes new steps into the job; the records the schedd filed for the old ones
  // would keep steps that belong to no job, so they are filed again with the new steps.
  std::vector<string> previousStepIds;
  // Ids are copied instead of pointers, and before the merge, because the old steps may be gone
  // when refileSteps needs to find their records.
  for (int i = 0; i < stepList().size(); i++)
    if (stepList().step(i) != nullptr) previousStepIds.push_back(stepList().step(i)->id());
  int rc = proxy->spawnChild();
  if (rc == 0) rc = proxy->mergeJobObjects(jcfPath, filesFollow, *this);
  // Also after a failed merge: a decode that went through replaced the steps all the same, and
  // the refusal's clean-up finds the job's steps by their records.
  if (daemon != nullptr) daemon->refileSteps(this, previousStepIds);
  return rc;
}
