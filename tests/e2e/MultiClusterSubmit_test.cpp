// The main road between two clusters as far as it goes today: qvtest on e1 sends a job to west
// with qvsubmit -X; e1's gateway passes it over TLS to w1's, which re-parses it through
// qvuserproxy as qvtest and takes it; the submitter hears each hand-over and the outcome, and
// the job leaves east's queue without a history record there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/TwoClusterFixture.h"

namespace {

using namespace multi_cluster_test;

// Whether each of wanted is found in text, each after the one before.
bool inOrder(const std::string& text, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& w : wanted) {
    const size_t found = text.find(w, at);
    if (found == std::string::npos) return false;
    at = found + w.size();
  }
  return true;
}

TEST_F(TwoClusters, AJobSentToWestIsTakenByW1AndLeavesEast) {
  START_BOTH();
  const std::string dir = xPath("east");
  ASSERT_TRUE(putFile(dir + "/job.cmd",
                      "# @ executable = job.sh\n# @ output = job.out\n# @ error = job.err\n"
                      "# @ notification = always\n# @ queue\n",
                      0644, kUser));
  ASSERT_TRUE(putFile(dir + "/job.sh", "#!/bin/sh\nid -un\n", 0755, kUser));

  CommandResult sub = on("e1", kUser, "qvsubmit", {"-X", "west", "job.cmd"}, dir);
  MC_STAGE("e1", sub.status == 0, "qvsubmit -X west job.cmd ends with status 0: " + sub.out + sub.err, "SchedLog");
  EXPECT_TRUE(inOrder(
      sub.out,
      {"Job e1.1 assigned to local outbound Schedd e1.\n", "Job e1.1 assigned to remote inbound Schedd w1.\n",
       "Job e1.1 has been submitted to cluster \"west\"\n", "qvsubmit: The job \"e1.1\" has been submitted.\n"}))
      << sub.out << sub.err;
  EXPECT_EQ(sub.err, "");
  MC_STAGE("e1", contains(log("e1", "SchedLog"), "Sending job e1.1 to remote Schedd w1"),
           "e1's schedd logs that it sends e1.1 to w1", "SchedLog");
  MC_STAGE("w1", contains(log("w1", "SchedLog"), "Executing qvuserproxy to reparse user's JCF."),
           "w1's schedd re-parses the job through qvuserproxy", "SchedLog");

  // East let go of the job once w1 took it: its queue no longer lists it and its history has
  // no record of it.
  CommandResult plain;
  const bool gone = e2e::waitFor(
      [&] {
        plain = on("e1", kUser, "qvq", {});
        return plain.status == 0 && !contains(plain.out, "e1.1");
      },
      kDeadline);
  MC_STAGE("e1", gone, "qvq on e1 no longer lists e1.1:\n" + plain.out + plain.err, "SchedLog");
  EXPECT_FALSE(contains(history("e1"), "e1.1")) << history("e1");
}

}  // namespace
