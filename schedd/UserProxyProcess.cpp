#include "schedd/UserProxyProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "qvapi/base/QvError.h"
#include "qvapi/base/RouteWord.h"
#include "qvapi/base/errtext.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/FileRecordStream.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/PipedNetFile.h"
#include "qvapi/thread/Thread.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"

namespace {
constexpr int kSet = 56;
// The job on the user proxy pipe: its fixed fast-path form.
constexpr unsigned kJobRouteWord = routeWord(kOriginTool, kOriginSchedd, tx::UserProxy);

// write(2) of a NUL-terminated text: the child between fork and exec may do nothing else.
void childText(const char* s) {
  ssize_t ignored = ::write(2, s, std::strlen(s));
  (void)ignored;
}
void childNumber(long v) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[sizeof buf - 1 - n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && n < 20);
  if (neg) buf[sizeof buf - 1 - n++] = '-';
  ssize_t ignored = ::write(2, buf + sizeof buf - n, static_cast<size_t>(n));
  (void)ignored;
}

// The line qvuserproxy's SIGTERM handler writes as it ends (schedd/userproxy/QvUserProxy.cpp).
constexpr char kExitTrace[] = "Received SIGTERM, exiting...";

// text without its lines that are the proxy's exit trace: the answer to the schedd's own
// SIGTERM, not something the owner should read.
string withoutExitTrace(const string& text) {
  string kept;
  const char* p = text.c_str();
  const char* end = p + text.length();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* lineEnd = nl != nullptr ? nl : end;
    const size_t len = static_cast<size_t>(lineEnd - p);
    const bool trace = len == sizeof kExitTrace - 1 && std::memcmp(p, kExitTrace, len) == 0;
    const char* next = nl != nullptr ? nl + 1 : end;
    if (!trace) kept += string(p, static_cast<int>(next - p));
    p = next;
  }
  return kept;
}

void copyTaskVars(const TaskVars& from, TaskVars& to) {
  to.executable = from.executable;
  to.arguments = from.arguments;
  to.taskExecutable = from.taskExecutable;
  to.execSize = from.execSize;
  to.spoolIndex = from.spoolIndex;
}

// What the arrived job is and keeps through a re-parse that decodes into it: the decode
// brings the re-parsed steps and would otherwise also bring the proxy's idea of the job's
// identity, routing and files. A job that has no identity yet takes the decoded one.
class KeptJobFields {
 public:
  explicit KeptJobFields(Job& job)
      : number_(job.number()),
        scheddHost_(job.scheddHost()),
        idHost_(job.idHost()),
        submitHost_(job.submitHost),
        launcherHost_(job.launcherHost),
        queueKey_(job.queueKey),
        queueDate_(job.queueDate),
        commandPort_(job.commandPort),
        clusterFileFlags_(job.clusterFileFlags),
        credential_(job.credential()),
        submitCredential_(job.submittingCredential()),
        clusterInfo_(job.clusterInfo()) {
    if (credential_ != nullptr) credential_->get_ref(kCaller);
    if (submitCredential_ != nullptr) submitCredential_->get_ref(kCaller);
    if (clusterInfo_ != nullptr) clusterInfo_->get_ref(kCaller);
    for (int i = 0; i < job.clusterInputFiles.count(); i++) inputFiles_.append(job.clusterInputFiles.at(i));
    for (int i = 0; i < job.clusterOutputFiles.count(); i++) outputFiles_.append(job.clusterOutputFiles.at(i));
  }
  ~KeptJobFields() {
    if (credential_ != nullptr) credential_->rel_ref(kCaller);
    if (submitCredential_ != nullptr) submitCredential_->rel_ref(kCaller);
    if (clusterInfo_ != nullptr) clusterInfo_->rel_ref(kCaller);
  }
  KeptJobFields(const KeptJobFields&) = delete;
  KeptJobFields& operator=(const KeptJobFields&) = delete;

