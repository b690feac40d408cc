// Test helpers for running the real Qorva_schedd against scripted peers on loopback: the
// program runner (scratch directories, configuration, log waits), a fake central manager
// (negotiator and collector listeners that record what arrives and answer as scripted) and a
// fake submitter (GetJobid and a JobArrived conversation with knobs to stop or cut it, or to
// announce an older protocol version), a fake master (CMtimeout 66 in, CM_Notify 67 out), and
// the runner of qv_schedd_peer, the program that speaks to the schedd as another user.
//
// Each fake implements a peer interface (CentralManagerPeer, SubmitterPeer, MasterPeer) so the
// real programs can stand in for them later.
//
// Test-only. Thread safety: the fakes record under their own lock; the runner belongs to the
// test thread.
#ifndef QV_SCHEDD_TESTING_SCHEDDFAKEPEERS_H
#define QV_SCHEDD_TESTING_SCHEDDFAKEPEERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <signal.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/element/Element.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/FairShareHashtable.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/datum.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/base/Mutex.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "schedd/testing/ScheddWireWalk.h"
#include "tests/common/FreePort.h"
#include "tests/common/ChildEnvironment.h"
#include "tests/support/TextChecks.h"

namespace schedd_test {

using SteadyClock = std::chrono::steady_clock;

using qv_test::freePort;

// Polls pred until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& pred, int seconds = 20) {
  auto end = SteadyClock::now() + std::chrono::seconds(seconds);
  while (SteadyClock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling with a deadline
  }
  return pred();
}

// e encoded under route word, as a stream with that word would send it.
inline std::string encodedUnder(Element* e, unsigned word) {
  MemoryStream m;
  m.encode();
  RouteWordScope scope(m, word);
  if (!m.route(e)) return std::string();
  return std::string(m.bytes(), static_cast<size_t>(m.size()));
}

// What the schedd sent the central manager, in arrival order.
struct CmRecord {
  int number = 0;                                    // transaction number
  std::string jobId;                                 // 7: the job's id
  int steps = -1;                                    // 7: its step count
  int ending = -1;                                   // 7: the integer element after the job
  int64_t startTime = -1;                            // 7: its first step's start time
  std::string wire;                                  // 7: the XDR bytes of the record after the control word
  std::string stepId;                                // step reports
  int dispatch = 0;                                  // step reports
  int code = -1;                                     // 10 with a completion code: that code
  std::string machine;                               // 11: the machine that rejected the step
  int scheddState = -1;                              // 19: the schedd's daemon state it reported
  int idle = -1, total = -1, held = -1;              // 19: its step counts
  std::string tableName;                             // 153: the table's name
  std::map<std::string, double> usage;               // 153: cpu by key ("USER_x")
  int resNumber = -1;                                // 123: the request's number
  int admin = -1;                                    // 123: its administrator flag
  std::string owner, group, scheddHost, submitHost;  // 123: the names the schedd put in
};

// The central manager as the schedd sees it.
class CentralManagerPeer {
 public:
  virtual ~CentralManagerPeer() = default;
  virtual int negotiatorPort() const = 0;
  virtual int collectorPort() const = 0;
  // Waits until a transaction with number has arrived n times.
  virtual bool awaitNumber(int number, int n = 1, int seconds = 20) = 0;
  virtual std::vector<CmRecord> records() = 0;
};

class FakeCentralManager : public CentralManagerPeer {
 public:
  // Answer of JobNew: 1 acknowledges; closing without an answer makes the schedd retry.
  std::atomic<bool> answerJobNew{true};
  // What ReservationSync (132) returns to the schedd (references are the test's).
  std::vector<Context*> reservationsToSend;
  // Answer of ScheddInfo: the FAIR_SHARE_INTERVAL (-2 closes without an answer).
  std::atomic<int> fairShareInterval{-1};
  // ReservationSync: kSyncNormal answers as scripted; kSyncStray sends a string element where
  // a reservation or the end should come; kSyncClose reads the schedd's part and closes.
  enum { kSyncNormal = 0, kSyncStray = 1, kSyncClose = 2 };
  std::atomic<int> syncMode{kSyncNormal};
  // Answer of MakeReservation (123): the result code (kNoAnswer closes without one).
  static constexpr int kNoAnswer = -100;
  std::atomic<int> makeAnswer{0};
  // Answer of SendFairShareData (153); kNoAnswer closes without one.
  std::atomic<int> fairShareDataAnswer{168};

