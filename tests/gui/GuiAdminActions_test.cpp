// The front end's administrator actions, main-window actions and submit-only menus against a
// live one-machine cluster: the machine pane's Admin menu as the cluster's administrator
// (drain and resume of the startd, by class too, the lookups, details, version and fair
// share, each compared with what the commands print), the same menus closed to a user, the
// debug refresh, message logging, the snapshot and Exit; and xqorva_so's job menu.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/gui/GuiFixture.h"

namespace {

// A machine's long listing without the lines the machine's own measurements change between two
// reports (disk, load, memory, paging, idle time and report times), so that two listings taken
// a moment apart compare equal when everything the system decides is the same.
std::string steadyLines(const std::string& listing) {
  static const char* const kMeasured[] = {"Disk ",         "Tmp ",  "LoadAvg ",   "FreeRealMemory ",
                                          "KeyboardIdle ", "Pages", "TimeStamp ", "VirtualMemory "};
  std::string out;
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size() - 1;
    const std::string line = listing.substr(at, end + 1 - at);
    bool measured = false;
    for (const char* key : kMeasured) measured = measured || line.rfind(key, 0) == 0;
    if (!measured) out += line;
    at = end + 1;
  }
  return out;
}

using e2e::CommandResult;
using gui_test::GuiCase;
using gui_test::kGuiDeadline;
using gui_test::kJobBar;
using gui_test::kJobPane;
using gui_test::kMachineBar;
using gui_test::kMachinePane;
using gui_test::kMessageBar;
using gui_test::linesOf;
using gui_test::ProbeAnswer;
using gui_test::wordsOf;
using one_machine_test::kDeadline;
using one_machine_test::kUser;

const std::string kAdmin = "qorva";

class GuiAdminActions : public GuiCase {
 protected:
  // Selects the machine's line in the machine pane.
  bool selectMachine() {
    ProbeAnswer list;
    if (!driver_->waitFor([&] { return (list = driver_->widget(kMachinePane))["item_count"] == "1"; }, kGuiDeadline))
      return false;
    if (!driver_->clickListItem(kMachinePane, 1)) return false;
    return driver_->waitFor([&] { return driver_->widget(kMachinePane)["selected"] == "1"; }, kGuiDeadline);
  }

  // The State word of the machine's line in the machine pane ("" when not shown).
  std::string shownState() const {
    std::vector<std::string> w = wordsOf(driver_->widget(kMachinePane)["items"]);
    return w.size() > 4 ? w[4] : std::string();
  }

  // The machine's state word in qvstatus's listing as user.
  std::string qvstatusState(const std::string& user) {
    std::vector<std::string> row = e2e::rowOf(as(user, "qvstatus", {}).out, host_);
    return row.size() > 4 ? row[4] : std::string();
  }

  // The startd's class line of `qvstatus -l` named key ("" when it has none).
  std::string longLine(const std::string& key) {
    for (const std::string& line : linesOf(as(kAdmin, "qvstatus", {"-l", host_}).out)) {
      std::vector<std::string> w = wordsOf(line);
      if (!w.empty() && w[0] == key) return line;
    }
    return "";
  }
};