  // A job without an identity (no schedd host) is a fresh decode and keeps nothing.
  void restore(Job& job) const {
    if (scheddHost_.length() == 0) return;
    // Only a change rebuilds the id, so an unchanged job keeps the id it was built with.
    if (job.number() != number_) job.setNumber(number_);
    if (std::strcmp(job.scheddHost().c_str(), scheddHost_.c_str()) != 0) job.setScheddHost(scheddHost_.c_str());
    // A job held away from the schedd its id names keeps that name.
    if (idHost_.length() > 0 && job.idHost() != idHost_) {
      job.setScheddHost(idHost_.c_str());
      job.moveScheddHost(scheddHost_.c_str());
    }
    job.submitHost = submitHost_;
    job.launcherHost = launcherHost_;
    job.queueKey = queueKey_;
    // The date the submitting cluster queued the job: the proxy's parse has none, and the
    // central manager compares it to tell the same job sent twice from another of its id.
    job.queueDate = queueDate_;
    // The port the submitting or moving command waits on: its answers go there.
    job.commandPort = commandPort_;
    job.clusterInputFiles.clear();
    job.clusterOutputFiles.clear();
    for (int i = 0; i < inputFiles_.count(); i++) job.clusterInputFiles.append(inputFiles_.at(i));
    for (int i = 0; i < outputFiles_.count(); i++) job.clusterOutputFiles.append(outputFiles_.at(i));
    job.clusterFileFlags = clusterFileFlags_;
    job.setCredential(credential_);
    job.setSubmittingCredential(submitCredential_);
    job.setClusterInfo(clusterInfo_);
  }

 private:
  static constexpr const char* kCaller = "UserProxyProcess::getJobObject";
  int number_;
  string scheddHost_;
  string idHost_;
  SharedText submitHost_;
  SharedText launcherHost_;
  int queueKey_;
  int64_t queueDate_;
  int commandPort_;
  RefList<ClusterFile> inputFiles_;
  RefList<ClusterFile> outputFiles_;
  int64_t clusterFileFlags_;
  Credential* credential_;
  Credential* submitCredential_;
  ClusterInfo* clusterInfo_;
};
}  // namespace

UserProxyProcess::UserProxyProcess(const Credential* credential, const char* binDir, const char* hostName, string& msg,
                                   const char* mode)
    : credential_(credential), host_(hostName), mode_(mode), msg_(msg) {
  program_ = binDir;
  program_ += "/qvuserproxy";
  // Reaped by its own thread (childTermination), not by the daemon's process manager.
  setManaged(false);
}

UserProxyProcess::~UserProxyProcess() {
  down_.reset();
  up_.reset();
  for (FileDesc*& fd : fds_) {
    delete fd;
    fd = nullptr;
  }
}

int UserProxyProcess::initialize() {
  if (seteuid(0) != 0) {
    childText("UserProxyProcess: Unable to SET_EFFECTIVE_ID(0)\n");
    return 255;
  }
  return 0;
}

void UserProxyProcess::exec_failure() {
  const int err = errno;
  childText("UserProxyProcess: Error: exec of ");
  childText(program_.c_str());
  childText(" process failed, errno = ");
  childNumber(err);
  childText(".\n");
}

void UserProxyProcess::setMessage(int number, const char* fmt, const char* arg) {
  // Every text of the set has the empty prefix and this machine's name first, and at most a
  // file or user name after them.
  dprintfToBuf(msg_, D_ALWAYS | D_NLS | D_NOHEADER, kSet, number, fmt, "", host_.c_str(), arg ? arg : "");
  failed_ = true;
}

void UserProxyProcess::appendProxyText() {
  failed_ = true;
  string text;
  if (up_->route(text)) {
    msg_ += text;
  } else {
    string line;
    dprintfToBuf(line, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 63,
                 "%s2539-888 The Schedd on %s cannot read the error message from the qvuserproxy child process.\n", "",
                 host_.c_str());
    msg_ += line;
  }
}

int UserProxyProcess::spawnChild() {
  const char* fn = "UserProxyProcess::spawnChild";
  char* const argv[] = {const_cast<char*>(program_.c_str()), const_cast<char*>("-i"), const_cast<char*>(mode_.c_str()),
                        nullptr};
  const int rc = open(nullptr, fds_, program_.c_str(), argv);
  if (rc < 0) {
    const int err = -rc;
    char buf[128];
    dprintfToBuf(msg_, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 59,
                 "%s2539-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n", "",
                 host_.c_str(), program_.c_str(), err, qv_linux_strerror_r(err, buf, sizeof buf));
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, msg_.c_str());
    return -2;
  }
  spawned_ = true;
  down_.reset(new FileRecordStream(fds_[0], false, QvStream::ENCODE));
  up_.reset(new FileRecordStream(fds_[1], false, QvStream::DECODE));
  return 0;
}

