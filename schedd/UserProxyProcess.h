// UserProxyProcess: the schedd's handle on one child of qvuserproxy, the program that touches a
// job owner's files as the owner (schedd/userproxy/QvUserProxy.h holds the program and the
// record order of the conversation).
//
// The handle starts the child as root on three pipes with "-i" and the mode argument, hands
// it the owner's Credential, drives one conversation (a local copy, a deletion, files sent to
// or received from another cluster's schedd, or the job command file steps of a re-parse), gathers every failure into the caller's message text,
// then ends the child with SIGTERM, adds what the child wrote on its standard error to the
// message text and reaps it on a short-lived thread. The schedd itself never changes
// identity: only the child does, after the exec.
//
// Result codes: 0 success; -1 a failure that leaves the conversation in step (a side not
// ready, a final acknowledgement of -1, a job command file that was not sent); -2 a failure
// whose catalogued message stands in the message text (spawn, identity, a broken stream, an
// acknowledgement of 0); -3 the re-parse gave no usable job.
//
// Message text: writing a catalogued message replaces the text; the proxy's own text and the
// child's standard error are appended after it.
//
// Lifetime: reference counted (Process::get_ref/rel_ref). The creator takes the first
// reference and releases it when done; childTermination() takes a second one for the reaping
// thread, which releases it once the child has ended. The last release deletes the handle.
//
// Thread safety: a conversation runs wholly on its caller's thread; the reaping thread only
// waits for the child and releases its reference.
#ifndef QV_SCHEDD_USERPROXYPROCESS_H
#define QV_SCHEDD_USERPROXYPROCESS_H

#include <functional>
#include <memory>
#include <vector>

#include "lib/Vector.h"
#include "lib/string.h"
#include "qvapi/process/Process.h"

class Credential;
class FileDesc;
class Job;
class QvStream;
class ScheddStep;
class Step;

class UserProxyProcess : public Process {
 public:
  // credential: the owner (not owned; must outlive the conversation). binDir: the local
  // machine's program directory; hostName: its name, for the messages. msg: the caller's
  // message text. mode: "-r", "-w", "-rw", "-d" or a parse argument.
  UserProxyProcess(const Credential* credential, const char* binDir, const char* hostName, string& msg,
                   const char* mode);
  ~UserProxyProcess() override;

  // Child, before the exec: effective user id 0 (the child takes the owner's identity itself).
  int initialize() override;
  void exec_failure() override;

  // 0 or -2: starts the child.
  int spawnChild();
  // 0 or -2: credential down, ready flag up.
  int giveChildIdentity();
  // Reads the ready flag and, after a 0, the proxy's text.
  bool childIsReady();
  // Re-parse steps. sendUsersJCF: 0, or -1 when the file was not sent. getJobObject: reads
  // the job-ready flag and, with 1, decodes the job into job. 0, or -1.
  //
  // getJobObject with flag 1 keeps what the arrived job already is (its id, number, hosts,
  // queue key, credentials, cluster information and cluster files) and takes only the steps
  // of the re-parse, this cluster's classes, defaults and limits applied. Each step's master
  // task variables (executables and their spool places) are saved in the step's schedd record
  // before the decode and put back after it; a step record without saved variables is
  // 2539-878 and -1.
  int sendUsersJCF(const char* jcfPath);
  int getJobObject(Job& job);
  // The re-parse road on a spawned child: identity (a failure becomes 2539-876 alone),
  // sendUsersJCF, getJobObject (a failure there is -3). Unless files follow, the child is
  // ended whatever the result; when they do, the caller's file road ends it.
  int mergeJobObjects(const char* jcfPath, bool filesFollow, Job& job);

  // How a step's schedd record is found (with a step reference for the caller, or null):
  // the schedd's step tree unless a test set another lookup.
  using StepRecordLookup = std::function<ScheddStep*(Step*)>;
  void setStepRecordLookup(StepRecordLookup lookup) { stepRecords_ = std::move(lookup); }

  // Local copy and deletion roads: spawn when asked, the conversation, then the end of the
  // child. 0 or -2.
  int copyLocalFiles(const Vector<string>& sources, const Vector<string>& destinations, bool spawnFirst);
  int doCopyLocalFiles(const Vector<string>& sources, const Vector<string>& destinations, bool identityFirst);
  int deleteFiles(const Vector<string>& names);
  int doDeleteFiles(const Vector<string>& names);

  // Cluster file roads over the transaction stream tx (not owned): the proxy's files relayed
  // to the peer schedd ("-r"), or the peer's files relayed into the proxy ("-w"). Each file
  // is one exchange: the sender's ready-to-send flag, the receiver's ready-to-receive flag,
  // then the content. 0, -1 (a side was not ready, or an error of the file alone) or -2.
  int sendFiles(QvStream& tx, const Vector<string>& names);
  int transmitFilesFromChild(QvStream& tx, const Vector<string>& names);
  int receiveFiles(QvStream& tx, const Vector<string>& names, bool spawnFirst);
  int transmitFilesToChild(QvStream& tx, const Vector<string>& names, bool identityFirst);

  // The positions in the write list of the files the last write-mode road put in place: the
  // content arrived whole and the proxy acknowledged its rename (file acknowledgement 1).
  const std::vector<int>& placedFiles() const { return placed_; }

  // One acknowledgement; kind "copy" or "delete" names the failure message. 0, -1 or -2.
  int receiveAck(const char* kind);

  // Ends the child (once): SIGTERM, its standard error into the log and, when the road failed
  // (a failure text was written), into the message text too (there without the "Received
  // SIGTERM, exiting..." line the child answers the signal with), then the reap on a thread of
  // its own holding a reference.
  void childTermination();

  const string& programPath() const { return program_; }
  const string& modeArgument() const { return mode_; }

  // How long the read of the child's standard error may take, in seconds.
  void setStderrTimeout(int seconds) { stderrTimeout_ = seconds; }

 private:
  static void waitAndDeRef(void* self);
  // Replaces the message text with a catalogued message of set 56.
  void setMessage(int number, const char* fmt, const char* arg = nullptr);
  // Appends the proxy's text that follows a 0 (2539-888 when it cannot be read).
  void appendProxyText();
  // The relay of one file's content; a failure writes 2539-877 and its explanation. 0, -1 for
  // an error of the file alone, -2 when a stream broke (then *upBroken / *txBroken say which).
  int relay(QvStream& tx, bool toChild, const char* name, bool* upBroken, bool* txBroken);

  ScheddStep* stepRecord(Step* step);
  void saveTaskVars(Job& job);
  int restoreTaskVars(Job& job);

  const Credential* credential_;
  StepRecordLookup stepRecords_;
  string host_;
  string program_;
  string mode_;
  string& msg_;
  int stderrTimeout_ = 60;
  FileDesc* fds_[3] = {nullptr, nullptr, nullptr};
  std::unique_ptr<QvStream> down_, up_;
  bool spawned_ = false;
  bool terminated_ = false;
  bool failed_ = false;  // a failure text was written: the child's standard error explains it
  std::vector<int> placed_;
};

#endif