// The administrator drains and resumes the machine's startd, drains a class, finds the
// central manager, the schedd hosts and the scheduler, and shows the machine's details,
// version and fair share: each as the commands themselves print it.
TEST_F(GuiAdminActions, TheAdministratorDrainsResumesFindsAndReportsOnTheMachine) {
  one_machine_test::addClasses(cluster_->spec(), host_, "small: type = class\n", "No_Class(1) small(1)");
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("admin", kAdmin);
  ASSERT_GT(startFrontEnd(QV_PROBE_DIR "/xqorva_probe", kAdmin, {}, dir), 0);
  E2E_STAGE(*cluster_, selectMachine(), host_, "the machine pane lists and selects " + host_ + ":\n" + frontEndOutput(),
            "StartLog");
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  EXPECT_EQ(driver_->widget(kMachineBar + ".Admin")["sensitive"], "1");

  // Drain > Startd, asked and answered Yes; the refresh after the command shows the drain.
  size_t seen = messages().size();
  ASSERT_TRUE(chooseSubmenu(kMachineBar, "Admin", "Admin_Drain", "Admin_Drain_Startd"));
  ASSERT_NO_FATAL_FAILURE(answer("verify", true));
  EXPECT_TRUE(awaitMessage("qvctl: Sent drain command to host " + host_, seen)) << messages();
  std::string state;
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  state = qvstatusState(kAdmin);
                  return state == "Drning" || state == "Drned";
                },
                kDeadline),
            host_, "qvstatus shows the startd draining: " + state, "StartLog");
  EXPECT_TRUE(driver_->waitFor(
      [&] {
        if (shownState() == "Drning" || shownState() == "Drned") return true;
        driver_->chooseMenu(kMachineBar, "Refresh", "Refresh_Machines", kGuiDeadline);
        driver_->waitIdle(kGuiDeadline);
        return shownState() == "Drning" || shownState() == "Drned";
      },
      kGuiDeadline))
      << driver_->widget(kMachinePane)["items"];

  // Resume > Startd brings it back.
  ASSERT_TRUE(selectMachine());
  seen = messages().size();
  ASSERT_TRUE(chooseSubmenu(kMachineBar, "Admin", "Admin_Resume", "Admin_Resume_Startd"));
  ASSERT_NO_FATAL_FAILURE(answer("verify", true));
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  state = qvstatusState(kAdmin);
                  return state == "Idle" || state == "Run";
                },
                kDeadline),
            host_, "qvstatus shows the startd resumed: " + state + "\n" + messages().substr(seen), "StartLog");
  EXPECT_TRUE(driver_->waitFor(
      [&] {
        driver_->chooseMenu(kMachineBar, "Refresh", "Refresh_Machines", kGuiDeadline);
        driver_->waitIdle(kGuiDeadline);
        return shownState() == "Idle" || shownState() == "Run";
      },
      kGuiDeadline))
      << driver_->widget(kMachinePane)["items"];

  // Drain > Startd By Class lists the machine's classes; small chosen, OK drains it.
  ASSERT_TRUE(selectMachine());
  ASSERT_TRUE(chooseSubmenu(kMachineBar, "Admin", "Admin_Drain", "Admin_Drain_StartdByClass"));
  const std::string classList = "*class_drain*ItemsList";
  ProbeAnswer classes;
  ASSERT_TRUE(driver_->waitFor([&] { return (classes = driver_->widget(classList))["viewable"] == "1"; }, kGuiDeadline))
      << messages();
  const std::vector<std::string> listed = linesOf(classes["items"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"No_Class", "small"}));
  auto chooseClass = [&](const std::string& name) {
    int position = 0;
    for (size_t i = 0; i < listed.size(); ++i)
      if (listed[i] == name) position = static_cast<int>(i) + 1;
    ASSERT_GT(position, 0) << name;
    ASSERT_TRUE(driver_->clickListItem(classList, position));
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(classList)["selected"] == std::to_string(position); },
                                 kGuiDeadline));
    ASSERT_NO_FATAL_FAILURE(clickButton("*class_drain.OK"));
    ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  };
  ASSERT_NO_FATAL_FAILURE(chooseClass("small"));
  std::string drained;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        drained = longLine("DrainingClasses") + longLine("DrainedClasses");
        return e2e::contains(drained, "small");
      },
      kDeadline))
      << drained;

  // No_Class has no class stanza: qvctl refuses it with status 22. The message area shows what
  // it printed, or, when it printed nothing, that it ended with that status.
  ASSERT_TRUE(selectMachine());
  seen = messages().size();
  ASSERT_TRUE(chooseSubmenu(kMachineBar, "Admin", "Admin_Drain", "Admin_Drain_StartdByClass"));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(classList)["viewable"] == "1"; }, kGuiDeadline));
  ASSERT_NO_FATAL_FAILURE(chooseClass("No_Class"));
  CommandResult refused = as(kAdmin, "qvctl", {"-h", host_, "drain", "startd", "No_Class"});
  EXPECT_EQ(refused.status, 22) << refused.out << refused.err;
  const std::string shown = refused.out + refused.err;
  EXPECT_TRUE(awaitMessage(shown.empty() ? " ended with status 22 and printed nothing.\n" : shown, seen))
      << messages().substr(seen);

  // The lookups print into the message area.
  struct Lookup {
    const char* entry;
    std::vector<std::string> printed;
  } lookups[] = {
      {"Actions_Find_Central_Manager", {"Central manager is running on " + host_ + "."}},
      {"Actions_Find_Qorva_Clients", {"Qorvane Schedd hosts are defined on", "\t" + host_ + "\n"}},
      {"Actions_Find_Scheduler", {"The QV_DEFAULT scheduler is in use."}},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.entry);
    seen = messages().size();
    ASSERT_TRUE(driver_->chooseMenu(kMachineBar, "Actions", l.entry, kGuiDeadline));
    for (const std::string& line : l.printed) EXPECT_TRUE(awaitMessage(line, seen)) << messages().substr(seen);
  }

  // Details, Version and Fair Share show what the commands print for the administrator.
  ASSERT_TRUE(selectMachine());
  ASSERT_TRUE(driver_->chooseMenu(kMachineBar, "Actions", "Actions_Details", kGuiDeadline));
  EXPECT_EQ(steadyLines(detailsText()), steadyLines(as(kAdmin, "qvstatus", {"-l", host_}).out));
  ASSERT_NO_FATAL_FAILURE(closeDetails());

  ASSERT_TRUE(selectMachine());
  ASSERT_TRUE(driver_->chooseMenu(kMachineBar, "Admin", "Admin_Version", kGuiDeadline));
  // The window runs it with 2>&1; it writes its version on one stream only.
  CommandResult version = as(kAdmin, "qvctl", {"-h", host_, "version"});
  EXPECT_EQ(detailsText(), version.out + version.err);
  ASSERT_NO_FATAL_FAILURE(closeDetails());

  CommandResult fs = as(kAdmin, "qvfs", {});
  EXPECT_NE(fs.status, 0) << "fair share is not configured: " << fs.out;
  ASSERT_TRUE(chooseSubmenu(kMachineBar, "Admin", "Admin_FairShare", "Admin_FairShare_Show"));
  const std::string all = kMachineBar + "*Admin_FairShare_Show_ShowALL";
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(all)["viewable"] == "1"; }, kGuiDeadline));
  ASSERT_TRUE(driver_->clickWidget(all));
  EXPECT_EQ(detailsText(), fs.out);
}