  FakeCentralManager()
      : negotiator_([this](int w, NetRecordStream& s) { return serve(w, s); }),
        collector_([this](int w, NetRecordStream& s) { return serve(w, s); }) {}

  int negotiatorPort() const override { return negotiator_.port(); }
  int collectorPort() const override { return collector_.port(); }
  bool awaitNumber(int number, int n = 1, int seconds = 20) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    MutexLock lk(mu_);
    while (countLocked(number) < n)
      if (!cv_.waitUntil(deadline)) return countLocked(number) >= n;
    return true;
  }
  int count(int number) {
    MutexLock g(mu_);
    return countLocked(number);
  }
  std::vector<CmRecord> records() override {
    MutexLock g(mu_);
    return records_;
  }

 private:
  int countLocked(int number) REQUIRES(mu_) {
    int n = 0;
    for (const CmRecord& r : records_) n += r.number == number;
    return n;
  }
  bool serve(int word, NetRecordStream& s) {
    CmRecord r;
    r.number = word & 0x00FFFFFF;
    bool goOn = true;
    switch (r.number) {
      case 22:
      case 24:
        // The notice is an empty record.
        xdrrec_skiprecord(s.xdrs());
        break;
      case 7: {
        // The record is kept as it came (for tests of its bytes) and decoded from the copy.
        r.wire = readStreamRecord(s);
        MemoryStream m(r.wire.data(), static_cast<int>(r.wire.size()));
        m.decode();
        RouteWordScope scope(m, static_cast<unsigned>(word));
        Element* e = nullptr;
        if (Element::route_decode(m, e) && e != nullptr) {
          if (Job* j = dynamic_cast<Job*>(e)) {
            r.jobId = j->id().c_str();
            r.steps = j->stepList().size();
            if (r.steps > 0) r.startTime = j->stepList().step(0)->startTime;
          }
          discardElement(e);
        }
        Element* end = nullptr;
        if (Element::route_decode(m, end) && end != nullptr) {
          end->to_int(r.ending);
          discardElement(end);
        }
        s.skiprecord();
        if (answerJobNew.load())
          send_ack(s, 1);
        else
          goOn = false;
        break;
      }
      case 19: {
        // The schedd's machine record travels as one datum holding its encoding.
        datum body;
        if (s.route(body)) {
          MemoryStream inner(&body, QvStream::DECODE);
          inner.decode();
          auto* m = new QvMachine();
          m->get_ref("FakeCentralManager");
          Element* e = m;
          if (Element::route_decode(inner, e)) {
            r.scheddState = m->scheddState();
            r.idle = m->scheddIdleJobs();
            r.total = m->scheddTotalJobs();
            r.held = m->scheddHeldJobs();
          }
          m->rel_ref("FakeCentralManager");
        }
        s.skiprecord();  // through the stream, which then knows the record is done
        int v = fairShareInterval.load();
        if (v == -2)
          goOn = false;
        else
          send_ack(s, v);
        break;
      }
      case 132: {
        // ReservationSync: the schedd's reservations (their count in steps, the marker in
        // ending), then the scripted reservations back and the schedd's int 0 (in dispatch).
        r.steps = 0;
        for (;;) {
          Element* e = nullptr;
          if (!Element::route_decode(s, e) || e == nullptr) break;
          if (dynamic_cast<Context*>(e) != nullptr) {
            r.steps++;
            discardElement(e);
            continue;
          }
          e->to_int(r.ending);
          discardElement(e);
          break;
        }
        s.skiprecord();
        if (syncMode.load() == kSyncClose) {
          goOn = false;
          break;
        }
        s.encode();
        {
          MutexLock g(mu_);
          for (Context* c : reservationsToSend) {
            Element* e = c;
            s.route(e);
          }
        }
        if (syncMode.load() == kSyncStray) {
          Element* stray = Element::allocate_string("stray");
          s.route(stray);
          stray->deallocate();
        }
        Element* end = Element::allocate_int(0);
        s.route(end);
        end->deallocate();
        s.endofrecord(1);
        s.decode();
        s.route(r.dispatch);
        s.skiprecord();
        break;
      }
      case 153: {
        string name;
        FairShareHashtable table("FakeCentralManager");
        if (s.route(name) && table.routeFastPath(s, "FakeCentralManager")) {
          r.tableName = name.c_str();
          table.forEach([&](const string& key, FairShareData* d) { r.usage[key.c_str()] = d->cpu(); });
        }
        s.skiprecord();
        if (fairShareDataAnswer.load() == kNoAnswer)
          goOn = false;
        else
          send_ack(s, fairShareDataAnswer.load());
        break;
      }
      case 123: {
        Element* e = nullptr;
        if (Element::route_decode(s, e) && e != nullptr) {
          if (auto* p = dynamic_cast<QvMakeReservationParms*>(e)) {
            r.resNumber = p->number;
            r.admin = p->isAdmin;
            r.owner = p->owner.c_str();
            r.group = p->ownerGroup.c_str();
            r.scheddHost = p->scheddHost.c_str();
            r.submitHost = p->submitHost.c_str();
          }
          discardElement(e);
        }
        s.skiprecord();
        if (makeAnswer.load() == kNoAnswer)
          goOn = false;
        else
          send_ack(s, makeAnswer.load());
        break;
      }
      case 8:
      case 9:
      case 10:
      case 11:
      case 12:
      case 98:
      case 99:
      case 114: {
        string id;
        s.route(id);
        s.route(r.dispatch);
        r.stepId = id.c_str();
        // The completion report carries the code, the reject report the machine.
        if (r.number == 10) {
          int code = 0;
          if (s.route(code)) r.code = code;
        } else if (r.number == 11) {
          string m;
          if (s.route(m)) r.machine = m.c_str();
        }
        s.skiprecord();
        send_ack(s, 1);
        break;
      }
      default: goOn = false;
    }
    {
      MutexLock g(mu_);
      records_.push_back(r);
    }
    cv_.signalAll();
    return goOn;
  }

  Mutex mu_;
  CondVar cv_{&mu_};
  std::vector<CmRecord> records_ GUARDED_BY(mu_);
  // Declared last: their threads use the members above.
  ScriptedDaemon negotiator_;
  ScriptedDaemon collector_;
};