int UserProxyProcess::giveChildIdentity() {
  const char* fn = "UserProxyProcess::giveChildIdentity";
  const char* user = credential_ != nullptr ? credential_->userName.c_str() : "";
  dprintfx(D_CONVOY, "(CONVOY) %s: Writing user %s credential to qvuserproxy child process.\n", fn, user);
  Element* e = const_cast<Credential*>(credential_);
  if (credential_ == nullptr || !down_->route(e) || !down_->endofrecord(1)) {
    dprintfToBuf(msg_, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 60,
                 "%s2539-885 The Schedd on %s cannot write the user %s credentials to the qvuserproxy child process.\n",
                 "", host_.c_str(), user);
    failed_ = true;
    return -2;
  }
  return childIsReady() ? 0 : -2;
}

bool UserProxyProcess::childIsReady() {
  // The first record of the upstream: read where the fresh stream stands.
  int ready = 0;
  if (!up_->route(ready)) {
    setMessage(61, "%s2539-886 The Schedd on %s cannot read the ready flag from the qvuserproxy child process.\n");
    return false;
  }
  if (ready == 0) {
    setMessage(62, "%s2539-887 The qvuserproxy child process cannot continue on %s.\n");
    appendProxyText();
    return false;
  }
  return true;
}

int UserProxyProcess::sendUsersJCF(const char* jcfPath) {
  const char* fn = "UserProxyProcess::sendUsersJCF";
  const int fd = ::open(jcfPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setMessage(51, "%s2539-876 The Schedd on %s cannot start the qvuserproxy process.\n");
    dprintfx(D_ALWAYS | D_CONVOY, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n", fn,
             host_.c_str(), jcfPath);
    return -1;
  }
  ::close(fd);
  up_->skiprecord();
  int ready = 0;
  if (!up_->route(ready) || ready == 0) {
    dprintfx(D_CONVOY, "(CONVOY) %s: Error occured reading the ready flag from qvuserproxy. Received ready = %d\n", fn,
             ready);
    setMessage(51, "%s2539-876 The Schedd on %s cannot start the qvuserproxy process.\n");
    return -1;
  }
  up_->skiprecord();
  string why;
  if (NetFile::send(*down_, jcfPath, &why) < 0) {
    setMessage(52,
               "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the file "
               "%s:\n",
               jcfPath);
    msg_ += why;
    dprintfx(D_CONVOY, "(CONVOY) %s: %s.\n", fn, msg_.c_str());
    return -1;
  }
  return 0;
}