// A user who is not the administrator sees both Admin menus insensitive, and clicking them
// starts nothing.
TEST_F(GuiAdminActions, AUserFindsTheAdminMenusClosed) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  ASSERT_GT(startFrontEnd(QV_PROBE_DIR "/xqorva_probe", kUser, {}, workDir("user")), 0);
  E2E_STAGE(*cluster_, driver_->waitIdle(kGuiDeadline), host_, "the front end starts:\n" + frontEndOutput(),
            "StartLog");
  ASSERT_TRUE(selectMachine());
  const std::string before = messages();
  for (const std::string& bar : {kJobBar, kMachineBar}) {
    SCOPED_TRACE(bar);
    ProbeAnswer admin = driver_->widget(bar + ".Admin");
    EXPECT_EQ(admin["viewable"], "1");
    EXPECT_EQ(admin["sensitive"], "0");
    ASSERT_TRUE(driver_->clickWidget(bar + ".Admin"));
    ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
    EXPECT_NE(driver_->widget(bar + "*Admin_Version")["viewable"], "1");
    EXPECT_NE(driver_->widget(bar + "*Admin_Favor_User")["viewable"], "1");
  }
  EXPECT_EQ(driver_->widget("")["found"], "1") << "the front end answers";
  EXPECT_EQ(driver_->ask("commands").count("command"), 0u) << driver_->ask("commands")["command"];
  EXPECT_EQ(messages(), before);
}