// One scripted conversation on a connection to the schedd: body writes and reads as it
// likes; the result is kept for the test.
class ScriptTx : public OutboundTransAction {
 public:
  using Body = std::function<int(QvStream&)>;
  ScriptTx(int number, Body body) : OutboundTransAction(number, SOCKET_STREAM), body_(std::move(body)) {
    setRouteNibbles(kOriginCommand, kOriginSchedd);
  }
  void do_command() override { status_ = body_(*stream_) ? 1 : 0; }
  int reInit(int) override { return _reinit_rc = 0; }
  void dequeued() override {
    if (isQueued()) {
      MutexLock g(mu);
      done = true;
      cv.signalAll();
    }
    OutboundTransAction::dequeued();
  }
  Mutex mu;
  CondVar cv{&mu};
  bool done GUARDED_BY(mu) = false;

 private:
  Body body_;
};

// Runs one conversation with the schedd on its stream port and waits until it ended.
inline bool converse(int port, int number, ScriptTx::Body body, const char* host = "127.0.0.1") {
  auto* q = new MachineQueue(host, port, "Qorva_schedd", SOCKET_STREAM);
  auto* tx = new ScriptTx(number, std::move(body));
  tx->get_ref("converse");
  q->enQueue(tx, nullptr);
  bool ended = true;
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    MutexLock lk(tx->mu);
    while (!tx->done)
      if (!tx->cv.waitUntil(deadline)) {
        ended = tx->done;
        break;
      }
  }
  q->deleteQueue();
  tx->rel_ref("converse");
  return ended;
}

