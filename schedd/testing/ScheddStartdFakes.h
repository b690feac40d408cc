// Test helpers for the execution side of the schedd's road: a scripted startd that takes
// the schedd's orders to one machine (JobStart 3, InitiateExec 64, VerifyJob 55, KillJob 53,
// VacateJob 56, CompleteJob 89, RmStartdFiles 17) and answers them as scripted, and the
// calls that a startd, a starter, a job's own process and a query client make to the schedd
// (115, 63, 88, 59, 81, 89, 31). The startd sits behind StartdPeer so that the real startd
// can stand in for it later.
//
// Test-only. Thread safety: the fake records under its own lock.
#ifndef QV_SCHEDD_TESTING_SCHEDDSTARTDFAKES_H
#define QV_SCHEDD_TESTING_SCHEDDSTARTDFAKES_H

#include <map>
#include <string>
#include <vector>

#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/testing/ScheddFakePeers.h"

namespace schedd_test {

// One order a startd received.
struct StartdOrder {
  int number = 0;
  unsigned word = 0;
  std::string stepId;       // from the job's step (3) or the id sent (the others)
  std::string jobId;        // 3
  int steps = -1;           // 3: the steps in the job
  int machines = -1;        // 3: machine statuses of the step
  int tasks = -1;           // 3: tasks of the step's nodes
  bool masterTask = false;  // 3: the master task came along
  int dispatch = 0;         // 55
  // 3: the step's switch table texts
  std::vector<std::string> switchTables;
};

class StartdPeer {
 public:
  virtual ~StartdPeer() = default;
  virtual int port() const = 0;
  // Waits until an order with number arrived n times.
  virtual bool awaitOrder(int number, int n = 1, int seconds = 20) = 0;
  virtual std::vector<StartdOrder> orders() = 0;
};

class ScriptedStartd : public StartdPeer {
 public:
  // How an order is answered: a value, or one of these.
  static constexpr int kSilence = -1000;  // read, no answer, connection kept until closed
  static constexpr int kClose = -1001;    // read, closed at once without an answer

  ScriptedStartd() : daemon_([this](int w, NetRecordStream& s) { return serve(w, s); }) {}
  // A startd of its own machine: listening on that machine's loopback address at port.
  ScriptedStartd(const char* address, int port)
      : daemon_([this](int w, NetRecordStream& s) { return serve(w, s); }, address, port) {}
  int port() const override { return daemon_.port(); }
  void answer(int number, int value) {
    MutexLock g(mu_);
    answers_[number] = value;
  }
  bool awaitOrder(int number, int n = 1, int seconds = 20) override {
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
  std::vector<StartdOrder> orders() override {
    MutexLock g(mu_);
    return orders_;
  }

 private:
  int countLocked(int number) REQUIRES(mu_) {
    int n = 0;
    for (const StartdOrder& o : orders_) n += o.number == number;
    return n;
  }
  int answerOf(int number) {
    MutexLock g(mu_);
    auto it = answers_.find(number);
    return it != answers_.end() ? it->second : 1;
  }
  bool serve(int word, NetRecordStream& s) {
    StartdOrder o;
    o.word = static_cast<unsigned>(word);
    o.number = word & 0x00FFFFFF;
    if (o.number == 3) {
      Element* e = nullptr;
      if (Element::route_decode(s, e) && e != nullptr) {
        if (Job* j = dynamic_cast<Job*>(e)) {
          o.jobId = j->id().c_str();
          o.steps = j->stepList().size();
          if (o.steps > 0) {
            Step* st = j->stepList().step(0);
            o.stepId = st->id().c_str();
            o.machines = st->machineStatusList.count();
            for (const string& t : st->switchTableTexts()) o.switchTables.push_back(t.c_str());
            o.tasks = 0;
            for (int n = 0; n < st->nodes.count(); n++)
              for (int k = 0; k < st->nodes.at(n)->tasks.count(); k++) {
                o.tasks++;
                if (st->nodes.at(n)->tasks.at(k)->kind == Task::MASTER) o.masterTask = true;
              }
          }
        }
        discardElement(e);
      }
    } else {
      string id;
      s.route(id);
      o.stepId = id.c_str();
      if (o.number == 55) s.route(o.dispatch);
    }
    s.skiprecord();
    {
      MutexLock g(mu_);
      orders_.push_back(o);
    }
    cv_.signalAll();
    if (o.number == 17) return true;  // RmStartdFiles reads no answer
    int a = answerOf(o.number);
    if (a == kClose) return false;
    if (a == kSilence) return true;
    send_ack(s, a);
    return true;
  }

  Mutex mu_;
  CondVar cv_{&mu_};
  std::map<int, int> answers_ GUARDED_BY(mu_);
  std::vector<StartdOrder> orders_ GUARDED_BY(mu_);
  ScriptedDaemon daemon_;  // last: its threads use the members above
};

// ---- the central manager's orders -----------------------------------------------------------

// JobStart (3) as the central manager sends it: the step id and the dispatched step (type,
// machines in order, dispatch time) routed 0x32000003. The answer (-99 when none).
// shape, when given, sets what else the central manager's copy of the step carries (its
// variables replace the schedd's on decoding).
inline int dispatchStep(int port, const std::string& id, int stepNo, const std::vector<std::string>& hosts,
                        int type = Step::SERIAL, int64_t dispatch = 1800000000, int flags = 0,
                        const std::function<void(Step*)>& shape = nullptr) {
  int answer = -99;
  converse(port, 3, [&](QvStream& s) {
    s.encode();
    string sid(id.c_str());
    if (!s.route(sid)) return 0;
    auto* st = new Step;
    st->get_ref("dispatchStep");
    st->setNumber(stepNo);
    st->type = type;
    st->flags = flags;
    st->dispatchTime = dispatch;
    for (const std::string& h : hosts) st->addMachineStatus(h.c_str())->state(Status::PENDING);
    if (shape) shape(st);
    int ok;
    {
      RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart));
      Element* e = st;
      ok = s.route(e) && s.endofrecord(1);
    }
    st->rel_ref("dispatchStep");
    return ok && recv_ack(s, answer) ? 1 : 0;
  });
  return answer;
}