// The main window's own actions: with -debug the refresh interval may go under the minimum,
// so a job submitted behind the window's back shows without a click; the message log goes to
// a file named relative to the start-up directory, the snapshot writes the message text, and
// Exit, Yes ends the program with status 0.
TEST_F(GuiAdminActions, TheMainWindowRefreshesLogsSnapshotsAndExits) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("main");
  ASSERT_GT(startFrontEnd(QV_PROBE_DIR "/xqorva_probe", kUser, {"-debug"}, dir), 0);
  E2E_STAGE(*cluster_, driver_->waitIdle(kGuiDeadline), host_, "the front end starts:\n" + frontEndOutput(),
            "StartLog");

  // Logging first, so the file gets what follows.
  ASSERT_TRUE(driver_->chooseMenu(kMessageBar, "Actions", "Actions_File", kGuiDeadline));
  ASSERT_TRUE(typeIntoPrompt("gui.log"));
  ASSERT_TRUE(awaitMessage(dir + "/gui.log", 0)) << messages();
  const size_t logged = messages().size();

  ASSERT_TRUE(driver_->chooseMenu(kMessageBar, "Debug2", "Debug2_D_GUI_DEBUG", kGuiDeadline));
  ASSERT_TRUE(driver_->chooseMenu(kJobBar, "Refresh", "Refresh_Auto", kGuiDeadline));
  ASSERT_TRUE(typeIntoPrompt("5"));
  EXPECT_TRUE(driver_->waitFor([&] { return driver_->ask("state")["job_refresh"] == "5"; }, kGuiDeadline))
      << driver_->ask("state")["job_refresh"] << "\n"
      << messages();
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  ASSERT_EQ(driver_->widget(kJobPane)["item_count"], "0");

  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  ASSERT_EQ(sub.status, 0) << sub.out << sub.err;
  EXPECT_TRUE(driver_->waitFor(
      [&] {
        std::vector<std::string> w = wordsOf(driver_->widget(kJobPane)["items"]);
        return !w.empty() && w[0] == jobId(1) + ".0";
      },
      8000))
      << "the refresh every 5 seconds shows the new job:\n"
      << driver_->widget(kJobPane)["items"];

  // What the message area printed since logging started is in the file.
  const std::string since = messages().substr(logged);
  ASSERT_FALSE(since.empty());
  EXPECT_EQ(e2e::fileText(dir + "/gui.log"), since);

  ASSERT_TRUE(driver_->chooseMenu(kMessageBar, "Actions", "Actions_Snapshot", kGuiDeadline));
  ASSERT_TRUE(typeIntoPrompt(dir + "/snap.txt"));
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  const std::string text = messages();
  std::string snapshot;
  EXPECT_TRUE(e2e::waitFor([&] { return !(snapshot = e2e::fileText(dir + "/snap.txt")).empty(); }, kGuiDeadline));
  EXPECT_EQ(snapshot, text);

  ASSERT_TRUE(driver_->chooseMenu(kJobBar, "File", "File_Exit", kGuiDeadline));
  ASSERT_NO_FATAL_FAILURE(answer("exit", true));
  EXPECT_EQ(awaitFrontEndEnd(kGuiDeadline), 0) << frontEndOutput();
}