// The control word of a command's transaction to the schedd.
inline int commandWord(int number) { return (kOriginCommand << 28) | (kOriginSchedd << 24) | (number & 0x00FFFFFF); }

// One conversation on a connection of its own whose auth record announces protocol version
// (the library's queues always announce the current one). False when no connection could be
// made or authenticated; otherwise body's result.
inline bool converseAsVersion(int port, int number, int version, const ScriptTx::Body& body) {
  FileDesc* fd = FileDesc::connect("127.0.0.1", port, 5000);
  if (fd == nullptr) return false;
  AuthPayload p;
  p.magic = AuthRecord::kMagic;
  p.target.host = "127.0.0.1";
  p.target.port = port;
  p.senderCode = kOriginCommand;
  p.version = version;
  AuthRecord r;
  r.version = version;
  r.senderCode = kOriginCommand;
  r.senderHost = "localhost";
  Bytes payload;
  string err;
  MungeAuthenticator munge;
  if (p.encode(payload) < 0 || munge.credential(payload, r.credential, err) < 0 ||
      AuthHandshake::sendRecord(fd->fd(), r, err) < 0) {
    delete fd;
    return false;
  }
  NetRecordStream s(fd, true, QvStream::ENCODE);
  s.setTimeoutMs(20000);
  s.setPeerVersion(version);
  s.encode();
  int word = commandWord(number);
  if (!s.route(word) || !s.endofrecord(0)) return false;
  return body(s) != 0;
}

// A query client as the schedd sees it (DaemonInfo, 82).
class QueryClientPeer {
 public:
  virtual ~QueryClientPeer() = default;
  // The values of the performance record answered to a request of kind flags, in their
  // order (empty when no record came back).
  virtual std::vector<int> daemonInfo(int flags) = 0;
};

class FakeQueryClient : public QueryClientPeer {
 public:
  explicit FakeQueryClient(int port) : port_(port) {}
  std::vector<int> daemonInfo(int flags) override {
    std::vector<int> values;
    converse(port_, 82, [&](QvStream& s) {
      auto* parms = new QueryParms;
      parms->get_ref("FakeQueryClient");
      parms->flags = flags;
      s.encode();
      Element* e = parms;
      int sent = s.route(e) && s.endofrecord(1);
      parms->rel_ref("FakeQueryClient");
      if (!sent) return 0;
      s.decode();
      Element* got = nullptr;
      if (!Element::route_decode(s, got) || got == nullptr) return 1;  // closed without an answer
      if (auto* d = dynamic_cast<ScheddPerfData*>(got))
        for (int n = 1; n <= ScheddPerfData::kValues; n++) values.push_back(d->value(n));
      discardElement(got);
      s.skiprecord();
      return 1;
    });
    return values;
  }
  static constexpr int kPerformance = 0x80;

 private:
  int port_;
};

// The submit command as the schedd sees it.
class SubmitterPeer {
 public:
  virtual ~SubmitterPeer() = default;
  // GetJobid: the host text and the number (-1 when none).
  virtual bool getJobid(std::string& host, int& number) = 0;
};