// An order of the central manager that sends strings and ints in one record and reads one
// int back (-99 when none).
inline int cmOrder(int port, int number, const std::vector<std::string>& strings, const std::vector<int>& ints) {
  int answer = -99;
  converse(port, number, [&](QvStream& s) {
    s.encode();
    for (const std::string& v : strings) {
      string x(v.c_str());
      if (!s.route(x)) return 0;
    }
    for (int v : ints) {
      int x = v;
      if (!s.route(x)) return 0;
    }
    if (!s.endofrecord(1)) return 0;
    return recv_ack(s, answer) ? 1 : 0;
  });
  return answer;
}

// MachineFailure (2): the step id and the failed machines as two routed elements.
inline int machineFailure(int port, const std::string& id, const std::vector<std::string>& machines) {
  int answer = -99;
  converse(port, 2, [&](QvStream& s) {
    s.encode();
    Element* sid = Element::allocate_string(id.c_str());
    std::vector<string> names;
    for (const std::string& m : machines) names.push_back(m.c_str());
    Element* list = Element::allocate_array(QV_STRING, names);
    int ok = s.route(sid) && s.route(list) && s.endofrecord(1);
    sid->deallocate();
    list->deallocate();
    return ok && recv_ack(s, answer) ? 1 : 0;
  });
  return answer;
}

// The process that submitted an interactive job, on the job's notification port: acks every
// step event (29) and records the job id, step id and the step's state it carried.
struct ApiEvent {
  std::string jobId, stepId;
  int state = -1;
};

class ApiPeer {
 public:
  virtual ~ApiPeer() = default;
  virtual int port() const = 0;
  virtual bool awaitEvents(int n, int seconds = 20) = 0;
  virtual std::vector<ApiEvent> events() = 0;
};

class FakeApi : public ApiPeer {
 public:
  FakeApi() : daemon_([this](int w, NetRecordStream& s) { return serve(w, s); }) {}
  int port() const override { return daemon_.port(); }
  bool awaitEvents(int n, int seconds = 20) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    MutexLock lk(mu_);
    while (static_cast<int>(events_.size()) < n)
      if (!cv_.waitUntil(deadline)) return static_cast<int>(events_.size()) >= n;
    return true;
  }
  std::vector<ApiEvent> events() override {
    MutexLock g(mu_);
    return events_;
  }

 private:
  bool serve(int word, NetRecordStream& s) {
    if ((word & 0x00FFFFFF) != 29) return false;
    ApiEvent ev;
    string job, step;
    s.route(job);
    s.route(step);
    ev.jobId = job.c_str();
    ev.stepId = step.c_str();
    Element* e = nullptr;
    if (Element::route_decode(s, e) && e != nullptr) {
      if (auto* st = dynamic_cast<Step*>(e)) ev.state = st->state();
      discardElement(e);
    }
    s.skiprecord();
    send_ack(s, 1);
    {
      MutexLock g(mu_);
      events_.push_back(ev);
    }
    cv_.signalAll();
    return true;
  }
  Mutex mu_;
  CondVar cv_{&mu_};
  std::vector<ApiEvent> events_ GUARDED_BY(mu_);
  ScriptedDaemon daemon_;
};

// ---- the calls of the execution side ---------------------------------------------------------

