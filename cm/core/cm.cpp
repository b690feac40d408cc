#include "cm/core/cm.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include <strings.h>

#include "qvapi/base/Clock.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/param.h"
#include "qvapi/element/Factory.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/transaction/MachineQueues.h"
#include "cm/core/CmAffinity.h"
#include "cm/core/CmReservation.h"

cm* cm::thecm = nullptr;

cm::cm(CmLayers layers) : QvNetProcess(1), layers_(std::move(layers)) {
  thecm = this;
  start_time_ = qv_time();
  gang_preempt_time_ = start_time_;
  cycle_wanted.store(0);
  // Every job, step, machine and affinity record made in this process is the negotiator's kind.
  Factory::registerAlloc(QV_Job, &cmJob::alloc);
  registerCmAffinityManagers();
  Factory::registerAlloc(QV_Step, &cmStep::alloc);
  Machine::_allocFcn = &cmMachine::alloc;
  scheduler_ = nullptr;
  machine_number_ = 0;
  cumulative_dispatch_time = 0.0;
  // Lives as long as the process: fair-share data is read by threads that may outlive us. One
  // table per process, made by the first process object.
  static cmFairShareHashtable* const table = new cmFairShareHashtable("globalCMFairShareHashtable");
  fair_share_table_ = table;
}

cm::~cm() {
  TEST_stopNegotiations();
  {
    // The loop holds no lock while it waits; it sees the stop at its next wake-up.
    MutexLock lk(loop_mu_);
    loop_cv_.wait([this]() REQUIRES(loop_mu_) { return !loop_running_; });
  }
  // The gang scheduler's order threads wait for preemptions and then lock queues and queue
  // orders through thecm: they let go before anything they touch goes.
  if (layers_.stopOrderThreads) layers_.stopOrderThreads(10000);
  // The timed queues and interval timers run actions that take "Update Queues" and walk the
  // paths; members are destroyed in reverse order, so the locks and paths declared after a
  // queue would go before its thread: every thread is stopped here, before any member goes.
  for (IntervalTimer* t : std::initializer_list<IntervalTimer*>{
           &inactiveQueue, &rejectQueue, &wallClockHardQueue, &wallClockSoftQueue, &assignedQueue, &deferredQueue,
           &reservationSetupQueue, &reservationStartQueue, &reservationEndQueue, &reservationRemoveQueue,
           &showThreadCount, &monitorMachines, &rebalance, &cleanGfPartitions})
    t->stop();
  // Orders still queued toward schedds and startds (JobStart retried toward a schedd that is
  // gone, say) run on the machine queues' threads and reach this object through thecm: they
  // are stopped and waited for while every member they touch is still here.
  stopMachineQueues(10000);
  delete scheduler_;
  scheduler_ = nullptr;
  // The listeners use collector_listen_info and unix_listen_info: they must end first.
  stopListeners(10000);
  releaseReservations();
  // The machine records outlive this object (the registry holds them): the steps filed in
  // their trees go with the other queues, not with the machines.
  release_machine_trees();
  releaseJobs();
  releaseAccounts();
  free_expr(machprio_);
  free_expr(sysprio_);
  if (thecm == this) thecm = nullptr;
}

void cm::releaseReservations() {
  std::vector<cmReservation*> all;
  auto take = [&all](cmReservation* r) {
    if (std::find(all.begin(), all.end(), r) != all.end()) return;
    r->get_ref("cm::releaseReservations");
    all.push_back(r);
  };
  global_reservation_path.scan([](cmReservation* r, void* out, void*) { (*static_cast<decltype(take)*>(out))(r); },
                               &take, nullptr);
  for (auto* q : {static_cast<TimeDelayQueue<cmReservation>*>(&reservationSetupQueue),
                  static_cast<TimeDelayQueue<cmReservation>*>(&reservationStartQueue),
                  static_cast<TimeDelayQueue<cmReservation>*>(&reservationEndQueue),
                  static_cast<TimeDelayQueue<cmReservation>*>(&reservationRemoveQueue)})
    q->scan([&take](cmReservation* r) { take(r); });
  for (cmReservation* r : all) {
    reservationSetupQueue.dequeue(r);
    reservationStartQueue.dequeue(r);
    reservationEndQueue.dequeue(r);
    reservationRemoveQueue.dequeue(r);
    r->removeAllMachines();
  }
  active_reservation_path.clear();
  global_reservation_path.clear();
  for (cmReservation* r : all) r->rel_ref("cm::releaseReservations");
}