int UserProxyProcess::getJobObject(Job& job) {
  const char* fn = "UserProxyProcess::getJobObject";
  up_->skiprecord();
  int flag = 0;
  if (!up_->route(flag)) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error occurred reading ready flag from qvuserproxy process.\n", fn);
    setMessage(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n");
    return -1;
  }
  if (flag == 2) {
    dprintfx(D_ALWAYS,
             "(CONVOY) %s: qvuserproxy process returned ready flag %d indicating an error occurred during parse.\n", fn,
             flag);
    // The parser's diagnostics are on the child's standard error, which ends with the child.
    failed_ = true;
    childTermination();
    return -1;
  }
  if (flag == 3) {
    dprintfx(D_ALWAYS,
             "(CONVOY) %s: qvuserproxy process returned ready flag %d indicating the step counts do not match "
             "between reparsed job object and submitting cluster's job object.\n",
             fn, flag);
    setMessage(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n");
    return -1;
  }
  if (flag != 1) return 0;
  saveTaskVars(job);
  const KeptJobFields kept(job);
  up_->skiprecord();
  bool decoded;
  {
    RouteWordScope word(*up_, kJobRouteWord);
    decoded = job.routeFastPath(*up_);
  }
  kept.restore(job);
  if (!decoded) {
    setMessage(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n");
    return -1;
  }
  return restoreTaskVars(job);
}

ScheddStep* UserProxyProcess::stepRecord(Step* step) {
  // Without a lookup (no daemon) no step record is found.
  return stepRecords_ ? stepRecords_(step) : nullptr;
}

void UserProxyProcess::saveTaskVars(Job& job) {
  StepList& steps = job.stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* step = steps.step(i);
    if (step == nullptr) continue;
    // The environment is the submitting cluster's; the re-parse gives this cluster's.
    step->stepVars().environment.clear();
    ScheddStep* rec = stepRecord(step);
    if (rec != nullptr) {
      Task* master = step->masterTask();
      TaskVars* saved = nullptr;
      if (master != nullptr) {
        saved = new TaskVars();
        copyTaskVars(master->taskVars(), *saved);
      }
      delete rec->savedTaskVars;
      rec->savedTaskVars = saved;
      rec->rel_stepRef("UserProxyProcess::getJobObject");
    }
    step->stepVars().blocking = StepVars::UNSPECIFIED;
  }
}

int UserProxyProcess::restoreTaskVars(Job& job) {
  StepList& steps = job.stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* step = steps.step(i);
    if (step == nullptr) continue;
    Task* master = step->masterTask();
    if (master == nullptr) continue;
    ScheddStep* rec = stepRecord(step);
    if (rec == nullptr) continue;
    TaskVars* saved = rec->savedTaskVars;
    if (saved != nullptr) copyTaskVars(*saved, master->taskVars());
    rec->rel_stepRef("UserProxyProcess::getJobObject");
    if (saved == nullptr) {
      setMessage(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n");
      return -1;
    }
  }
  return 0;
}

int UserProxyProcess::mergeJobObjects(const char* jcfPath, bool filesFollow, Job& job) {
  int rc = giveChildIdentity();
  if (rc != 0) {
    // The identity step's own message gives way to the re-parse's.
    setMessage(51, "%s2539-876 The Schedd on %s cannot start the qvuserproxy process.\n");
  } else {
    rc = sendUsersJCF(jcfPath);
    if (rc == 0 && getJobObject(job) != 0) rc = -3;
  }
  if (!filesFollow) childTermination();
  return rc;
}

int UserProxyProcess::receiveAck(const char* kind) {
  const char* fn = "UserProxyProcess::receiveAck";
  up_->skiprecord();
  int ack = 0;
  if (!up_->route(ack)) {
    setMessage(64, "%s2539-889 The Schedd on %s cannot read the acknowledgement from the qvuserproxy child process.\n");
    return -2;
  }
  dprintfx(D_CONVOY, "%s: received ack = %d from qvuserproxy.\n", fn, ack);
  if (ack == 0) {
    if (std::strcmp(kind, "copy") == 0)
      setMessage(65, "%s2539-890 The qvuserproxy child process of the Schedd on %s could not copy all files.\n");
    else if (std::strcmp(kind, "delete") == 0)
      setMessage(69, "%s2539-894 The qvuserproxy child process of the Schedd on %s could not delete all files.\n");
    appendProxyText();
    return -2;
  }
  return ack == -1 ? -1 : 0;
}

int UserProxyProcess::doCopyLocalFiles(const Vector<string>& sources, const Vector<string>& destinations,
                                       bool identityFirst) {
  if (identityFirst) {
    const int rc = giveChildIdentity();
    if (rc != 0) return rc;
  }
  Vector<string> s = sources, d = destinations;
  if (!down_->route(s) || !down_->route(d) || !down_->endofrecord(1)) {
    setMessage(54, "%s2539-879 The Schedd on %s cannot write lists of file names to the qvuserproxy child process.\n");
    return -2;
  }
  return receiveAck("copy") < 0 ? -2 : 0;
}

int UserProxyProcess::copyLocalFiles(const Vector<string>& sources, const Vector<string>& destinations,
                                     bool spawnFirst) {
  if (spawnFirst) {
    const int rc = spawnChild();
    if (rc != 0) return rc;
  }
  const int rc = doCopyLocalFiles(sources, destinations, spawnFirst);
  childTermination();
  if (rc == -2) dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "UserProxyProcess::copyLocalFiles", msg_.c_str());
  return rc;
}

int UserProxyProcess::doDeleteFiles(const Vector<string>& names) {
  const int rc = giveChildIdentity();
  if (rc != 0) return rc;
  Vector<string> n = names;
  if (!down_->route(n) || !down_->endofrecord(1)) {
    setMessage(54, "%s2539-879 The Schedd on %s cannot write lists of file names to the qvuserproxy child process.\n");
    return -2;
  }
  return receiveAck("delete") < 0 ? -2 : 0;
}

int UserProxyProcess::deleteFiles(const Vector<string>& names) {
  const int spawned = spawnChild();
  if (spawned != 0) return spawned;
  const int rc = doDeleteFiles(names);
  childTermination();
  if (rc == -2) dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "UserProxyProcess::deleteFiles", msg_.c_str());
  return rc;
}