// JobStatus (63) from the startd: the answer (-99 when the conversation failed).
inline int reportStatus(int port, const std::string& id, int dispatch, int code, int exitStatus = 0,
                        const char* host = "127.0.0.1", const std::string& message = "") {
  int answer = -99;
  converse(
      port, 63,
      [&](QvStream& s) {
        s.encode();
        string sid(id.c_str());
        auto* st = new Status;
        st->get_ref("reportStatus");
        st->state(code);
        st->exitStatus(exitStatus);
        if (!message.empty()) st->setMessage(message.c_str(), Status::MSG_ERROR);
        Element* e = st;
        int ok = s.route(sid) && s.route(dispatch) && s.route(e) && s.endofrecord(1);
        st->rel_ref("reportStatus");
        return ok && recv_ack(s, answer) ? 1 : 0;
      },
      host);
  return answer;
}

// SendJobObject (115) or SendJobStep (88): the ack (-99 when none), and the job that came
// (a reference for the caller, or null).
inline int askForJob(int port, int number, const std::string& id, Job** job, const char* host = "127.0.0.1") {
  int answer = -99;
  *job = nullptr;
  converse(
      port, number,
      [&](QvStream& s) {
        s.encode();
        string sid(id.c_str());
        if (!s.route(sid) || !s.endofrecord(1)) return 0;
        if (!recv_ack(s, answer)) return 0;
        if (answer != 1) return 1;
        s.decode();
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        if (auto* j = dynamic_cast<Job*>(e)) {
          j->get_ref("askForJob");  // a decoded record comes without one
          *job = j;
        } else {
          discardElement(e);
        }
        s.skiprecord();
        send_ack(s, 1);
        return 1;
      },
      host);
  return answer;
}

// SendExecutable (59): the answer (-99 when none) and the file's bytes in *bytes.
inline int askForExecutable(int port, const std::string& id, std::string* bytes, const std::string& scratch,
                            const char* host = "127.0.0.1") {
  int answer = -99;
  converse(
      port, 59,
      [&](QvStream& s) {
        s.encode();
        string sid(id.c_str());
        if (!s.route(sid) || !s.endofrecord(1)) return 0;
        s.decode();
        if (!s.route(answer)) return 0;
        s.skiprecord();
        if (answer != 1) return 1;
        std::string path = scratch + "/executable.got";
        if (NetFile::receive(s, path.c_str(), 0600) < 0) return 0;
        *bytes = fileText(path);
        return 1;
      },
      host);
  return answer;
}

// SendCredentials (81): true with the user name when a credential came.
inline bool askForCredential(int port, const std::string& id, std::string* user, const char* host = "127.0.0.1") {
  bool got = false;
  converse(
      port, 81,
      [&](QvStream& s) {
        s.encode();
        string sid(id.c_str());
        if (!s.route(sid) || !s.endofrecord(1)) return 0;
        s.decode();
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return 1;  // refused: nothing came
        if (auto* c = dynamic_cast<Credential*>(e)) {
          *user = c->userName.c_str();
          got = true;
        }
        discardElement(e);
        return 1;
      },
      host);
  return got;
}

// Query (31): the ids of the jobs that came with their step counts, and the ending integer.
struct QueryAnswer {
  std::vector<std::string> jobs;
  std::vector<int> steps;
  std::vector<int> flags, priorities;  // of every step that came, in order
  // The negotiator's flag word and explanation text of every step that came, in order.
  std::vector<int> reasonWords;
  std::vector<std::string> reasonTexts;
  int ending = -1;
};

inline QueryAnswer queryJobs(int port, QueryParms* parms) {
  QueryAnswer a;
  converse(port, 31, [&](QvStream& s) {
    s.encode();
    Element* e = parms;
    if (!s.route(e) || !s.endofrecord(1)) return 0;
    s.decode();
    for (;;) {
      Element* got = nullptr;
      if (!Element::route_decode(s, got) || got == nullptr) return 0;
      if (auto* j = dynamic_cast<Job*>(got)) {
        a.jobs.push_back(j->id().c_str());
        a.steps.push_back(j->stepList().size());
        for (int i = 0; i < j->stepList().size(); i++) {
          a.flags.push_back(j->stepList().step(i)->flags);
          a.priorities.push_back(j->stepList().step(i)->priority);
          a.reasonWords.push_back(j->stepList().step(i)->negotiatorFlags);
          a.reasonTexts.push_back(j->stepList().step(i)->negotiatorMessage.c_str());
        }
        discardElement(got);
        continue;
      }
      got->to_int(a.ending);
      discardElement(got);
      break;
    }
    s.skiprecord();
    return 1;
  });
  return a;
}

}  // namespace schedd_test

#endif
