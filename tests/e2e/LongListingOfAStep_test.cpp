// qvq's view of a step from the real daemons on one machine: its resource requirements listed
// once, the favour an administrator gives it, and the checkpoint under way.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// The text after label on its line of a qvq -l listing ("" when the line is missing).
std::string listed(const std::string& listing, const std::string& label) {
  const size_t at = listing.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  return listing.substr(from, listing.find('\n', from) - from);
}

class LongListingOfAStep : public OneMachine {
 protected:
  // Submits, from a work directory of its own, a job running script (its command file holds
  // statements); returns its step id, "" when qvsubmit refused it (the case has failed).
  std::string submit(const std::string& name, const std::string& script, const std::string& statements,
                     std::string* dirOut = nullptr) {
    const std::string dir = workDir(name);
    std::ofstream(dir + "/run.sh") << script;
    chmod((dir + "/run.sh").c_str(), 0755);
    std::ofstream(dir + "/" + name + ".cmd") << "# @ job_name = " << name
                                             << "\n# @ executable = run.sh\n# @ output = run.out\n"
                                                "# @ error = run.err\n# @ notification = never\n"
                                             << statements << "# @ queue\n";
    if (passwd* pw = getpwnam(kUser.c_str()))
      for (const std::string& f : {std::string("/run.sh"), "/" + name + ".cmd"})
        lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
    if (dirOut != nullptr) *dirOut = dir;
    CommandResult sub = as(kUser, "qvsubmit", {name + ".cmd"}, dir);
    if (sub.status != 0) {
      ADD_FAILURE() << "qvsubmit: " << sub.out << sub.err;
      return "";
    }
    return jobId(++jobs_) + ".0";
  }
  // Waits until qvq -l of step shows label with the value; listing gets the last listing.
  bool awaitListed(const std::string& step, const std::string& label, const std::string& value, std::string* listing) {
    return e2e::waitFor(
        [&] {
          return listed(*listing = as(kUser, "qvq", {"-l", step}).out, label) == value;
        },
        kDeadline);
  }
  // The machine's CPUs and the cluster's licences become consumable resources the negotiator
  // schedules by.
  void scheduleByCpusAndLicences() {
    const std::string admin = cluster_->spec().root + "/" + host_ + "/admin";
    std::string text = e2e::fileText(admin);
    const std::string machine = host_ + ": type = machine\n";
    ASSERT_NE(text.find(machine), std::string::npos) << text;
    text.replace(text.find(machine), machine.size(), machine + "    resources = ConsumableCpus(2)\n");
    std::ofstream(admin, std::ios::trunc) << text;
    std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app)
        << "FLOATING_RESOURCES = licA(10)\nSCHEDULE_BY_RESOURCES = ConsumableCpus licA\n";
  }
  int jobs_ = 0;
};

// Runs until a file named marker appears in its directory.
const char* const kUntilMarker = "#!/bin/sh\nwhile [ ! -f marker ]; do sleep 1; done\nexit 0\n";