int UserProxyProcess::relay(QvStream& tx, bool toChild, const char* name, bool* upBroken, bool* txBroken) {
  try {
    if (toChild)
      PipedNetFile::forwardFileToPipe(tx, *up_, *down_);
    else
      PipedNetFile::forwardFileToSocket(tx, *up_, *down_);
    return 0;
  } catch (QvError* thrown) {
    std::unique_ptr<QvError> e(thrown);
    setMessage(52,
               "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the file "
               "%s:\n",
               name);
    e->explainTo(msg_, 0);
    int rc = -1;
    if (e->severity() != 0) {
      rc = -2;
      // The relay closed the descriptor of the stream that broke: that side is not used again.
      const bool pipeSide =
          toChild ? e->code() == PipedNetFile::kDestinationFailed : e->code() == PipedNetFile::kSourceFailed;
      if (pipeSide)
        *upBroken = true;
      else
        *txBroken = true;
    }
    return rc;
  }
}

int UserProxyProcess::transmitFilesFromChild(QvStream& tx, const Vector<string>& names) {
  const char* fn = "UserProxyProcess::transmitFilesFromChild";
  int rc = giveChildIdentity();
  if (rc != 0) return rc;
  Vector<string> list = names;
  if (!down_->route(list) || !down_->endofrecord(1)) {
    setMessage(54, "%s2539-879 The Schedd on %s cannot write lists of file names to the qvuserproxy child process.\n");
    return -2;
  }
  bool upBroken = false, txBroken = false, peerNotReady = false;
  for (int i = 0; i < names.size() && rc == 0; i++) {
    const char* name = names[i].c_str();
    up_->skiprecord();
    int ready = 0;
    if (!up_->route(ready)) {
      setMessage(
          66,
          "%s2539-891 The Schedd on %s cannot read the ready to send flag from the qvuserproxy child process for "
          "file %s.\n",
          name);
      dprintfx(D_ALWAYS, "(CONVOY %s: %s", fn, msg_.c_str());
      ready = 0;
      rc = -2;
      upBroken = true;
    }
    tx.encode();
    if (!tx.route(ready) || !tx.endofrecord(1)) {
      setMessage(
          67, "%s2539-892 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n",
          name);
      rc = -2;
      txBroken = true;
      break;
    }
    if (ready == 0) {
      rc = -2;
      break;
    }
    tx.decode();
    tx.skiprecord();
    int peerReady = 0;
    if (!tx.route(peerReady)) {
      setMessage(55,
                 "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
                 name);
      rc = -2;
      txBroken = true;
      break;
    }
    if (peerReady == 0) {
      rc = -1;
      peerNotReady = true;
      break;
    }
    if (!up_->skiprecord()) {
      setMessage(
          68, "%s2539-893 The Schedd on %s cannot read files over the pipe from the qvuserproxy process for file %s.\n",
          name);
      rc = -2;
      upBroken = true;
      break;
    }
    tx.encode();
    rc = relay(tx, false, name, &upBroken, &txBroken);
  }
  // After a receiver that was not ready the next upstream record is the content the proxy
  // began to write, not its acknowledgement: read as one it would turn the receiver's refusal
  // (-1, which the receiving side reports itself) into a failure of this side with a text
  // made of that content.
  if (!upBroken && !txBroken && !peerNotReady) {
    const int ack = receiveAck("copy");
    if (ack < rc) rc = ack;
  }
  return rc;
}

int UserProxyProcess::sendFiles(QvStream& tx, const Vector<string>& names) {
  const int spawned = spawnChild();
  if (spawned != 0) return spawned;
  const int rc = transmitFilesFromChild(tx, names);
  childTermination();
  if (rc == -2) dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "UserProxyProcess::sendFiles", msg_.c_str());
  return rc;
}

