// qvmodify -m gives the consumable memory in megabytes: both the negotiator's and the schedd's
// copy of the step then ask for that many megabytes, as a job command file's resources would.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// The items of the Resources line of a long listing (the blank-separated requirements), none
// when there is no such line.
std::vector<std::string> resourceItems(const std::string& listing) {
  const std::string key = "          Resources: ";
  const size_t at = listing.find(key);
  if (at == std::string::npos) return {};
  std::istringstream line(listing.substr(at + key.size(), listing.find('\n', at) - at - key.size()));
  std::vector<std::string> items;
  for (std::string item; line >> item;) items.push_back(item);
  return items;
}

TEST_F(OneMachine, ModifyMemoryTakesMegabytesInBothCopies) {
  START_CLUSTER();
  const std::string dir = workDir("modifymemory");
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  CommandResult q;
  bool held = e2e::waitFor(
      [&] {
        return contains((q = as(kUser, "qvq", {"-l", step})).out, "Status: User Hold\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, held, host_, "the held step is listed: " + q.out + q.err, "NegotiatorLog");

  CommandResult r = as(kUser, "qvmodify", {"-m", "10", step});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("qvmodify: request has been sent to Qorvane.\n", r.out);
  EXPECT_EQ("", r.err);
  // Each copy shows the requirement once its change arrived; then it reads 10 megabytes.
  CommandResult cm, schedd;
  bool both = e2e::waitFor(
      [&] {
        cm = as(kUser, "qvq", {"-l", step});
        schedd = as(kUser, "qvq", {"-x", "-l", step});
        return !resourceItems(cm.out).empty() && !resourceItems(schedd.out).empty();
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, host_, "both copies show a ConsumableMemory requirement:\n" + cm.out + "\n" + schedd.out,
            "SchedLog");
  // The amount is in two words, "10 mb": the line reads ConsumableMemory(10 mb) for each task.
  for (const std::string* listing : {&cm.out, &schedd.out}) {
    const std::vector<std::string> items = resourceItems(*listing);
    ASSERT_FALSE(items.empty()) << *listing;
    ASSERT_EQ(0u, items.size() % 2) << *listing;
    for (size_t i = 0; i < items.size(); i += 2)
      EXPECT_EQ("ConsumableMemory(10 mb)", items[i] + " " + items[i + 1]) << *listing;
  }
  EXPECT_TRUE(contains(as(kUser, "qvq", {"-l", step}).out, "Status: User Hold\n"));
}

}  // namespace
