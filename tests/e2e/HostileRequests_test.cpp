// Every transaction number, broken, sent to every daemon of the one-machine cluster by a user:
// a record of an unknown type, a cut record, random bytes, and records of every known class
// (also under each daemon's origin, which a user's credential does not carry). Each daemon
// deals with every request (an answer or the end of the connection), stays the same process,
// and a job still crosses the road after it.
//
// Runs as root (the master's rule; not as root the case skips). The sanitizer trees run the
// daemons built with their checks, so a memory fault a request reaches ends its daemon there.
#include <string.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// The sweep's seed: the same requests every run, so a failure repeats.
constexpr const char* kSeed = "1";

TEST_F(OneMachine, EveryDaemonDealsWithEveryBrokenTransactionAndGoesOnServing) {
  START_CLUSTER();
  ASSERT_TRUE(haveProgram("qv_bad_request"));
  struct Daemon {
    const char* sweep;    // qv_bad_request's name for it
    const char* program;  // its process
    const char* log;
  } daemons[] = {{"cm", "Qorva_negotiator", "NegotiatorLog"},
                 {"schedd", "Qorva_schedd", "SchedLog"},
                 {"startd", "Qorva_startd", "StartLog"},
                 {"master", "Qorva_master", "MasterLog"}};
  const auto pidOf = [&](const Daemon& d) {
    return strcmp(d.program, "Qorva_master") == 0 ? cluster_->masterPid(host_) : cluster_->daemonPid(host_, d.program);
  };
  for (const Daemon& d : daemons) {
    SCOPED_TRACE(d.program);
    const pid_t before = pidOf(d);
    ASSERT_GT(before, 0) << d.program;
    CommandResult sent = as(kUser, "qv_bad_request", {"sweep", d.sweep, kSeed});
    E2E_STAGE(*cluster_, sent.status == 0 && contains(sent.out, "sent "), host_,
              std::string("the ") + d.program + " deals with every broken transaction: " + sent.out + sent.err, d.log);
    EXPECT_EQ(pidOf(d), before) << sent.out;
  }
  std::string dir = workDir("after");
  CommandResult sub = as(kUser, "qvsubmit", {"exit3.cmd"}, dir);
  // The sweeps may have taken job numbers (a request for one is answered whatever follows it).
  std::smatch id;
  const bool submitted = sub.status == 0 && std::regex_search(sub.out, id, std::regex("The job \"([^\"]+)\" has been"));
  E2E_STAGE(*cluster_, submitted, host_, "qvsubmit after the sweeps: " + sub.out + sub.err, "SchedLog");
  const std::string step = id[1].str() + ".0";
  bool ended = e2e::waitFor([&] { return contains(history(), "step " + step + " state COMPLETED"); }, kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "the job submitted after the sweeps runs and ends:\n" + history(),
            "NegotiatorLog");
  EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED completion 768 exit 3\n")) << history();
}

}  // namespace