int UserProxyProcess::transmitFilesToChild(QvStream& tx, const Vector<string>& names, bool identityFirst) {
  int rc = 0;
  if (identityFirst) {
    rc = giveChildIdentity();
    if (rc != 0) return rc;
  }
  Vector<string> list = names;
  if (!down_->route(list) || !down_->endofrecord(1)) {
    setMessage(54, "%s2539-879 The Schedd on %s cannot write lists of file names to the qvuserproxy child process.\n");
    return -2;
  }
  bool upBroken = false, txBroken = false;
  placed_.clear();
  for (int i = 0; i < names.size() && rc == 0; i++) {
    const char* name = names[i].c_str();
    tx.decode();
    tx.skiprecord();
    int senderReady = 0;
    if (!tx.route(senderReady)) {
      setMessage(55,
                 "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
                 name);
      rc = -2;
      txBroken = true;
      break;
    }
    if (senderReady == 0) {
      // No answer to the sender; the proxy's flag already written stands where the final
      // acknowledgement is read.
      rc = -1;
      break;
    }
    up_->skiprecord();
    int ready = 0;
    bool readable = true;
    if (!up_->route(ready)) {
      setMessage(56,
                 "%s2539-881 The Schedd on %s cannot read the ready to receive flag from the qvuserproxy child process "
                 "for file %s.\n",
                 name);
      readable = false;
      upBroken = true;
      ready = 0;
    }
    tx.encode();
    if (!tx.route(ready) || !tx.endofrecord(1)) {
      setMessage(
          57, "%s2539-882 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n",
          name);
      txBroken = true;
      rc = -2;
      break;
    }
    if (ready == 0) {
      rc = -2;
      if (readable) {
        const int ack = receiveAck("copy");
        if (ack < rc) rc = ack;
      }
      break;
    }
    tx.decode();
    if (!up_->skiprecord() || !tx.skiprecord()) {
      setMessage(
          58,
          "%s2539-883 The Schedd on %s cannot forward the file %s from the transaction stream to the qvuserproxy "
          "process.\n",
          name);
      rc = -2;
      break;
    }
    rc = relay(tx, true, name, &upBroken, &txBroken);
    if (upBroken || txBroken) break;
    const int ack = receiveAck("copy");
    // Acknowledged after a whole transfer: the proxy renamed the file onto its name.
    if (rc == 0 && ack == 0) placed_.push_back(i);
    if (ack < rc) rc = ack;
  }
  if (!upBroken && !txBroken) {
    const int ack = receiveAck("copy");
    if (ack < rc) rc = ack;
  }
  return rc;
}

int UserProxyProcess::receiveFiles(QvStream& tx, const Vector<string>& names, bool spawnFirst) {
  if (spawnFirst) {
    const int spawned = spawnChild();
    if (spawned != 0) return spawned;
  }
  const int rc = transmitFilesToChild(tx, names, spawnFirst);
  childTermination();
  if (rc == -2) dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "UserProxyProcess::receiveFiles", msg_.c_str());
  return rc;
}

void UserProxyProcess::childTermination() {
  if (!spawned_ || terminated_) return;
  terminated_ = true;
  // Not yet reaped (only the thread below waits for it), so the pid is still this child's.
  ::kill(pid(), SIGTERM);
  // The child's diagnostics: what it wrote until it ended, bounded in time. All of it goes to
  // the log. The message text (which reaches the submitter) gets it only after a failure, as
  // the explanation of that failure, and without the trace of the signal just sent: after a
  // road that went well the child wrote only its traces there, which are the daemon's.
  down_.reset();
  delete fds_[0];
  fds_[0] = nullptr;
  string diagnostics;
  Process::reportStdErr(fds_[2], "qvuserproxy", 0, &diagnostics, stderrTimeout_ * 1000);
  if (failed_) msg_ += withoutExitTrace(diagnostics);
  const int refs = get_ref();
  dprintfx(D_CONVOY, "%s: User proxy process reference count incremented to %d\n", "UserProxyProcess::childTermination",
           refs);
  const int rc =
      Thread::start(ThreadAttrs(), &UserProxyProcess::waitAndDeRef, this, 0, "UserProxyProcess::waitAndDeRef");
  if (rc == Thread::NO_THREAD) {
    // No thread to spare (or a single-threaded process): the child has been told to end, so
    // the wait here is short, and a child left unreaped would stay a zombie.
    waitAndDeRef(this);
  } else if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", rc);
    waitAndDeRef(this);
  }
}

void UserProxyProcess::waitAndDeRef(void* self) {
  UserProxyProcess* p = static_cast<UserProxyProcess*>(self);
  p->wait();
  const int refs = p->display_ref() - 1;
  dprintfx(D_CONVOY, "%s: User proxy process reference count decremented to %d\n", "UserProxyProcess::waitAndDeRef",
           refs);
  p->rel_ref();
}