// Knobs of one JobArrived conversation.
struct ArrivalScript {
  std::vector<std::string> files;  // the executables' contents, in order
  int cutFile = -1;                // this file is cut off: the connection closes in its middle
  bool sendJcfFlag = true;
  int jcfFlag = 1;
  std::string jcf = "# @ queue\n";
  bool cutJcf = false;
  bool cutJob = false;  // the job's record ends half-way (nothing more is sent)
  // Edits the job's encoded bytes before they are sent (a whole record of its own); the
  // conversation then only waits for an answer.
  std::function<void(std::string&)> corruptJob;
  // Called between the first answer and the files (the conversation stops while it runs).
  std::function<void()> afterFirstAck;
  // Called with half of file cutFile sent, before the connection closes.
  std::function<void()> midFile;
  // Called with every file sent, before the second answer is read.
  std::function<void()> afterFiles;
  // The protocol version the submitter announces (0: the library's). Before version 100 a
  // submitter sends no job command file flag and no file after the executables.
  int announceVersion = 0;
  // SubmitJob instead of JobArrived: the schedd numbers the job, and its first answer also
  // carries the host and the number (ArrivalResult's numberedBy and number).
  bool scheddNumbers = false;
};

// What the schedd answered.
struct ArrivalResult {
  int firstAck = -9;
  int secondAck = -9;
  // What a SubmitJob's first answer named ("" and -1 when it named nothing).
  std::string numberedBy;
  int number = -1;
  // False when the conversation was still going at the fake's time limit (converse's 30 s):
  // the schedd neither answered nor closed the connection.
  bool ended = false;
};

class FakeSubmitter : public SubmitterPeer {
 public:
  FakeSubmitter(int port, const std::string& scratch)
      : port_(port), scratch_(scratch), savedSettings_(MachineQueue::settings()) {
    MachineQueueSettings settings;
    settings.authenticator = &munge_;
    settings.senderCode = kOriginCommand;
    settings.senderHost = "localhost";
    settings.localHost = "localhost";
    settings.connectTimeoutMs = 5000;
    settings.retryDelayMs = 100;
    MachineQueue::setSettings(settings);
  }
  // The settings point at this object's authenticator: the earlier ones come back.
  ~FakeSubmitter() override { MachineQueue::setSettings(savedSettings_); }

  bool getJobid(std::string& host, int& number) override {
    bool ok = false;
    converse(port_, 30, [&](QvStream& s) {
      s.encode();
      if (!s.endofrecord(1)) return 0;
      s.decode();
      string h;
      ok = s.route(h) && s.route(number);
      host = h.c_str();
      s.skiprecord();
      return 1;
    });
    return ok;
  }

  // Sends job as the submit command does, following script.
  ArrivalResult sendJob(Job* job, const ArrivalScript& script) {
    ArrivalResult r;
    std::vector<std::string> paths;
    for (size_t i = 0; i < script.files.size(); i++) {
      std::string p = scratch_ + "/exe." + std::to_string(i);
      writeFile(p, script.files[i]);
      paths.push_back(p);
    }
    std::string jcfPath = scratch_ + "/job.jcf";
    writeFile(jcfPath, script.jcf);
    const bool sendsJcf = script.announceVersion == 0 || script.announceVersion >= 100;
    auto body = [&](QvStream& s) {
      s.encode();
      if (script.cutJob) {
        sendSpoiled(s, job, nullptr);
        return 0;
      }
      if (script.corruptJob) {
        sendSpoiled(s, job, script.corruptJob);
        recv_ack(s, r.firstAck);
        return 1;
      }
      {
        RouteWordScope scope(s, kArrivalWord);
        Element* e = job;
        if (!s.route(e) || !s.endofrecord(1)) return 0;
      }
      if (script.scheddNumbers) {
        s.decode();
        string host;
        int ack = -9, number = -1;
        if (!s.route(ack) || !s.route(host) || !s.route(number)) return 1;
        s.skiprecord();
        r.firstAck = ack;
        r.numberedBy = host.c_str();
        r.number = number;
        if (ack != 1) return 1;
      } else if (!recv_ack(s, r.firstAck) || r.firstAck != 1) {
        return 1;
      }
      if (script.afterFirstAck) {
        // Whatever the test does meanwhile may need thread control, which this conversation holds.
        ThreadControlReleaser free;
        script.afterFirstAck();
      }
      if (job->type != Job::INTERACTIVE) {
        s.encode();
        for (size_t i = 0; i < paths.size(); i++) {
          if (static_cast<int>(i) == script.cutFile) {
            cutTransfer(s, script.files[i]);
            if (script.midFile) {
              ThreadControlReleaser free;
              script.midFile();
            }
            return 0;
          }
          if (NetFile::send(s, paths[i].c_str()) < 0) return 0;
        }
        if (!sendsJcf) {
          // An older submitter goes on to the second answer.
        } else if (script.sendJcfFlag) {
          int flag = script.jcfFlag;
          if (!s.route(flag) || !s.endofrecord(1)) return 0;
          if (flag != 0) {
            if (script.cutJcf) {
              cutTransfer(s, script.jcf);
              return 0;
            }
            if (NetFile::send(s, jcfPath.c_str()) < 0) return 0;
          }
        } else {
          s.endofrecord(1);
          return 0;  // the connection closes where the flag should be
        }
      }
      if (script.afterFiles) {
        ThreadControlReleaser free;
        script.afterFiles();
      }
      if (!recv_ack(s, r.secondAck) || r.secondAck != 1) return 1;
      s.encode();
      int none = 0;
      return s.route(none) && s.endofrecord(1) ? 1 : 0;
    };
    const int transaction = script.scheddNumbers ? kSubmitJob : 34;
    if (script.announceVersion != 0) {
      converseAsVersion(port_, transaction, script.announceVersion, body);  // its reads end on their time-out
      r.ended = true;
    } else {
      r.ended = converse(port_, transaction, body);
    }
    return r;
  }