int cm::stopMachineQueues(int timeoutMs) {
  // The registered machines and the schedds of the steps held (a machine dropped from the
  // registry may still be a step's schedd), each once and with a reference.
  std::vector<Machine*> machines;
  auto add = [&machines, fn = QV_FUNC_NAME](Machine* m) {
    if (m == nullptr) return;
    if (std::find(machines.begin(), machines.end(), m) != machines.end()) {
      m->rel_ref(fn);
      return;
    }
    machines.push_back(m);
  };
  for (const string& name : Machine::machineNames()) add(Machine::find_machine(name.c_str()));
  for (cmStep* s : stepsOf(nullptr)) {
    if (s->schedd_machine != nullptr) {
      s->schedd_machine->get_ref(QV_FUNC_NAME);
      add(s->schedd_machine);
    }
    s->rel_ref(QV_FUNC_NAME);
  }
  // Every queue is stopped before any is waited for, so one slow peer does not let the others
  // go on sending while we wait.
  for (Machine* m : machines)
    if (MachineQueues* q = MachineQueues::existing(m)) q->stopAll(0);
  Clock& clock = Clock::get();
  const int64_t deadline = clock.monotonicMs() + timeoutMs;
  int rc = 0;
  for (Machine* m : machines) {
    if (MachineQueues* q = MachineQueues::existing(m)) {
      const int64_t left = std::max<int64_t>(0, deadline - clock.monotonicMs());
      if (q->stopAll(static_cast<int>(left)) < 0) rc = -1;
    }
    m->rel_ref(QV_FUNC_NAME);
  }
  if (rc < 0) dprintfx(D_ALWAYS, "%s: a machine queue was still sending when the negotiator stopped\n", myName());
  return rc;
}

const char* cm::netprocessService() { return NegotiatorService; }

int cm::netprocessStreamPort() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return kDefaultStreamPort;
  int port = set->fileInt("NEGOTIATOR_STREAM_PORT");
  set->rel_ref(QV_FUNC_NAME);
  return port;
}

const string& cm::commDirectory() {
  comm_directory_calls_++;
  return QvNetProcess::commDirectory();
}

const char* cm::netprocessUnixPath() {
  if (unix_stream_path_.length() == 0) {
    const string& dir = commDirectory();
    if (dir.length() == 0) return nullptr;  // no communication directory: no Unix socket
    unix_stream_path_ = dir + "/" + NegotiatorUnixStreamFileName;
  }
  return unix_stream_path_.c_str();
}

const char* cm::myName() { return cmName; }
const char* cm::myDCEName() { return cmName_DCE; }

void cm::form_logfilename(string& name) {
  string file = param("NEGOTIATOR_LOG");
  string dir = param("LOG");
  if (file.length() == 0) file = "NegotiatorLog";
  // A bare file name lives in the log directory.
  if (file.find('/') < 0 && dir.length() > 0) file = dir + "/" + file;
  name = file;
}

const char* cm::get_debugflags() {
  debugFlags_ = param("NEGOTIATOR_DEBUG");
  return debugFlags_.c_str();
}

long cm::get_max_log_size() {
  string v = param("MAX_NEGOTIATOR_LOG");
  long n = v.length() ? atol(v.c_str()) : 0;
  return n > 0 ? n : 64000;
}

int cm::get_trunc_on_open() { return param_has_value_ic("TRUNC_NEGOTIATOR_LOG_ON_OPEN", "true"); }

int cm::init_cm() { return 0; }

void cm::failedToSendGangSchedulingMatrix(long id) {
  if (scheduler_ == nullptr || !scheduler_->matrixNotDelivered(id)) {
    time_t t = static_cast<time_t>(id);
    char text[64] = {0};
    if (ctime_r(&t, text) == nullptr) text[0] = '\0';
    if (char* nl = strchr(text, '\n')) *nl = '\0';
    dprintfx(D_FULLDEBUG,
             "cm::failedToSendGangSchedulingMatrix - gang matrix with id = %s could not be sent, but CM is not running "
             "the Gang Scheduler.  Notification ignored.\n",
             text);
    return;
  }
}

void cm::incMachineIndex(cmMachine* machine) {
  if (scheduler_ == nullptr || machine == nullptr) return;
  scheduler_->addMachine(machine->machine_index, *machine);
}

int cm::CmpNoCase(const string& a, const string& b) { return strcasecmp(a.c_str(), b.c_str()); }

void cm::check_orphan() {}

void cm::TEST_setScheduler(Scheduler* s) {
  delete scheduler_;
  scheduler_ = s;
}

void cm::TEST_setCycleDelays(int min, int max) {
  min_cycle_delay_.store(min);
  max_cycle_delay_.store(max);
}

void cm::TEST_stopNegotiations() {
  stop_negotiations_.store(true);
  negotiate_event.do_post(1);
}
