// A parallel step on the first of its two machines: the start order, the launcher's requests and
// the states they lead to, each machine's share of the tasks, and a task that ends while preempted.
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

TEST_F(ParallelStepTest, MasterWaitsForTheStartOrderAndTasksStartOnTheLaunchersRequest) {
  start(makeParallelJob());
  ASSERT_TRUE(waitUntil([&] {
    for (const Report& r : reportsOf(63))
      if (r.state == 2) return true;
    return false;
  })) << logs();
  // READY, and no master task before the order.
  EXPECT_EQ(readFile(marker_).find("master"), std::string::npos);
  EXPECT_EQ(readFile(dir_ + "/home/hosts.out"), "");
  struct stat st;
  std::string pos = dir_ + "/comm/." + std::to_string(starterPid_) + "_pos_sun";
  ASSERT_EQ(stat(pos.c_str(), &st), 0) << logs();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // The start order: the master task runs and sees every task's host.
  sendToStarter(64, [](QvStream& s) -> int {
    s.encode();
    return s.endofrecord(1);
  });
  ASSERT_TRUE(waitUntil([&] { return readFile(dir_ + "/home/hosts.out") == "hosts=localhost other \n"; }))
      << readFile(dir_ + "/home/hosts.out") << logs();
  EXPECT_NE(logs().find("Main task program started"), std::string::npos);

  // A second start order while the master task runs changes nothing.
  sendToStarter(64, [](QvStream& s) -> int {
    s.encode();
    return s.endofrecord(1);
  });
  ASSERT_TRUE(waitUntil([&] {
    return logs().find(
               "Ignoring request to start executable because step is not in a READY state (state = "
               "STARTING).") != std::string::npos;
  })) << logs();

  // Task 0 is this machine's: started as the user with the connection as its standard files.
  std::string out;
  int fd = passToStarter(76);
  ASSERT_GE(fd, 0) << logs();
  EXPECT_EQ(request(fd, 0, "echo \"task 0 as $(id -un) in $QORVA_PROCESSOR_LIST\"", &out), 0) << logs();
  EXPECT_EQ(out, "task 0 as nobody in localhost other \n");
  EXPECT_TRUE(waitUntil([&] { return logs().find("Parallel task started, task id = 0") != std::string::npos; }));

  // Task 0 has ended while the master task goes on: it is ready again, and a launcher asking
  // for it again starts it anew. While that run lasts, the same task is refused (-2).
  auto states = [&] {
    std::vector<int> v;
    for (const Report& r : reportsOf(63)) v.push_back(r.state);
    return v;
  };
  ASSERT_TRUE(waitUntil([&] {
    return logs().find("master task has not completed, resetting task state") != std::string::npos;
  })) << logs();
  {
    const int busy = passToStarter(76);
    ASSERT_GE(busy, 0) << logs();
    FileDesc* busyFile = new FileDesc(busy);
    NetRecordStream busyStream(busyFile, true, QvStream::ENCODE);
    busyStream.setTimeoutMs(kDeadlineMs);
    int t = 0, answer = -100;
    string cmd = "read line; echo \"task 0 again: $line\"";
    ASSERT_TRUE(busyStream.route(t) && busyStream.route(cmd) && busyStream.endofrecord(1));
    busyStream.decode();
    ASSERT_TRUE(busyStream.route(answer) && busyStream.skiprecord());
    EXPECT_EQ(answer, 0) << "an ended task is ready again\n" << logs();
    // Every instance here runs (the master and task 0): RUNNING.
    EXPECT_TRUE(waitUntil([&] { return !states().empty() && states().back() == 4; })) << logs();
    const int again = passToStarter(76);
    ASSERT_GE(again, 0);
    EXPECT_EQ(request(again, 0, "true", nullptr), -2) << logs();
    EXPECT_TRUE(waitUntil([&] {
      return logs().find("Request to start task 0 failed, process is already running for this task.") !=
             std::string::npos;
    })) << logs();
    // Other requests meanwhile.
    struct Case {
      const char* what;
      int word;
      int task;
      int answer;
      const char* logged;
    } cases[] = {
        {"another machine's task", 76, 1, -1, "Request to start task 1 failed, task id not found."},
        {"a task id nobody has", 76, 7, -1, "Request to start task 7 failed, task id not found."},
        {"all ready tasks when none is ready", 130, -1, -2,
         "Request to start all tasks failed, no tasks are in ready state."},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      int f = passToStarter(c.word);
      ASSERT_GE(f, 0);
      if (c.word == 130) {
        // The starter says first that it needs no task id, then takes the command alone.
        FileDesc* file = new FileDesc(f);
        NetRecordStream s(file, true, QvStream::DECODE);
        s.setTimeoutMs(kDeadlineMs);
        int first = -100, answer = -100;
        ASSERT_TRUE(s.route(first) && s.skiprecord());
        EXPECT_EQ(first, 0);
        s.encode();
        string cmd = "true";
        ASSERT_TRUE(s.route(cmd) && s.endofrecord(1));
        s.decode();
        ASSERT_TRUE(s.route(answer));
        EXPECT_EQ(answer, c.answer);
      } else {
        EXPECT_EQ(request(f, c.task, "true", nullptr), c.answer);
      }
      EXPECT_TRUE(waitUntil([&] { return logs().find(c.logged) != std::string::npos; })) << logs();
    }
    ASSERT_EQ(busyFile->write("go\n", 3, kDeadlineMs), 3);
    shutdown(busyFile->fd(), SHUT_WR);
    std::string second;
    char buf[256];
    int n;
    while ((n = busyFile->read(buf, sizeof buf, kDeadlineMs)) > 0) second.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(second, "task 0 again: go\n");
  }
  // Task 0 ended again while the master runs: ready again, so the step is STARTING; the
  // states went READY, STARTING (the master alone), RUNNING (with task 0), STARTING.
  EXPECT_TRUE(waitUntil([&] {
    std::vector<int> v = states();
    std::vector<int> want = {2, 3, 4, 3, 4, 3};
    return v.size() >= want.size() && std::equal(want.begin(), want.end(), v.end() - static_cast<long>(want.size()));
  })) << ::testing::PrintToString(states())
      << logs();

  // An order word that is no pass: logged, and the socket still serves the next pass.
  {
    UnixSocket* s = UnixSocket::connect(pos.c_str(), 5000);
    ASSERT_NE(s, nullptr);
    int word = 77;
    EXPECT_EQ(s->write(&word, sizeof word, 5000), static_cast<int>(sizeof word));
    EXPECT_TRUE(waitUntil([&] {
      return logs().find("Invalid command (77) read from unix domain socket") != std::string::npos;
    })) << logs();
    delete s;
    int f = passToStarter(76);
    ASSERT_GE(f, 0);
    EXPECT_EQ(request(f, 9, "true", nullptr), -1);
  }
  // A pass whose check bytes are not zero: the descriptor is refused, and the socket still
  // serves the next pass.
  {
    UnixSocket* s = UnixSocket::connect(pos.c_str(), 5000);
    ASSERT_NE(s, nullptr);
    int word = 76;
    EXPECT_EQ(s->write(&word, sizeof word, 5000), static_cast<int>(sizeof word));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char data[2] = {1, 0};
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
    EXPECT_EQ(sendmsg(s->fd(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof data));
    close(pair[1]);
    EXPECT_TRUE(waitUntil([&] {
      return logs().find("receiveOpenSocket: error receiveing fd. Check data is invalid.") != std::string::npos;
    })) << logs();
    // Refused unread: nothing answers on the passed connection.
    timeval wait{kDeadlineMs / 1000, 0};
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    char b;
    EXPECT_EQ(read(pair[0], &b, 1), 0) << "the starter kept no copy of the refused descriptor";
    close(pair[0]);
    delete s;
    int f = passToStarter(76);
    ASSERT_GE(f, 0);
    EXPECT_EQ(request(f, 9, "true", nullptr), -1);
  }
  // A peer that is not root: even where the socket's mode would let it in, its connection is
  // closed before anything is read, the descriptor it sends is dropped, and the socket still
  // serves the next pass.
  {
    ASSERT_EQ(chmod(pos.c_str(), 0666), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(pos.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, pos.c_str(), pos.size());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only system calls here: the test's threads hold locks a copy could not release.
      close(pair[0]);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      int c = socket(AF_UNIX, SOCK_STREAM, 0);
      if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      // The starter may close the connection unread at once: neither send may end the copy by
      // a broken pipe, and either way nothing is taken.
      int word = 76;
      send(c, &word, sizeof word, MSG_NOSIGNAL);
      char data[2] = {0, 0};
      iovec iov{data, sizeof data};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(cm), &pair[1], sizeof(int));
      sendmsg(c, &msg, MSG_NOSIGNAL);
      _exit(0);
    }
    close(pair[1]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(waitUntil([&] {
      return logs().find("A connection from uid 65534 on " + pos +
                         " is closed unread: only the startd passes connections.") != std::string::npos;
    })) << logs();
    timeval wait{kDeadlineMs / 1000, 0};
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    char b;
    EXPECT_EQ(read(pair[0], &b, 1), 0) << "the starter took the descriptor of a peer that is not root";
    close(pair[0]);
    ASSERT_EQ(chmod(pos.c_str(), 0600), 0);
    int f = passToStarter(76);
    ASSERT_GE(f, 0);
    EXPECT_EQ(request(f, 9, "true", nullptr), -1);
  }
  // A launcher that sends no task id, or a task id and no command: logged, its connection
  // closed unanswered, and the step goes on serving the next request.
  {
    const struct {
      const char* what;
      bool sendsTaskId;
      const char* logged;
    } cases[] = {
        {"no task id", false, "Cannot receive task id to start parallel task."},
        {"no command", true, "Cannot receive command to start parallel task."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      int f = passToStarter(76);
      ASSERT_GE(f, 0);
      FileDesc* file = new FileDesc(f);
      NetRecordStream st(file, true, QvStream::ENCODE);
      st.setTimeoutMs(kDeadlineMs);
      if (c.sendsTaskId) {
        int task = 0;
        ASSERT_TRUE(st.route(task) && st.endofrecord(1));
      }
      shutdown(f, SHUT_WR);
      EXPECT_TRUE(waitUntil([&] { return logs().find(c.logged) != std::string::npos; })) << logs();
      timeval wait{kDeadlineMs / 1000, 0};
      ASSERT_EQ(setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
      char b;
      EXPECT_EQ(read(f, &b, 1), 0) << "closed without an answer";
    }
    int f = passToStarter(76);
    ASSERT_GE(f, 0);
    EXPECT_EQ(request(f, 9, "true", nullptr), -1);
  }

  // The launcher's task manager reports pids (122): answered 1 every time; a list naming a
  // process that is not the user's is not taken.
  auto pids = [&](std::vector<int> list) {
    int ack = -1;
    sendToStarter(122, [&](QvStream& st) -> int {
      st.encode();
      int n = static_cast<int>(list.size());
      int ok = st.route(n);
      for (int& p : list) ok = ok && st.route(p);
      return ok && st.endofrecord(1) && recv_ack(st, ack);
    });
    return ack;
  };
  EXPECT_EQ(pids({}), 1);
  EXPECT_EQ(pids({1}), 1);
  EXPECT_TRUE(waitUntil([&] {
    return logs().find("Task instance pid 1 is no process of the step's user; the pids are not taken.") !=
           std::string::npos;
  })) << logs();

  // The master task ends: the step completes and the starter exits.
  std::ofstream(dir_ + "/go").close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 11) << logs();
  // The default scheduler follows no master task: no 116.
  EXPECT_TRUE(reportsOf(116).empty());
  // The socket for passed connections goes with the starter.
  EXPECT_NE(stat(pos.c_str(), &st), 0) << pos;
  EXPECT_NE(logs().find("master task and all other tasks have completed"), std::string::npos) << logs();
}

// A step given shares of its tasks (blocking, task geometry) runs the share its node's usage of
// each machine holds, not the node's tasks per machine: three here, one on the other machine.
TEST_F(ParallelStepTest, EachMachineRunsTheShareItsNodeUsageHolds) {
  Job* job = makeParallelJob();
  void* cursor = nullptr;
  Node* n = job->stepList().getFirstJobStep(cursor)->nodes.at(0);
  n->initiatorCount = 0;
  for (int i = 0; i < 3; i++) n->addMachine("localhost");
  n->addMachine("other");
  start(job);
  ASSERT_TRUE(waitUntil([&] {
    for (const Report& r : reportsOf(63))
      if (r.state == 2) return true;
    return false;
  })) << logs();
  sendToStarter(64, [](QvStream& st) -> int {
    st.encode();
    return st.endofrecord(1);
  });
  ASSERT_TRUE(waitUntil([&] {
    return readFile(dir_ + "/home/hosts.out") == "hosts=localhost localhost localhost other \n";
  })) << readFile(dir_ + "/home/hosts.out")
      << logs();
  // Tasks 0 to 2 are this machine's; task 3 is the other machine's.
  for (auto [task, answer] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 0}, std::pair{3, -1}}) {
    int fd = passToStarter(76);
    ASSERT_GE(fd, 0) << logs();
    EXPECT_EQ(request(fd, task, "exit 0", nullptr), answer) << task << logs();
    close(fd);
  }
  std::ofstream(dir_ + "/go").close();
  ASSERT_EQ(awaitExit(), 0) << logs();
}

