// Listings from the real daemons while the queue changes under them: qvq (the negotiator's
// answer) and qvq -x (the schedd's, filtered to what its table prints and decoded on the
// command's worker threads) are taken again and again while a submitter queues jobs and while
// those jobs run and end. Every listing must be whole: each row a step of this host listed once,
// the summary counting exactly the rows, no job torn between two states of the queue.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// What one listing showed; ok false (with why) for a listing that is not whole.
struct Listing {
  bool ok = false;
  std::string why;
  int rows = 0;
};

// Checks one run of qvq or qvq -x: status 0, and either the "no job status" line or the table
// whose rows are distinct steps of host's jobs owned by the test user, and whose summary counts
// exactly the rows of the states it counts (a step that has ended but is not yet gone, shown as
// C or RM say, is listed and not counted), its per-state counts adding up to no more than that.
Listing checkListing(const CommandResult& q, const std::string& host) {
  static const std::set<std::string> uncounted = {"CP", "XP", "RP", "VP", "C", "X", "RM", "V", "CA", "NR", "TX", "SX"};
  Listing l;
  if (q.status != 0) {
    l.why = "status " + std::to_string(q.status) + ": " + q.out + q.err;
    return l;
  }
  if (contains(q.out, "There is currently no job status to report.")) {
    l.ok = true;
    return l;
  }
  std::set<std::string> ids;
  int total = -1, counted = 0, ended = 0;
  std::istringstream in(q.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(host + ".", 0) == 0) {
      // Id, owner, the submission's date and time, status, ...
      std::istringstream words(line);
      std::string id, owner, day, time, status;
      words >> id >> owner >> day >> time >> status;
      if (!ids.insert(id).second) {
        l.why = "step " + id + " listed twice:\n" + q.out;
        return l;
      }
      if (owner != kUser || status.empty()) {
        l.why = "a row that is not a whole step of " + kUser + ": " + line;
        return l;
      }
      if (uncounted.count(status) != 0) ended++;
      l.rows++;
      continue;
    }
    int n[6];
    char where[8];
    if (sscanf(line.c_str(), "%d job step(s) in %7s %d waiting, %d pending, %d running, %d held, %d preempted", &n[0],
               where, &n[1], &n[2], &n[3], &n[4], &n[5]) == 7) {
      total = n[0];
      counted = n[1] + n[2] + n[3] + n[4] + n[5];
    }
  }
  if (total != l.rows - ended || counted > total) {
    l.why = std::to_string(l.rows) + " rows (" + std::to_string(ended) + " ended), summary total " +
            std::to_string(total) + " and states " + std::to_string(counted) + ":\n" + q.out;
    return l;
  }
  l.ok = true;
  return l;
}

class OneMachineListingsWhileJobsFlow : public OneMachine {};

TEST_F(OneMachineListingsWhileJobsFlow, EveryListingIsWholeWhileJobsArriveAndEnd) {
  constexpr int kJobs = 16;
  START_CLUSTER();
  const std::string dir = workDir("flow");
  // Each job waits for the marker, so that the queue first fills and then drains.
  std::ofstream(dir + "/flow.cmd") << "# @ job_name = flow\n# @ executable = sample_job.sh\n# @ arguments = marker\n"
                                      "# @ output = /dev/null\n# @ error = /dev/null\n# @ notification = never\n"
                                      "# @ queue\n";
  e2e::RunOptions o;
  o.env = {"QORVA_CONFIG=" + e2e::configPath(cluster_->spec(), host_)};
  o.user = kUser;
  o.cwd = dir;
  const std::string submitter =
      "for i in $(seq " + std::to_string(kJobs) + "); do " + QV_BIN_DIR + "/qvsubmit flow.cmd || exit 1; done";
  pid_t pid = e2e::spawn({"/bin/sh", "-c", submitter}, o, dir + "/submitter.out");
  ASSERT_NE(pid, 0);

  int listings = 0, mostRows = 0;
  // Lists with both commands once; false (the failure recorded) when a listing is not whole.
  auto listBoth = [&] {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-x"}}) {
      Listing l = checkListing(as(kUser, "qvq", args), host_);
      listings++;
      EXPECT_TRUE(l.ok) << "qvq" << (args.empty() ? "" : " -x") << ": " << l.why;
      if (!l.ok) return false;
      mostRows = std::max(mostRows, l.rows);
    }
    return true;
  };

  // While the jobs arrive.
  int status = -1;
  bool submitted = false;
  bool whole = e2e::waitFor(
      [&] {
        if (!listBoth()) return true;
        if (!submitted && waitpid(pid, &status, WNOHANG) == pid) submitted = true;
        return submitted && mostRows == kJobs;
      },
      kDeadline);
  if (!submitted) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_FALSE(HasFailure());
  E2E_STAGE(*cluster_, submitted && WIFEXITED(status) && WEXITSTATUS(status) == 0, host_,
            "the submitter queues " + std::to_string(kJobs) + " jobs: " + e2e::fileText(dir + "/submitter.out"),
            "SchedLog");
  E2E_STAGE(*cluster_, whole, host_,
            "a listing shows all " + std::to_string(kJobs) + " jobs (most seen " + std::to_string(mostRows) + ")",
            "SchedLog");

  // While they run and end.
  std::ofstream(dir + "/marker") << "go\n";
  int lastRows = -1;
  bool drained = e2e::waitFor(
      [&] {
        if (!listBoth()) return true;
        Listing x = checkListing(as(kUser, "qvq", {"-x"}), host_);
        listings++;
        EXPECT_TRUE(x.ok) << "qvq -x: " << x.why;
        lastRows = x.rows;
        return !x.ok || x.rows == 0;
      },
      kDeadline);
  ASSERT_FALSE(HasFailure());
  E2E_STAGE(*cluster_, drained, host_,
            "every job ends and the schedd's listing empties (last " + std::to_string(lastRows) + " rows)", "SchedLog");
  EXPECT_GT(listings, 4);
}

}  // namespace
