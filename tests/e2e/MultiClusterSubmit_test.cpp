// The main road between two clusters: qvtest on e1 sends a job to west with qvsubmit -X; e1's
// gateway passes it over TLS to w1's, which re-parses it through qvuserproxy as qvtest and
// takes it; the submitter hears each hand-over and the outcome, and the job leaves east's
// queue without a history record there. It runs on w1 as its owner and ends in west's history
// only; its cluster input file is staged on west and its cluster output file comes home with
// the mails. While it waits on west, east's -X listings show it there.
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/TwoClusterFixture.h"

namespace {

using namespace multi_cluster_test;

// While the job waits on w1 (its program waits for x/east/go), the -X listings from e1 show
// it there, with its multicluster record, and west's machine alone; east lists nothing of it.
TEST_F(TwoClusters, AJobSentToWestIsTakenByW1AndListedThereFromEast) {
  START_BOTH();
  const std::string dir = xPath("east");
  ASSERT_TRUE(putFile(dir + "/job.cmd",
                      "# @ executable = job.sh\n# @ output = job.out\n# @ error = job.err\n"
                      "# @ notification = always\n# @ queue\n",
                      0644, kUser));
  ASSERT_TRUE(
      putFile(dir + "/job.sh", "#!/bin/sh\nwhile [ ! -e " + dir + "/go ]; do sleep 0.1; done\nid -un\n", 0755, kUser));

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

  // The standard listing of west, asked from e1, has the west banner and the step, qvtest's.
  CommandResult listed;
  const bool onWest = e2e::waitFor(
      [&] {
        listed = on("e1", kUser, "qvq", {"-X", "west"});
        const std::vector<std::string> row = e2e::rowOf(listed.out, "e1.1.0");
        return listed.status == 0 && row.size() > 1 && row[1] == kUser;
      },
      kDeadline);
  MC_STAGE("e1", onWest, "qvq -X west on e1 lists e1.1.0 of qvtest:\n" + listed.out + listed.err, "SchedLog");
  EXPECT_EQ(listed.out.find("=================== Cluster west ===================================="), 0u) << listed.out;

  // Every word after -X up to the next option names a cluster, so the step comes first.
  CommandResult longer = on("e1", kUser, "qvq", {"-l", "e1.1.0", "-X", "west"});
  EXPECT_EQ(longer.status, 0) << longer.out << longer.err;
  for (const char* line : {" Scheduling Cluster: west\n", " Submitting Cluster: east\n", "    Sending Cluster: east\n",
                           "    Submitting User: qvtest\n", "     Schedd History: w1\n", "   Outbound Schedds: e1\n"})
    EXPECT_TRUE(contains(longer.out, line)) << line << longer.out << longer.err;

  CommandResult machines = on("e1", kUser, "qvstatus", {"-X", "west"});
  EXPECT_EQ(machines.status, 0) << machines.out << machines.err;
  EXPECT_FALSE(e2e::rowOf(machines.out, "w1").empty()) << machines.out;
  EXPECT_TRUE(e2e::rowOf(machines.out, "e1").empty()) << machines.out;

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
  ASSERT_TRUE(putFile(dir + "/go", "", 0644, kUser));
}

// Without cluster files: the submitter hears exactly the four texts (nothing of w1's proxy),
// the step runs on w1 as qvtest and its end is in w1's history alone.
TEST_F(TwoClusters, AJobSentToWestRunsOnW1AsItsOwnerAndEndsInWestsHistoryOnly) {
  START_BOTH();
  // The job's program tells who runs it.
  const std::string dir = xPath("east");
  ASSERT_TRUE(putFile(dir + "/job.cmd",
                      "# @ executable = job.sh\n# @ output = job.out\n# @ error = job.err\n"
                      "# @ notification = always\n# @ queue\n",
                      0644, kUser));
  ASSERT_TRUE(putFile(dir + "/job.sh", "#!/bin/sh\nid -un\n", 0755, kUser));

  CommandResult sub = on("e1", kUser, "qvsubmit", {"-X", "west", "job.cmd"}, dir);
  MC_STAGE("e1", sub.status == 0, "qvsubmit -X west job.cmd ends with status 0: " + sub.out + sub.err, "SchedLog");
  EXPECT_EQ(sub.out,
            "Job e1.1 assigned to local outbound Schedd e1.\nJob e1.1 assigned to remote inbound Schedd w1.\n"
            "Job e1.1 has been submitted to cluster \"west\"\nqvsubmit: The job \"e1.1\" has been submitted.\n");
  MC_STAGE("w1", clusterOf("w1").awaitLog("w1", "StartLog", "e1.1.0", kDeadline),
           "w1's startd starts e1.1.0 (its StartLog names the step)", "StartLog");

  const std::string done = "step e1.1.0 state COMPLETED completion 0 exit 0";
  MC_STAGE("w1", e2e::waitFor([&] { return contains(history("w1"), done); }, kDeadline),
           "w1's history has \"" + done + "\":\n" + history("w1"), "SchedLog");
  EXPECT_TRUE(contains(history("w1"), "job e1.1 steps 1")) << history("w1");
  EXPECT_FALSE(contains(history("e1"), "e1.1")) << history("e1");
  EXPECT_EQ(e2e::fileText(dir + "/job.out"), kUser + "\n");
  EXPECT_EQ(e2e::fileText(dir + "/job.err"), "");
}

// With a cluster input and a cluster output file: the input is staged under x/west as qvtest's,
// the output comes back to x/east as qvtest's, west's copies are removed and no temporary file
// is left; east's recorder has the job's mail and the copy mail, west's neither.
TEST_F(TwoClusters, TheMainRoadStagesTheInputRunsOnW1AndReturnsTheOutputAndTheMail) {
  START_BOTH();
  const std::string east = xPath("east"), west = xPath("west");
  ASSERT_TRUE(putFile(east + "/in.txt", "hello from east\n", 0644, kUser));
  ASSERT_TRUE(putFile(east + "/job.cmd",
                      "# @ executable = job.sh\n# @ output = job.out\n# @ error = job.err\n"
                      "# @ notification = always\n"
                      "# @ cluster_input_file = " +
                          east + "/in.txt, " + west +
                          "/in.txt\n"
                          "# @ cluster_output_file = " +
                          east + "/out.txt, " + west +
                          "/out.txt\n"
                          "# @ queue\n",
                      0644, kUser));
  // Who owns the staged input and who runs the job, then the output in capitals.
  ASSERT_TRUE(putFile(
      east + "/job.sh",
      "#!/bin/sh\nstat -c %U " + west + "/in.txt\nid -un\ntr a-z A-Z < " + west + "/in.txt > " + west + "/out.txt\n",
      0755, kUser));

  CommandResult sub = on("e1", kUser, "qvsubmit", {"-X", "west", "job.cmd"}, east);
  MC_STAGE("e1", sub.status == 0, "qvsubmit -X west job.cmd ends with status 0: " + sub.out + sub.err, "SchedLog");
  EXPECT_EQ(sub.out,
            "Job e1.1 assigned to local outbound Schedd e1.\nJob e1.1 assigned to remote inbound Schedd w1.\n"
            "Job e1.1 has been submitted to cluster \"west\"\nqvsubmit: The job \"e1.1\" has been submitted.\n");
  EXPECT_TRUE(contains(log("e1", "SchedLog"), "Sending job e1.1 to remote Schedd w1"));
  for (const char* line : {"Executing qvuserproxy to reparse user's JCF.", "Receiving cluster input files."})
    MC_STAGE("w1", clusterOf("w1").awaitLog("w1", "SchedLog", line, kDeadline),
             std::string("w1's SchedLog shows \"") + line + "\"", "SchedLog");
  MC_STAGE("w1", clusterOf("w1").awaitLog("w1", "StartLog", "e1.1.0", kDeadline), "w1's startd starts e1.1.0",
           "StartLog");

  const std::string done = "step e1.1.0 state COMPLETED completion 0 exit 0";
  MC_STAGE("w1", e2e::waitFor([&] { return contains(history("w1"), done); }, kDeadline),
           "w1's history has \"" + done + "\"", "SchedLog");
  EXPECT_TRUE(contains(history("w1"), "job e1.1 steps 1")) << history("w1");
  EXPECT_FALSE(contains(history("e1"), "e1.1")) << history("e1");
  EXPECT_EQ(e2e::fileText(east + "/job.out"), kUser + "\n" + kUser + "\n");

  const std::string copied =
      "The output files for job e1.1 have been successfully copied from cluster west to cluster east Schedd e1.";
  MC_STAGE("e1", e2e::waitFor([&] { return contains(mail("e1"), copied); }, kDeadline),
           "e1's mail recorder has \"" + copied + "\":\n" + mail("e1"), "SchedLog");
  EXPECT_EQ(e2e::fileText(east + "/out.txt"), "HELLO FROM EAST\n");
  struct stat o {};
  ASSERT_EQ(stat((east + "/out.txt").c_str(), &o), 0);
  passwd* pw = getpwnam(kUser.c_str());
  EXPECT_EQ(o.st_uid, pw->pw_uid);
  EXPECT_EQ(o.st_gid, pw->pw_gid);
  EXPECT_FALSE(std::filesystem::exists(west + "/in.txt"));
  EXPECT_FALSE(std::filesystem::exists(west + "/out.txt"));
  // No temporary file is left on either side.
  EXPECT_EQ(snapshot(west), "");
  for (const auto& e : std::filesystem::directory_iterator(east)) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n == "in.txt" || n == "out.txt" || n == "job.cmd" || n == "job.sh" || n == "job.out" || n == "job.err")
        << "left in x/east: " << n;
  }
  const std::string head = "Qorvane Job Step: e1.1.0\n";
  EXPECT_TRUE(contains(mail("e1"), head)) << mail("e1");
  EXPECT_TRUE(contains(mail("e1"), "to " + kUser)) << mail("e1");
  EXPECT_FALSE(contains(mail("w1"), head)) << mail("w1");
  EXPECT_FALSE(contains(mail("w1"), copied)) << mail("w1");
}

}  // namespace