// Two instances on this machine: the first started makes the step STARTING (3), the second
// RUNNING (4); a task manager (130) that starts the ready ones makes it RUNNING at once.
class TwoInstancesTest : public ParallelStepTest {
 protected:
  void run(int word) {
    Job* job = makeParallelJob();
    void* cursor = nullptr;
    job->stepList().getFirstJobStep(cursor)->nodes.at(0)->initiatorCount = 2;
    start(job);
    ASSERT_TRUE(waitUntil([&] {
      for (const Report& r : reportsOf(63))
        if (r.state == 2) return true;
      return false;
    })) << logs();
    auto states = [&] {
      std::vector<int> v;
      for (const Report& r : reportsOf(63)) v.push_back(r.state);
      return v;
    };
    // The master task first: the step runs, and the tasks follow on the launcher's requests.
    sendToStarter(64, [](QvStream& st) -> int {
      st.encode();
      return st.endofrecord(1);
    });
    ASSERT_TRUE(waitUntil([&] { return logs().find("Main task program started") != std::string::npos; })) << logs();
    std::vector<int> fds;
    if (word == 76) {
      for (int task : {0, 1}) {
        int fd = passToStarter(76);
        ASSERT_GE(fd, 0) << logs();
        EXPECT_EQ(request(fd, task, "exec sleep 60", nullptr), 0) << logs();
        fds.push_back(fd);
        const int want = task == 0 ? 3 : 4;
        EXPECT_TRUE(waitUntil([&] { return !states().empty() && states().back() == want; })) << logs();
      }
    } else {
      int f = passToStarter(130);
      ASSERT_GE(f, 0);
      FileDesc* file = new FileDesc(f);
      NetRecordStream s(file, true, QvStream::DECODE);
      s.setTimeoutMs(kDeadlineMs);
      int first = -100, answer = -100;
      ASSERT_TRUE(s.route(first) && s.skiprecord());
      s.encode();
      string cmd = "exec sleep 60";
      ASSERT_TRUE(s.route(cmd) && s.endofrecord(1));
      s.decode();
      ASSERT_TRUE(s.route(answer));
      EXPECT_EQ(answer, 0);
      EXPECT_TRUE(waitUntil([&] { return !states().empty() && states().back() == 4; })) << logs();
      // The master alone made the step STARTING; one process started both instances at once.
      std::vector<int> v = states();
      EXPECT_EQ(std::count(v.begin(), v.end(), 3), 1) << ::testing::PrintToString(v);
      // The instances started together are asked for again as one: none is ready now.
      int again = passToStarter(76);
      ASSERT_GE(again, 0);
      EXPECT_EQ(request(again, 1, "true", nullptr), -2) << logs();
    }
    std::ofstream(dir_ + "/go").close();
    ASSERT_EQ(awaitExit(), 0) << logs();
    EXPECT_EQ(states().back(), 11) << logs();
  }
};