// The Resources line names each of the step's requirements once (the node adds none of its
// own); the administrator's qvfavorjob shows the step favoured until the favour is taken back.
TEST_F(LongListingOfAStep, ResourcesOnceAndTheFavourTheNegotiatorApplied) {
  ASSERT_NO_FATAL_FAILURE(scheduleByCpusAndLicences());
  START_CLUSTER();
  std::string dir;
  const std::string step = submit("favoured", kUntilMarker, "# @ resources = ConsumableCpus(1) licA(2)\n", &dir);
  ASSERT_NE(step, "");
  std::string l;
  E2E_STAGE(*cluster_, awaitListed(step, "             Status: ", "Running", &l), host_,
            "qvq -l shows the step running:\n" + l, "NegotiatorLog");
  EXPECT_TRUE(contains(l, "\n          Resources:  ConsumableCpus(1) licA(2)\n")) << l;
  EXPECT_TRUE(contains(l, "\n        Favored Job: No\n")) << l;

  const std::string admin = cluster_->spec().adminUser;
  const struct {
    std::vector<std::string> args;
    const char* negotiatorLine;
    const char* shown;
  } rounds[] = {
      {{step}, "Ordered step ", "Yes"},
      {{"-u", step}, "Unordered step ", "No"},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.shown);
    CommandResult fav = as(admin, "qvfavorjob", r.args);
    EXPECT_EQ(fav.status, 0) << fav.out << fav.err;
    EXPECT_EQ(fav.out, "qvfavorjob: Favorjob command has been sent to the central manager.\n");
    E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", r.negotiatorLine + step, kDeadline), host_,
              std::string("the negotiator logs ") + r.negotiatorLine + step, "NegotiatorLog");
    EXPECT_TRUE(awaitListed(step, "        Favored Job: ", r.shown, &l)) << l;
    EXPECT_TRUE(contains(l, "\n          Resources:  ConsumableCpus(1) licA(2)\n")) << l;
  }
  std::ofstream(dir + "/marker") << "go\n";
  EXPECT_TRUE(e2e::waitFor([&] { return contains(history(), "step " + step + " state COMPLETED"); }, kDeadline))
      << history();
  cluster_->teardown();
}

// The checkpoint cluster: the checkpoint product enabled with its library a fixture file.
class LongListingOfACheckpointingStep : public LongListingOfAStep {
 protected:
  LongListingOfACheckpointingStep() {
    extraConfig_ = {
        {"KRESTLINE_ENABLEMENT", "TRUE"},
        {"KRESTLINE_LIBRARY", std::string(QV_SOURCE_DIR) + "/tests/fixtures/krestline/libkrestline.so.fixture"}};
  }
};

// While its checkpoint is under way a running step is listed CK ("Checkpointing" in the long
// listing); once the checkpoint has ended it is Running again.
TEST_F(LongListingOfACheckpointingStep, ACheckpointUnderWayIsShownUntilItEnds) {
  START_CLUSTER();
  const std::string dir = workDir("ckptshown");
  const std::string step =
      submit("ckptshown", kUntilMarker, "# @ checkpoint = yes\n# @ ckpt_dir = " + dir + "\n# @ ckpt_file = run.ckpt\n");
  ASSERT_NE(step, "");
  std::string listing;
  E2E_STAGE(*cluster_, shownAs(step, "R", listing), host_, "the step runs:\n" + listing, "StartLog");
  // The checkpoint program takes fifteen seconds, long enough to be seen.
  std::ofstream(dir + "/.qvckpt_seconds") << "15\n";
  if (passwd* pw = getpwnam(kUser.c_str())) lchown((dir + "/.qvckpt_seconds").c_str(), pw->pw_uid, pw->pw_gid);
  CommandResult c = as(kUser, "qvckpt", {"-r", step});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(c.out, "qvckpt: The qvckpt command will not wait for the checkpoint of job step " + step +
                       " to complete before returning.\nqvckpt: Sending request for checkpoint of job step " + step +
                       " to the schedd machine.\n");
  E2E_STAGE(*cluster_, shownAs(step, "CK", listing), host_, "qvq shows the step checkpointing:\n" + listing,
            "StarterLog");
  CommandResult l = as(kUser, "qvq", {"-l", step});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(listed(l.out, "             Status: "), "Checkpointing") << l.out;
  EXPECT_EQ(listed(l.out, "     Checkpointable: "), "yes") << l.out;
  // The step's checkpoint file is written at the end, and the step goes on running.
  EXPECT_TRUE(e2e::waitFor([&] { return access((dir + "/run.ckpt.0").c_str(), F_OK) == 0; }, kDeadline));
  EXPECT_TRUE(shownAs(step, "R", listing)) << listing;
  EXPECT_TRUE(awaitListed(step, "             Status: ", "Running", &listing)) << listing;
  std::ofstream(dir + "/marker") << "go\n";
  EXPECT_TRUE(e2e::waitFor([&] { return contains(history(), "step " + step + " state COMPLETED"); }, kDeadline))
      << history();
  cluster_->teardown();
}

}  // namespace