  // The route word the job travels under in JobArrived.
  static constexpr unsigned kArrivalWord = routeWord(kOriginCommand, kOriginSchedd, tx::JobArrived);
  // The transaction of a job the schedd numbers itself.
  static constexpr int kSubmitJob = 157;

 private:
  // Job's encoding as one record: edited by corrupt, or without it cut to its first half
  // (padded to whole XDR units). The bytes go out word by word through the stream's own routing, so the
  // record of the transaction's control word is ended first, as for any request.
  static void sendSpoiled(QvStream& s, Job* job, const std::function<void(std::string&)>& corrupt) {
    std::string bytes = encodedUnder(job, kArrivalWord);
    if (corrupt)
      corrupt(bytes);
    else
      bytes = bytes.substr(0, bytes.size() / 2);
    bytes.resize((bytes.size() + 3) & ~static_cast<size_t>(3), '\0');
    for (size_t at = 0; at < bytes.size(); at += 4) {
      uint32_t net = 0;
      memcpy(&net, bytes.data() + at, 4);
      int word = static_cast<int>(ntohl(net));
      if (!s.route(word)) return;
    }
    s.endofrecord(1);
  }

  // Announces the whole size, sends half of the bytes and stops.
  static void cutTransfer(QvStream& s, const std::string& bytes) {
    int64_t size = static_cast<int64_t>(bytes.size());
    s.route(size);
    s.endofrecord(1);
    std::string half = bytes.substr(0, bytes.size() / 2);
    datum d;
    d.assign(half.data(), static_cast<int>(half.size()));
    s.route(d);
    s.endofrecord(1);
  }

  MungeAuthenticator munge_;
  int port_;
  std::string scratch_;
  MachineQueueSettings savedSettings_;
};