// xqorva_so: the job Actions menu holds the submit-only entries and no others, there is no
// Admin and no machine Actions menu, File has no Reservations; Cancel cancels the user's job.
TEST_F(GuiAdminActions, TheSubmitOnlyWindowHasItsOwnMenusAndCancels) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("so");
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  ASSERT_EQ(sub.status, 0) << sub.out << sub.err;
  const std::string id = jobId(1) + ".0";
  CommandResult q;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return !e2e::rowOf((q = as(kUser, "qvq", {})).out, id).empty(); }, kDeadline),
            host_, "qvq lists " + id + ":\n" + q.out + q.err, "SchedLog");
  ASSERT_GT(startFrontEnd(QV_PROBE_DIR "/xqorva_so_probe", kUser, {}, dir), 0);
  E2E_STAGE(*cluster_, driver_->waitFor([&] { return driver_->widget(kJobPane)["item_count"] == "1"; }, kGuiDeadline),
            host_, "the job pane lists " + id + ":\n" + frontEndOutput(), "SchedLog");
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));

  ASSERT_TRUE(driver_->clickWidget(kJobBar + ".Actions"));
  struct Entry {
    const char* name;
    const char* label;  // nullptr: not in the menu
    const char* sensitive;
  } entries[] = {
      {"Actions_Cancel", "Cancel", "1"},
      {"Actions_ExStatus", "Extended Status", "1"},
      {"Actions_Details", "Details", "1"},
      {"Actions_ExDetails", "Extended Details", "1"},
      {"Actions_Status", "Job Status Report", "1"},
      // Its sensitivity follows the cluster's resource_use.
      {"Actions_ResUse", "Resource Use", nullptr},
      {"Actions_GFJob", "Gridframe Job Status", "0"},
      {"Actions_Select_All", "Select All", "1"},
      {"Actions_Deselect_All", "Deselect All", "1"},
      {"Actions_Priority", nullptr, nullptr},
      {"Actions_Hold", nullptr, nullptr},
      {"Actions_Release", nullptr, nullptr},
      {"Actions_Modify", nullptr, nullptr},
      {"Actions_Checkpoint", nullptr, nullptr},
      {"Actions_Bind", nullptr, nullptr},
      {"Actions_Unbind", nullptr, nullptr},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    ProbeAnswer w = driver_->widget(kJobBar + "*" + e.name);
    if (e.label == nullptr) {
      EXPECT_EQ(w["found"], "0");
      continue;
    }
    EXPECT_EQ(w["found"], "1");
    EXPECT_EQ(w["label"], e.label);
    if (e.sensitive != nullptr) {
      EXPECT_EQ(w["sensitive"], e.sensitive);
    }
  }
  for (const std::string& bar : {kJobBar, kMachineBar, kMessageBar})
    EXPECT_EQ(driver_->widget(bar + ".Admin")["found"], "0") << bar;
  EXPECT_EQ(driver_->widget(kMachineBar + ".Actions")["found"], "0");
  EXPECT_EQ(driver_->widget(kJobBar + "*File_Reservations")["found"], "0");
  EXPECT_EQ(driver_->widget(kJobBar + "*File_Exit")["found"], "1");
  ASSERT_TRUE(driver_->clickWidget(kJobBar + ".Actions"));  // takes the menu down

  ASSERT_TRUE(driver_->clickListItem(kJobPane, 1));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(kJobPane)["selected"] == "1"; }, kGuiDeadline));
  ASSERT_TRUE(driver_->chooseMenu(kJobBar, "Actions", "Actions_Cancel", kGuiDeadline));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("*verify")["viewable"] == "1"; }, kGuiDeadline));
  ProbeAnswer question = driver_->widget("*verify*Message");
  EXPECT_EQ(question["label"], "Cancel selected jobs. Are you sure?");
  ASSERT_NO_FATAL_FAILURE(answer("verify", true));
  EXPECT_TRUE(awaitMessage("qvcancel: Cancel command has been sent to the central manager.", 0)) << messages();
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::contains(as(kUser, "qvq", {id}).out, "There is currently no job status"); },
                         kDeadline),
            host_, "qvq no longer lists " + id, "SchedLog");
}

}  // namespace
