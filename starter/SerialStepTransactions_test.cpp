// A running serial step's starter as a peer: its sockets, status records and log, and the
// transactions it answers or refuses.
#include "qvapi/transaction/OutboundTransAction.h"
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

// While the step runs: the starter's two sockets in the communication directory (the child
// socket the user's programs reach, so the user's), the two epilogs owed in the status file
// (records 8 and 9, paid by the end), and its log of its own, each line of which names the
// step.
TEST_F(SerialStepTest, SocketsRecordsAndLogOfARunningStep) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh",
            "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(dir_ + "/jobpid").close();
  chmod((dir_ + "/jobpid").c_str(), 0666);
  start(makeJob(kNobody));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (atoi(readFile(dir_ + "/jobpid").c_str()) <= 0 && std::chrono::steady_clock::now() < deadline)
    poll(nullptr, 0, 10);  // polling for the job to run
  ASSERT_GT(atoi(readFile(dir_ + "/jobpid").c_str()), 0) << logs();
  void* cursor = nullptr;
  std::string id = job_->stepList().getFirstJobStep(cursor)->id().c_str();
  struct stat st;
  ASSERT_EQ(lstat((dir_ + "/comm/." + std::to_string(pid_) + "_startd_sun").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(lstat((dir_ + "/comm/." + id + "_child_sun").c_str(), &st), 0) << id;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
  for (int record : {8, 9}) {
    int owed = -1;
    EXPECT_EQ(store.file().restore(record, &owed), 0) << record;
    EXPECT_EQ(owed, 1) << record;
  }
  const pid_t starter = pid_;
  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  for (int record : {8, 9}) {
    int owed = -1;
    EXPECT_EQ(store.file().restore(record, &owed), 0) << record;
    EXPECT_EQ(owed, 0) << record;
  }
  // Gone with the starter.
  EXPECT_NE(lstat((dir_ + "/comm/." + id + "_child_sun").c_str(), &st), 0);
  std::string log = readFile(dir_ + "/log/StarterLog." + std::to_string(starter));
  ASSERT_FALSE(log.empty());
  // From the step's assignment on, every line names it (host localhost, job 15, step 0).
  size_t from = log.find("localhost.15.0 ");
  ASSERT_NE(from, std::string::npos) << log;
  from = log.rfind('\n', from);
  std::istringstream lines(log.substr(from == std::string::npos ? 0 : from + 1));
  int count = 0;
  for (std::string line; std::getline(lines, line); count++)
    EXPECT_NE(line.find("localhost.15.0 "), std::string::npos) << line;
  EXPECT_GT(count, 5);
}

// The transactions a running serial step's starter answers, and a peer of another user that
// it refuses.
TEST_F(SerialStepTest, TransactionsToARunningStarter) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh",
            "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(dir_ + "/jobpid").close();
  chmod((dir_ + "/jobpid").c_str(), 0666);
  start(makeJob(kNobody));
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(dir_ + "/jobpid").c_str()) > 0; })) << logs();
  void* cursor = nullptr;
  const std::string id = job_->stepList().getFirstJobStep(cursor)->id().c_str();

  // Those answered with one int.
  struct OneInt {
    const char* name;
    int number;
    std::function<int(QvStream&)> request;
    int answer;
  } oneInt[] = {
      {"Ping", 75, [](QvStream& s) -> int { return s.endofrecord(1); }, 1},
      {"122 with no pids", 122,
       [](QvStream& s) -> int {
         int n = 0;
         return s.route(n) && s.endofrecord(1);
       },
       1},
      // A step not submitted for checkpointing: a local client's request is refused, and answered.
      {"checkpoint request", 93,
       [&](QvStream& s) -> int {
         auto* d = new CkptUpdateData();
         d->get_ref("test");
         d->stepId = id.c_str();
         d->event = CkptUpdateData::REQUEST;
         Element* e = d;
         int ok = s.route(e) && s.endofrecord(1);
         d->rel_ref("test");
         return ok;
       },
       0},
  };
  for (const OneInt& c : oneInt) {
    int answer = -1;
    EXPECT_NE(sendToStarter(c.number,
                            [&](QvStream& s) -> int {
                              s.encode();
                              return c.request(s) && recv_ack(s, answer);
                            }),
              0)
        << c.name << logs();
    EXPECT_EQ(answer, c.answer) << c.name;
  }

  // SendJob: the starter's job and its pid.
  Job* back = new Job();
  back->get_ref("test");
  int pid = -1;
  EXPECT_NE(sendToStarter(88,
                          [&](QvStream& s) -> int {
                            s.encode();
                            if (!s.endofrecord(1)) return 0;
                            s.decode();
                            s.setRouteWord(routeWord(kOriginStarter, kOriginStartd, tx::SendJobStepCmd));
                            Job* j = back;
                            int ok = s.route(j);
                            s.setRouteWord(0);
                            return ok && s.route(pid) && s.skiprecord();
                          }),
            0)
      << logs();
  cursor = nullptr;
  Step* got = back->stepList().getFirstJobStep(cursor);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got->id().c_str()), id);
  EXPECT_EQ(pid, starterPid_);
  back->rel_ref("test");

  // QueryJob to a serial step: the end marker alone.
  std::vector<int> elements;
  EXPECT_NE(sendToStarter(31,
                          [&](QvStream& s) -> int {
                            s.encode();
                            auto* q = new QueryParms();
                            q->get_ref("test");
                            Element* e = q;
                            int ok = s.route(e) && s.endofrecord(1);
                            q->rel_ref("test");
                            if (!ok) return 0;
                            s.decode();
                            const ElementPtr answer = Element::route_decode(s);
                            if (answer == nullptr) return 0;
                            int v = -1;
                            elements.push_back(answer->to_int(v) ? v : -1);
                            return s.skiprecord();
                          }),
            0)
      << logs();
  EXPECT_EQ(elements, std::vector<int>{9});

  // The Gridframe job info: the partition and the step id as the job's name.
  std::string partition = "unset", name;
  EXPECT_NE(sendToStarter(151,
                          [&](QvStream& s) -> int {
                            s.encode();
                            if (!s.endofrecord(1)) return 0;
                            s.decode();
                            string p, n;
                            if (!s.route(p) || !s.route(n) || !s.skiprecord()) return 0;
                            partition = p.c_str();
                            name = n.c_str();
                            return send_ack(s, 1);
                          }),
            0)
      << logs();
  EXPECT_EQ(partition, "");
  EXPECT_EQ(name, id);

  // A checkpoint order from the startd reaches the step's manager: this step was not submitted
  // for checkpointing, so the order is refused with the reason, reported as a failed start.
  class Order : public CkptOrderOutboundTransaction {
   public:
    using CkptOrderOutboundTransaction::CkptOrderOutboundTransaction;
    void dequeued() override {
      CkptOrderOutboundTransaction::dequeued();
      completion.mark();
    }
    Completion completion;
  };
  auto* parms = new CkptParms();
  parms->get_ref("test");
  parms->stepId = id.c_str();
  auto* order = new Order(parms);
  order->setRouteNibbles(kOriginStartd, kOriginStarter);
  order->RetryLimit(0);
  parms->rel_ref("test");
  EXPECT_TRUE(deliverToStarter(order));
  EXPECT_TRUE(waitUntil([&] {
    return logs().find("Request to checkpoint job step " + id +
                       " is ignored because checkpointing is not enabled for the job step.") != std::string::npos;
  })) << logs();

  // A peer running as the test user cannot reach the startd's socket (root's alone); on the
  // child socket, which is the user's, it is authenticated and refused the startd's orders.
  for (const std::string& socket : {"." + std::to_string(starterPid_) + "_startd_sun", "." + id + "_child_sun"}) {
    std::string peer = std::string(QV_BIN_DIR) + "/qv_starter_peer " + dir_ + "/comm/" + socket + " " +
                       std::to_string(kNobody) + " > " + dir_ + "/peer.out 2>&1";
    int rc = system(peer.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 3) << socket << " " << rc << readFile(dir_ + "/peer.out");
  }
  EXPECT_NE(logs().find("Transaction 75 refused from uid 65534."), std::string::npos) << logs();

  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 11) << logs();
}

}  // namespace