// The real Qorva_schedd in a scratch directory with its own ports.
class ScheddRunner {
 public:
  ScheddRunner() {
    for (const char* d : {"log", "spool", "comm", "peer"}) mkdir((dir / d).c_str(), 0755);
    writeFile(dir / "admin", "localhost: type = machine\n");
    stream = freePort();
    status = freePort();
  }
  ~ScheddRunner() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void configure(const CentralManagerPeer* cm, const std::string& extra) {
    cm_ = cm;
    extra_ = extra;
    std::string text = "ADMIN_FILE = " + (dir / "admin") + "\nLOCAL_MACHINE = localhost\nADMIN_ACCOUNT = root\n" +
                       "LOG = " + (dir / "log") + "\nSPOOL = " + (dir / "spool") + "\nCOMM = " + (dir / "comm") +
                       "\nSCHEDD_STREAM_PORT = " + std::to_string(stream) +
                       "\nSCHEDD_STATUS_PORT = " + std::to_string(status) +
                       "\nALLOW_ROOT_JOBS = true\nSCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_DAEMON\n"
                       "MACHINE_QUEUE_RETRY_DELAY = 1\nMACHINE_QUEUE_RETRY_MAX = 1\n";
    // The tests read the whole log: it must not roll over to SchedLog.old (64,000 bytes by
    // default, which a few jobs at full debug pass) between a line and its reader.
    if (extra.find("MAX_SCHEDD_LOG") == std::string::npos) text += "MAX_SCHEDD_LOG = 100000000\n";
    if (cm != nullptr)
      text += "CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm->negotiatorPort()) +
              "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(cm->collectorPort()) + "\n";
    if (extra.find("SCHEDD_INTERVAL") == std::string::npos) text += "SCHEDD_INTERVAL = 0\n";
    writeFile(dir / "Qorva_config", text + extra);
  }
  std::string log() { return fileText(dir / "log/SchedLog"); }
  // Starts the program and waits until it has set its timers. A port another process took
  // between our choice and the program's bind is chosen anew.
  bool start() {
    for (int attempt = 0; attempt < 5; attempt++) {
      unlink((dir / "log/SchedLog").c_str());
      // Made before the fork: the fake peers' threads run while the test forks.
      ChildEnvironment vars;
      vars.set("QORVA_CONFIG", dir / "Qorva_config");
      char** envp = vars.data();
      char* const argv[] = {const_cast<char*>("Qorva_schedd"), nullptr};
      const std::string err = dir / "stderr";
      pid = fork();
      if (pid < 0) return false;
      if (pid == 0) {
        umask(022);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e >= 0) dup2(e, 2);
        execve(QV_BIN_DIR "/Qorva_schedd", argv, envp);
        _exit(127);
      }
      bool ready = eventually([&] {
        std::string t = log();
        return t.find("init_wakeup_timers:") != std::string::npos ||
               t.find("Address already in use") != std::string::npos;
      });
      if (ready && log().find("Address already in use") == std::string::npos) return true;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
      if (!ready) return false;
      stream = freePort();
      status = freePort();
      configure(cm_, extra_);
    }
    return false;
  }
  bool awaitLog(const std::string& needle, int n = 1, int seconds = 20) {
    return eventually([&] { return countIn(log(), needle) >= n; }, seconds);
  }
  static int countIn(const std::string& text, const std::string& needle) { return qv_test::countOf(text, needle); }
  // SIGTERM and the exit status (-1 on time-out).
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int st = 0;
    bool ended = eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; });
    if (!ended) return -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string spool(const std::string& name) { return dir / ("spool/" + name); }

  ScratchDir dir;
  int stream = 0, status = 0;
  pid_t pid = -1;

 private:
  const CentralManagerPeer* cm_ = nullptr;
  std::string extra_;
};

// A batch or interactive job of host with the given step count, owned by the test's user.
inline QmJob* arrivingJob(const std::string& host, int number, int steps, int executables, int type = Job::BATCH) {
  std::vector<StepSpec> specs(static_cast<size_t>(steps), StepSpec{0});
  QmJob* job = makeJob(number, specs, host.c_str());
  job->type = type;
  for (int i = 0; i < executables; i++) job->executables.push_back(("/bin/exe" + std::to_string(i)).c_str());
  auto* c = new Credential;
  c->userName = "root";
  c->uid = 0;
  c->groupName = "root";
  c->gid = 0;
  job->setCredential(c);
  job->submitHost = "localhost";
  return job;
}

// Writes job to path encoded as JobArrived carries it, for a peer program to send (loadJob).
inline bool saveJob(Job* job, const std::string& path) {
  MemoryStream m;
  m.encode();
  RouteWordScope scope(m, FakeSubmitter::kArrivalWord);
  Element* e = job;
  if (!m.route(e)) return false;
  writeFile(path, std::string(m.bytes(), static_cast<size_t>(m.size())));
  return true;
}

