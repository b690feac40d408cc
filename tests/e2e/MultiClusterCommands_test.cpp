// Commands for a job in another cluster, end to end. qvtest on e1 sends a job to west that no
// west machine can run, so it waits Idle there; qvhold, qvprio, qvmodify and qvcancel with -X
// west go from e1 through the gateways to west's central manager, and west's listing, asked
// from e1 with qvq -X west, shows each change. An administrator moves a job that waits Idle on
// e1 to west with qvmovejob: east lets go of it and tells its owner, and the step runs on w1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/TwoClusterFixture.h"

namespace {

using namespace multi_cluster_test;

class JobElsewhere : public TwoClusters {
 protected:
  // Writes x/east/job.cmd (a program that prints who runs it, lines added before its
  // "# @ queue") and submits it as qvtest from there with the words before the file name. The
  // id qvsubmit printed ("" when none); its result in *sub.
  std::string submit(const std::vector<std::string>& words, const std::string& lines, CommandResult* sub) {
    const std::string dir = xPath("east");
    EXPECT_TRUE(putFile(dir + "/job.cmd",
                        "# @ executable = job.sh\n# @ output = job.out\n# @ error = job.err\n" + lines + "# @ queue\n",
                        0644, kUser));
    EXPECT_TRUE(putFile(dir + "/job.sh", "#!/bin/sh\nid -un\n", 0755, kUser));
    std::vector<std::string> args = words;
    args.push_back("job.cmd");
    *sub = on("e1", kUser, "qvsubmit", args, dir);
    return submittedId(sub->out);
  }

  // West's queue as qvtest sees it from e1: "qvq -X west" with args, run on e1.
  CommandResult westQueue(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"-X", "west"};
    words.insert(words.end(), args.begin(), args.end());
    return on("e1", kUser, "qvq", words);
  }

  // The status column of step's row in west's listing: "" when not listed, "?" when the
  // listing failed.
  std::string westStatus(const std::string& step) {
    CommandResult q = westQueue({});
    if (q.status != 0) return "?";
    std::vector<std::string> row = e2e::rowOf(q.out, step);
    return row.size() < 5 ? std::string() : row[4];
  }

  // Waits until west's listing shows step with status want ("" = no longer listed); the last
  // listing in *last.
  bool awaitWestStatus(const std::string& step, const std::string& want, std::string* last) {
    return e2e::waitFor(
        [&] {
          CommandResult q = westQueue({});
          *last = q.out + q.err;
          if (q.status != 0) return false;
          std::vector<std::string> row = e2e::rowOf(q.out, step);
          return want.empty() ? row.empty() : row.size() >= 5 && row[4] == want;
        },
        kDeadline);
  }

  // Waits until west's long listing of step shows line; the last listing in *last.
  bool awaitWestLongLine(const std::string& step, const std::string& line, std::string* last) {
    return e2e::waitFor(
        [&] {
          CommandResult q = westQueue({"-l", step});
          *last = q.out + q.err;
          return q.status == 0 && contains(q.out, line);
        },
        kDeadline);
  }
};

// An order for the job on west, sent from e1 as qvtest: the command, its words before the step,
// what it prints and what west's listing then shows (a status column, or a line of the long
// listing).
struct Order {
  const char* program;
  std::vector<std::string> words;
  std::string said;
  std::string status;    // "" = see longLine
  std::string longLine;  // "" = see status
};

