// A negotiator built in-process from a scratch configuration of three machines (hostA,
// hostB, hostC; hostA is the local one), with helpers that make machines up, file steps and
// run inbound transactions on a socket pair with an authenticated peer. Orders to schedds
// (MachineDown) go to a sink and VerifyJobs is counted, so a case sees exactly what would be
// queued. Tests only.
#ifndef QV_CM_CMTESTCLUSTER_H
#define QV_CM_CMTESTCLUSTER_H

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "cm/core/CmCleanMachine.h"
#include "cm/core/CmCollectorTx.h"
#include "cm/core/CmMachineDown.h"
#include "cm/core/CmMonitor.h"
#include "cm/core/CmLayers.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/Printer.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/StepState.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace cm_test {

// The layers of the program under test, defined once in each test program (TestLayers_test.cpp in
// its folder): none for core's, the layers it links for the others, every one for the whole
// negotiator's.
CmLayers layersUnderTest();
// Sends of the layers under test to the cluster's made-up startds go nowhere (on) or out again
// (off); what the gang layer sends is its matrices.
void quietLayers(bool on);

struct Order {
  std::string schedd;
  std::string step;
  std::vector<std::string> names;
};

class CmClusterTest : public ::testing::Test {
 protected:
  // More "keyword = value" lines for Qorva_config (each ending in a newline).
  virtual std::string extraConfig() const { return ""; }
  virtual std::string debugFlags() const { return "D_FULLDEBUG"; }
  // What the process object is made with (the test program's layers).
  virtual CmLayers layers() const { return layersUnderTest(); }
  // The administration file.
  virtual std::string adminFile() const {
    return "hostA: type = machine\nhostB: type = machine\nhostC: type = machine\n";
  }
  void SetUp() override {
    qvapi_testing::throwOnExcept();
    // The configuration binds outgoing connections to LOCAL_MACHINE (hostA, which does not
    // resolve): the setting is the process's, so it is given back at the end.
    bindHost_ = FileDesc::bindHost();
    FileDesc::TEST_resolveNumericOnly(true);
    char tmpl[] = "/tmp/cm_monitor.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    setenv("QORVA_CONFIG", (dir_ + "/Qorva_config").c_str(), 1);
    std::ofstream(dir_ + "/admin", std::ios::trunc) << adminFile();
    // log() reads the current file only: the log is kept from rotating under a test (a fixture
    // may set its own size after this).
    std::ofstream(dir_ + "/Qorva_config", std::ios::trunc)
        << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = hostA\nLOG = " << dir_ << "/log\nCOMM = " << dir_
        << "\nNEGOTIATOR_DEBUG = " << debugFlags() << "\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
        << "MAX_NEGOTIATOR_LOG = 4000000\n"
        << extraConfig();
    Machine::TEST_clearRegistry();
    Printer::setDefPrinter(Printer());
    c_ = std::make_unique<cm>(layers());
    // The cluster's names are made up: binding them must not wait on the nameserver.
    c_->setAddressResolver(std::make_shared<NumericAddressResolver>());
    ASSERT_EQ(c_->config(), 0) << log();
    TEST_setMachineDownSink([this](const string& schedd, const string& step, const std::vector<string>& names) {
      Order o{schedd.c_str(), step.c_str(), {}};
      for (const string& n : names) o.names.push_back(n.c_str());
      orders_.push_back(o);
    });
    TEST_countVerifyJobs(&verifies_);
    // The cluster's startds do not exist: a gang matrix for them would only wait on the
    // resolver for their made-up names while the test runs. A test of the sends sets its own sink.
    quietLayers(true);
    now_ = qv_time();
  }
  void TearDown() override {
    TEST_setMachineDownSink(nullptr);
    TEST_countVerifyJobs(nullptr);
    quietLayers(false);
    monitor_.reset();
    MachineMonitor::process().TEST_clear();
    c_.reset();
    Machine::TEST_clearRegistry();
    Printer::setDefPrinter(Printer());
    ConfigSet::TEST_uninstall();
    FileDesc::setBindHost(bindHost_.c_str());
    FileDesc::TEST_resolveNumericOnly(false);
    unsetenv("QORVA_CONFIG");
    nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string log() const {
    std::ifstream f(dir_ + "/log/NegotiatorLog");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  int count(const std::string& what) const {
    std::string text = log();
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  // Waits (20 s at most) until the log holds what more than `seen` times, as another thread
  // writes it; whether it did.
  bool logsMoreThan(const std::string& what, int seen) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count(what) <= seen && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return count(what) > seen;
  }
  cmMachine* machine(const char* name) {
    Machine* m = Machine::find_machine(name);
    if (m != nullptr) m->rel_ref("test");  // the registry keeps it
    return dynamic_cast<cmMachine*>(m);
  }
  // The startd of name reports itself Idle with `starters` starters, none in use, which puts
  // its machine on the server path.
  void reportIdleStartd(const char* name, int starters) {
    QvMachine m(name);
    m.set_startd_state("Idle");
    m.set_starters(starters, 0);
    m.set_startd_configtime(1);
    m.set_swap_space(1 << 20);
    for (int attr : {25034, 25036, 25083, 25091, 25099}) m.setChangebit(attr);
    datum buffer;
    {
      MemoryStream w(&buffer, QvStream::ENCODE);
      RouteWordScope scope(w, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
      Element* e = &m;
      ASSERT_TRUE(w.route(e) && w.flush());
    }
    MemoryStream r(&buffer, QvStream::DECODE);
    ASSERT_NE(machine(name)->startdInfo(r), 0);
    ASSERT_TRUE(machine(name)->hasFlag(cmMachine::ON_SERVERPATH)) << log();
  }
  // A machine whose schedd and startd are up and reported `age` seconds before now_.
  cmMachine* upMachine(const char* name, int age) {
    cmMachine* m = machine(name);
    if (m == nullptr) {
      ADD_FAILURE() << "no machine " << name;
      return nullptr;
    }
    m->setFlag(cmMachine::SCHEDD_CONNECTED | cmMachine::SCHEDD_UP | cmMachine::STARTD_UP);
    m->set_schedd_state(0);
    m->time_stamp = now_ - age;
    return m;
  }
  // One dispatching cycle of the configured scheduler.
  void cycle() { c_->scheduler()->do_dispatching(); }
  // Started (a JobStart made) or still waiting with no machines.
  static bool started(cmStep* s) { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  static bool waiting(cmStep* s) { return s->state() == STATE_IDLE && s->run_mach_count == 0; }
  // The step ends: its machines go back and it is filed as completed.
  void complete(cmStep* s) {
    cm::QueuesHold hold(*c_, "test");
    c_->dequeue_step(s);
    c_->release_machines(s);
    s->setState(STATE_COMPLETED);
    c_->add_step_queue(s);
  }
  // A one-step job submitted through hostA, in state `state`, on the machines given; shape,
  // when given, changes the job and step (owner, schedd, name, flags ...) before they are
  // filed.
  cmStep* step(int number, int state, std::vector<cmMachine*> on = {},
               const std::function<void(cmJob*, cmStep*)>& shape = nullptr) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(state);
    job->addStep(s);
    if (shape) shape(job, s);
    EXPECT_EQ(c_->enterJob(job), 1);
    cm::QueuesHold hold(*c_, "test");
    s->initialize();
    s->run_mach = on;
    s->run_mach_count = static_cast<int>(on.size());
    c_->add_step_queue(s);
    hold.release();
    return s;
  }
  // Runs inbound class C for machine `from` on a socket pair whose peer is uid (the
  // administrator list holds "daemon"); body writes the request, if any; after reads the
  // answer once the negotiator's end is closed (so a missing answer reads as the end).
  template <class C>
  void inbound(uid_t uid, cmMachine* from, const std::function<void(NetRecordStream&)>& body = nullptr,
               const std::function<void(NetRecordStream&)>& after = nullptr, unsigned controlWord = 0) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
    {
      NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
      auto policy = std::make_shared<SecurityPolicy>();
      policy->administrators = {"daemon"};
      PeerMachine pm;
      pm.name = from->name();
      pm.index = 0;
      server.setIdentity(std::make_shared<Identity>(uid, uid, pm, "127.0.0.1", Transport::Tcp, policy));
      if (controlWord != 0) server.setControlWord(controlWord);
      if (body) {
        body(client);
        ASSERT_TRUE(client.endofrecord(1));
      }
      C* cmd = new C(server, from);
      cmd->get_ref("test");
      // A transaction takes the thread control as it runs; the serving loop gives it back
      // after, and so does this stand-in for it (a later sending thread would wait for ever).
      const bool hadControl = Thread::hasControl();
      cmd->reExecute();
      if (!hadControl) Thread::loseControl();
      cmd->rel_ref("test");
    }
    client.decode();
    if (after) after(client);
  }
  // Whether queue holds s (the lookup's reference is given back).
  template <class Q>
  static bool holds(Q& queue, cmStep* s) {
    cmStep* found = queue.find(s);
    if (found != nullptr) found->rel_ref("test");
    return found == s;
  }
  static void sendNames(NetRecordStream& s, const std::vector<string>& names) {
    Element* e = Element::allocate_array(MachineDownCommand::kStringArrayType, names);
    ASSERT_TRUE(e->route(s));
    e->deallocate();
  }
  // The negotiator takes job as a schedd's job update ("Update Queues" taken here; the update
  // keeps a reference of its own).
  void receiveJobUpdate(cmJob* job) {
    job->get_ref("test");
    std::vector<cmJob*> jobs{job};
    cm::QueuesHold hold(*c_, "test");
    c_->process_received_steps(jobs);
  }
  void pass(int update = 60) {
    if (!monitor_) monitor_ = std::make_unique<MachineMonitor>();
    monitor_->pass(update, now_);
  }

  std::string dir_;
  string bindHost_;
  std::unique_ptr<cm> c_;
  std::unique_ptr<MachineMonitor> monitor_;
  std::vector<Order> orders_;
  int verifies_ = 0;
  time_t now_ = 0;
};

// Gives machine a switch adapter "sn0" of network type "switch" with windows 0 to n - 1 (the
// machine's list holds the only reference).
inline QvSwitchAdapter* addSwitchWindows(cmMachine* m, int n) {
  auto* a = new QvSwitchAdapter("sn0", "switch");
  std::vector<int> ids;
  for (int i = 0; i < n; i++) ids.push_back(i);
  a->windowIds().setWindows(ids);
  m->addAdapter(a);
  return a;
}

}  // namespace cm_test

#endif