// The job saveJob wrote, with one reference for the caller; null when none decodes.
inline Job* loadJob(const std::string& path) {
  const std::string bytes = fileText(path);
  MemoryStream m(bytes.data(), static_cast<int>(bytes.size()));
  RouteWordScope scope(m, FakeSubmitter::kArrivalWord);
  Element* e = nullptr;
  if (!Element::route_decode(m, e) || e == nullptr) return nullptr;
  Job* job = dynamic_cast<Job*>(e);
  if (job == nullptr) {
    discardElement(e);
    return nullptr;
  }
  job->get_ref("loadJob");  // a decoded record comes without one
  return job;
}

// How a run of qv_schedd_peer ended: its exit status (-1 when it did not exit) and what it
// printed.
struct PeerRun {
  int exit = -1;
  std::string out;
};

// Runs qv_schedd_peer as uid against the schedd's stream port with args (see the program's
// head comment). The program is exec'd: a forked copy of this threaded process may call only
// async-signal-safe functions, and the library's queues are far from that.
inline PeerRun runPeer(uid_t uid, int port, const std::vector<std::string>& args) {
  PeerRun run;
  ScratchDir out;
  const std::string outPath = out / "stdout";
  const std::string program = QV_BIN_DIR "/qv_schedd_peer";
  std::vector<std::string> words = {program, std::to_string(uid), std::to_string(port)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  fflush(nullptr);
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
  run.out = fileText(outPath);
  return run;
}

// The test user qvtest's uid and gid; false when there is no such user.
inline bool testUser(uid_t* uid, gid_t* gid = nullptr) {
  struct passwd* pw = getpwnam("qvtest");
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  if (gid != nullptr) *gid = pw->pw_gid;
  return true;
}

// The schedd's local master as the schedd sees it.
class MasterPeer {
 public:
  virtual ~MasterPeer() = default;
  virtual int port() const = 0;
  // Waits until n CMtimeout (66) have arrived.
  virtual bool awaitTimeouts(int n, int seconds = 20) = 0;
  // The central-manager names they carried, in arrival order.
  virtual std::vector<std::string> timedOut() = 0;
  // CM_Notify (67) naming cm, to the schedd's stream port; false when it was not sent.
  virtual bool notifyCentralManager(int scheddPort, const std::string& cm) = 0;
};

class FakeMaster : public MasterPeer {
 public:
  FakeMaster() : daemon_([this](int w, NetRecordStream& s) { return serve(w, s); }) {}
  int port() const override { return daemon_.port(); }
  bool awaitTimeouts(int n, int seconds = 20) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    MutexLock lk(mu_);
    while (static_cast<int>(names_.size()) < n)
      if (!cv_.waitUntil(deadline)) return static_cast<int>(names_.size()) >= n;
    return true;
  }
  std::vector<std::string> timedOut() override {
    MutexLock g(mu_);
    return names_;
  }
  bool notifyCentralManager(int scheddPort, const std::string& cm) override {
    bool sent = false;
    converse(scheddPort, 67, [&](QvStream& s) {
      s.encode();
      string name(cm.c_str());
      sent = s.route(name) && s.endofrecord(1);
      return sent ? 1 : 0;
    });
    return sent;
  }

 private:
  bool serve(int word, NetRecordStream& s) {
    if ((word & 0x00FFFFFF) != 66) return false;
    string name;
    if (!s.route(name)) return false;
    s.skiprecord();
    {
      MutexLock g(mu_);
      names_.push_back(name.c_str());
    }
    cv_.signalAll();
    return true;
  }

  Mutex mu_;
  CondVar cv_{&mu_};
  std::vector<std::string> names_ GUARDED_BY(mu_);
  ScriptedDaemon daemon_;  // last: its thread uses the members above
};

}  // namespace schedd_test

#endif
