// The job builder's end-to-end case: the front end's case (GuiCase) with the Build a Job window
// opened over a work directory that holds the stages' built.sh ("echo built $1", then a bounded
// wait for a file "go"), and the steps a user takes in that window: fields filled through real
// clicks and keys (the scrolled field area scrolled to each), buttons and toggles pressed, menu
// entries chosen, prompts answered, dialogs closed and the job saved. Tests only.
//
// Thread safety: a fixture is owned by the test thread that runs its case.
#ifndef QV_TESTS_GUI_GUIBUILDERCASE_H
#define QV_TESTS_GUI_GUIBUILDERCASE_H

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "tests/gui/GuiFixture.h"

namespace gui_test {

// The builder's scrolled field area, its visible part and its scroll bar.
inline const std::string kFieldArea = "builder.bldform.work_area.frm1.sw1";
inline const std::string kBuilderBar = "builder.bldform.menubar";
// Handles that are not basic fields of the scrolled area: the main form's buttons and the
// fields of the dialogs the cases fill.
inline const std::set<std::string> kOutsideArea = {"BuildLimits",   "BuildWallClockLimit", "BuildSave",
                                                   "BuildSubmit",   "BuildNodes",          "BuildNetwork",
                                                   "BuildMinNodes", "BuildMaxNodes",       "BuildTasksPerNode"};

class GuiBuilderCase : public GuiCase {
 protected:
  // The cluster, the work directory name with built.sh and the window over it; File > Build a Job.
  void openBuilder(const std::string& name) {
    std::string stage, logName;
    E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
    work_ = workDir(name);
    {
      std::ofstream(work_ + "/built.sh") << "#!/bin/sh\necho built $1\n"
                                            "i=0\nwhile [ ! -e go ] && [ $i -lt 600 ]; do sleep 1; i=$((i+1)); done\n"
                                            "exit 0\n";
    }
    chmod((work_ + "/built.sh").c_str(), 0755);
    passwd* pw = getpwnam(one_machine_test::kUser.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(lchown((work_ + "/built.sh").c_str(), pw->pw_uid, pw->pw_gid), 0);
    startWindow(work_, 0);
    ASSERT_TRUE(driver_->chooseMenu(kJobBar, "File", "File_Build_Job", kGuiDeadline)) << frontEndOutput();
    E2E_STAGE(*cluster_,
              driver_->waitFor([&] { return driver_->widget("builder")["viewable"] == "1"; }, kGuiDeadline) &&
                  driver_->waitIdle(kGuiDeadline),
              host_, "File > Build a Job shows the builder window:\n" + frontEndOutput(), "SchedLog");
  }

  std::string field(const std::string& handle) const { return driver_->widget(handle)["text"]; }

  // Scrolls the field area until the field at handle is wholly in its visible part.
  bool showField(const std::string& handle) {
    for (int i = 0; i < 40; ++i) {
      ProbeAnswer f = driver_->widget(handle);
      ProbeAnswer clip = driver_->widget(kFieldArea + ".ClipWindow");
      if (f["found"] != "1") return false;
      // Only the basic fields are in the scrolled area.
      if (clip["found"] != "1" || handle.rfind("Build", 0) != 0 || kOutsideArea.count(handle)) return true;
      const int fy = std::atoi(f["y"].c_str()), fh = std::atoi(f["height"].c_str());
      const int cy = std::atoi(clip["y"].c_str()), ch = std::atoi(clip["height"].c_str());
      if (fy >= cy && fy + fh <= cy + ch) return true;
      ProbeAnswer bar = driver_->widget(kFieldArea + ".VertScrollBar");
      if (bar["viewable"] != "1") return false;
      const int bx = std::atoi(bar["x"].c_str()) + std::atoi(bar["width"].c_str()) / 2;
      const int by = std::atoi(bar["y"].c_str()), bh = std::atoi(bar["height"].c_str());
      // A click on the trough pages the view towards the field.
      driver_->click(bx, fy + fh > cy + ch ? by + bh - 25 : by + 25);
      driver_->waitIdle(kGuiDeadline);
    }
    return false;
  }

  // Replaces the text of the builder field at handle by value and presses Return (the commit).
  void fill(const std::string& handle, const std::string& value) {
    ASSERT_TRUE(showField(handle)) << handle;
    ProbeAnswer f = driver_->widget(handle);
    ASSERT_EQ(f["viewable"], "1") << handle;
    ASSERT_EQ(f["sensitive"], "1") << handle;
    // A click at the right end puts the cursor after the text.
    driver_->click(std::atoi(f["x"].c_str()) + std::atoi(f["width"].c_str()) - 4,
                   std::atoi(f["y"].c_str()) + std::atoi(f["height"].c_str()) / 2);
    driver_->type(std::string(f["text"].size(), '\b') + value + "\n");
    ASSERT_TRUE(driver_->waitFor([&] { return field(handle) == value; }, kGuiDeadline))
        << handle << " shows " << field(handle);
    driver_->waitIdle(kGuiDeadline);
  }

  // A click on a toggle or button by its handle.
  void press(const std::string& handle) {
    ASSERT_TRUE(showField(handle)) << handle;
    ASSERT_TRUE(driver_->clickWidget(handle)) << handle << ": " << dump(driver_->widget(handle));
    driver_->waitIdle(kGuiDeadline);
  }

  bool toggleOn(const std::string& name) const { return driver_->widget(name)["toggle"] == "1"; }
  bool sensitive(const std::string& handle) const { return driver_->widget(handle)["sensitive"] == "1"; }

  // Waits until the builder's dialog window of handle ("Limits", "Nodes") shows.
  bool dialogShown(const std::string& handle) const {
    return driver_->waitFor([&] { return driver_->widget(handle)["viewable"] == "1"; }, kGuiDeadline);
  }

  // Closes the builder's shown dialog window of handle (as a window manager would), so that it
  // covers nothing of the main form.
  void closeDialog(const std::string& handle) {
    ProbeAnswer d = driver_->widget(handle);
    ASSERT_EQ(d["viewable"], "1") << handle << ": " << dump(d);
    ASSERT_TRUE(driver_->deleteWindow(static_cast<Window>(std::stoul(d["window"])))) << handle;
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(handle)["viewable"] != "1"; }, kGuiDeadline))
        << handle << " stays";
    driver_->waitIdle(kGuiDeadline);
  }

  void builderMenu(const std::string& menu, const std::string& entry) {
    ASSERT_TRUE(driver_->chooseMenu(kBuilderBar, menu, menu + "_" + entry, kGuiDeadline)) << menu << " > " << entry;
    driver_->waitIdle(kGuiDeadline);
  }

  // Types text into the builder's shown prompt and presses Return.
  void answerPrompt(const std::string& text) {
    const std::string prompt = "builder.*prompt*Text";
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(prompt)["viewable"] == "1"; }, kGuiDeadline))
        << "no prompt: " << dump(driver_->widget(prompt));
    ASSERT_TRUE(driver_->pointAt(prompt));
    const std::string preset = driver_->widget(prompt)["text"];
    driver_->type(std::string(preset.size(), '\b') + text + "\n");
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(prompt)["viewable"] != "1"; }, kGuiDeadline));
    driver_->waitIdle(kGuiDeadline);
  }

  // Save under name (relative to the work directory): the file prompt, then the message.
  void saveAs(const std::string& name) {
    const size_t before = messages().size();
    ASSERT_NO_FATAL_FAILURE(press("BuildSave"));
    ASSERT_NO_FATAL_FAILURE(answerPrompt(name));
    E2E_STAGE(*cluster_, awaitMessage("was written.", before), host_,
              "Save " + name + " prints that it was written:\n" + messages().substr(before), "SchedLog");
    EXPECT_NE(messages().find(name, before), std::string::npos) << messages().substr(before);
  }

  std::string work_;
};

}  // namespace gui_test

#endif