TEST_F(TwoInstancesTest, EachTaskStartedByTheLauncher) { run(76); }
TEST_F(TwoInstancesTest, OneTaskManagerForBoth) { run(130); }

// A task that ends while the step is preempted changes only the state the step returns to:
// the resume reports STARTING (the task is ready again), not the RUNNING it was preempted in.
TEST_F(ParallelStepTest, ATaskEndingWhilePreemptedChangesTheStateTheResumeReturnsTo) {
  const std::string pidFile = dir_ + "/taskpid";
  std::ofstream(pidFile).close();
  chmod(pidFile.c_str(), 0666);
  start(makeParallelJob());
  auto states = [&] {
    std::vector<int> v;
    for (const Report& r : reportsOf(63)) v.push_back(r.state);
    return v;
  };
  auto order = [&](int number) {
    return sendToStarter(number, [](QvStream& st) -> int {
      st.encode();
      return st.endofrecord(1);
    });
  };
  ASSERT_TRUE(waitUntil([&] { return !states().empty() && states().back() == 2; })) << logs();
  order(64);
  ASSERT_TRUE(waitUntil([&] { return logs().find("Main task program started") != std::string::npos; })) << logs();
  const int fd = passToStarter(76);
  ASSERT_GE(fd, 0) << logs();
  EXPECT_EQ(request(fd, 0, "echo $$ > " + pidFile + "; exec sleep 60", nullptr), 0) << logs();
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(pidFile).c_str()) > 0 && states().back() == 4; }))
      << ::testing::PrintToString(states()) << logs();
  EXPECT_NE(order(95), 0);
  ASSERT_TRUE(waitUntil([&] { return states().back() == 18; })) << logs();
  ASSERT_EQ(kill(atoi(readFile(pidFile).c_str()), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] {
    return logs().find("Step is in preempted state. Previous status changed from RUNNING to STARTING.") !=
           std::string::npos;
  })) << logs();
  EXPECT_EQ(states().back(), 18) << "nothing is reported while preempted";
  // A launcher asking for the task again while the step is preempted: its connection is closed
  // with no answer, and nothing starts.
  {
    const std::string started = "Parallel task started, task id = 0";
    auto startCount = [&] {
      const std::string l = logs();
      size_t n = 0;
      for (size_t at = l.find(started); at != std::string::npos; at = l.find(started, at + 1)) n++;
      return n;
    };
    const size_t before = startCount();
    const int again = passToStarter(76);
    ASSERT_GE(again, 0) << logs();
    EXPECT_LT(request(again, 0, "true", nullptr), -100) << "a preempted step answers no launcher";
    EXPECT_EQ(startCount(), before) << logs();
  }
  EXPECT_NE(order(96), 0);
  ASSERT_TRUE(waitUntil([&] { return states().back() != 18; })) << logs();
  EXPECT_EQ(states().back(), 3) << ::testing::PrintToString(states());
  std::ofstream(dir_ + "/go").close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_EQ(states().back(), 11) << logs();
}

}  // namespace