TEST_F(JobElsewhere, HoldPriorityModifyAndCancelWithXReachTheJobOnWestAndOnlyItsOwnerCancelsIt) {
  START_BOTH();
  CommandResult sub;
  const std::string id = submit({"-X", "west"}, "# @ requirements = (Memory > 100000000)\n", &sub);
  MC_STAGE("e1", sub.status == 0 && !id.empty(),
           "qvsubmit -X west job.cmd ends with status 0 and names the job: " + sub.out + sub.err, "SchedLog");
  const std::string step = id + ".0";
  std::string last;
  MC_STAGE("w1", awaitWestStatus(step, "I", &last), "west's listing shows " + step + " Idle:\n" + last,
           "NegotiatorLog");
  // The job keeps the date east queued it (the re-parse on w1 does not make it a new one).
  CommandResult listed = westQueue({"-l", step});
  EXPECT_TRUE(contains(listed.out, "Queue Date: ") && !contains(listed.out, "Queue Date: UNKNOWN")) << listed.out;

  const std::vector<Order> orders = {
      {"qvhold", {}, "qvhold: Hold command has been sent to the central manager.\n", "H", ""},
      {"qvhold", {"-r"}, "qvhold: Hold command has been sent to the central manager.\n", "I", ""},
      {"qvprio",
       {"-p", "70"},
       "qvprio: Priority command has been sent to the central manager.\n",
       "",
       "User Priority: 70\n"},
      {"qvmodify", {"-a", "acct7"}, "qvmodify: request has been sent to Qorvane.\n", "", "Account: acct7\n"},
  };
  for (const Order& o : orders) {
    std::vector<std::string> args = {"-X", "west"};
    args.insert(args.end(), o.words.begin(), o.words.end());
    args.push_back(step);
    std::string words;
    for (const std::string& w : args) words += " " + w;
    SCOPED_TRACE(o.program + words);
    CommandResult r = on("e1", kUser, o.program, args);
    MC_STAGE("w1", r.status == 0, o.program + words + " ends with status 0:\n" + r.out + r.err, "SchedLog");
    EXPECT_EQ(r.out, o.said) << r.err;
    if (!o.status.empty())
      MC_STAGE("w1", awaitWestStatus(step, o.status, &last),
               "west's listing shows " + step + " " + o.status + " after" + words + ":\n" + last, "NegotiatorLog");
    else
      MC_STAGE("w1", awaitWestLongLine(step, o.longLine, &last),
               "west's long listing of " + step + " shows \"" + o.longLine + "\":\n" + last, "NegotiatorLog");
  }

  // Someone else's cancel is refused by west's central manager, and the job stays.
  CommandResult other = on("e1", kOtherUser, "qvcancel", {"-X", "west", step});
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_TRUE(
      inOrder(other.out, {"qvcancel: You are not authorized to issue this command. Only the owner of the job or the "
                          "Qorvane administrator may issue the qvcancel command.\n",
                          "qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n"}))
      << "out:\n"
      << other.out << "err:\n"
      << other.err;
  EXPECT_EQ(westStatus(step), "I");
  EXPECT_TRUE(contains(log("w1", "NegotiatorLog"), "User " + kOtherUser + " cannot remove step " + step))
      << "west's central manager refused it:\n"
      << e2e::tail(log("w1", "NegotiatorLog"), 20);

  CommandResult cancel = on("e1", kUser, "qvcancel", {"-X", "west", step});
  MC_STAGE("w1", cancel.status == 0, "qvcancel -X west " + step + " ends with status 0:\n" + cancel.out + cancel.err,
           "SchedLog");
  EXPECT_EQ(cancel.out, "qvcancel: Cancel command has been sent to the central manager.\n") << cancel.err;
  MC_STAGE("w1", awaitWestStatus(step, "", &last), "west's listing no longer lists " + step + ":\n" + last, "SchedLog");
  const std::string removed = "step " + step + " state REMOVED";
  MC_STAGE("w1", e2e::waitFor([&] { return contains(history("w1"), removed); }, kDeadline),
           "w1's history has \"" + removed + "\":\n" + history("w1"), "SchedLog");
  EXPECT_FALSE(contains(history("e1"), id)) << history("e1");
}

TEST_F(JobElsewhere, AnIdleJobMovedToWestLeavesEastWithItsMailsAndCompletesOnW1) {
  START_BOTH();
  CommandResult sub;
  const std::string id = submit({}, "# @ requirements = (Machine == \"w1\")\n", &sub);
  MC_STAGE("e1", sub.status == 0 && !id.empty(),
           "qvsubmit job.cmd ends with status 0 and names the job: " + sub.out + sub.err, "SchedLog");
  const std::string step = id + ".0";
  CommandResult q;
  const bool idle = e2e::waitFor(
      [&] {
        q = on("e1", kUser, "qvq", {});
        std::vector<std::string> row = e2e::rowOf(q.out, step);
        return q.status == 0 && row.size() >= 5 && row[4] == "I";
      },
      kDeadline);
  MC_STAGE("e1", idle, "qvq on e1 shows " + step + " Idle:\n" + q.out + q.err, "NegotiatorLog");

  CommandResult move = on("e1", "qorva", "qvmovejob", {"-C", "west", "-j", id});
  MC_STAGE("e1", move.status == 0, "qvmovejob -C west -j " + id + " ends with status 0:\n" + move.out + move.err,
           "SchedLog");
  EXPECT_TRUE(inOrder(move.out, {"Job " + id + " assigned to local outbound Schedd e1.\n",
                                 "Job " + id + " assigned to remote inbound Schedd w1.\n",
                                 "Job " + id + " has been submitted to cluster \"west\"\n"}))
      << "out:\n"
      << move.out << "err:\n"
      << move.err;

  const std::string moved = "Job " + id + " moved to west. The job will be cancelled on this cluster.";
  MC_STAGE("e1", clusterOf("e1").awaitLog("e1", "SchedLog", moved, kDeadline), "e1's SchedLog has \"" + moved + "\"",
           "SchedLog");
  for (const char* text : {"Your job has been moved to cluster west.", "The job will be cancelled on cluster east."})
    MC_STAGE("e1", e2e::waitFor([&] { return contains(mail("e1"), text); }, kDeadline),
             std::string("e1's mail recorder has \"") + text + "\":\n" + mail("e1"), "SchedLog");
  EXPECT_TRUE(contains(mail("e1"), "to " + kUser)) << "the move is told to the job's owner:\n" << mail("e1");
  const bool gone = e2e::waitFor(
      [&] {
        q = on("e1", kUser, "qvq", {});
        return q.status == 0 && e2e::rowOf(q.out, step).empty();
      },
      kDeadline);
  MC_STAGE("e1", gone, "qvq on e1 no longer lists " + step + ":\n" + q.out + q.err, "SchedLog");

  const std::string done = "step " + step + " state COMPLETED completion 0 exit 0";
  MC_STAGE("w1", e2e::waitFor([&] { return contains(history("w1"), done); }, kDeadline),
           "w1's history has \"" + done + "\":\n" + history("w1"), "SchedLog");
  EXPECT_EQ(e2e::fileText(xPath("east/job.out")), kUser + "\n");
}

}  // namespace
