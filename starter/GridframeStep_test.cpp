// A Gridframe step under a real starter: the step's own program asks the starter for its
// partition and job name (151) through the library's qv_gf_job_info, as the job's user, on the
// child socket.
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

TEST_F(SerialStepTest, AGridframeStepsProgramLearnsItsPartitionAndJobName) {
  struct Case {
    const char* partition;
    const char* options;
    const char* printed;
    bool answered;
  } cases[] = {
      // The starter runs as machine "localhost": the credential is bound to that name.
      {"GFP1", " -H localhost", "partition=GFP1 job=localhost.15.0\nrc=0\n", true},
      // A step the negotiator gave no partition (yet): the starter says so with an empty id.
      {"", " -H localhost", "partition= job=localhost.15.0\nrc=0\n", true},
      // A credential bound to another host is refused: no answer, and the tool says so.
      {"GFP1", " -H elsewhere.example",
       "qv_gf_job_info: the step's starter did not tell its Gridframe job information\nrc=1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partition);
    const std::string out = dir_ + "/home/gf.out";
    unlink(out.c_str());
    writeExec("job.sh", "#!/bin/sh\n" + std::string(QV_BIN_DIR) + "/qv_gf_job_info" + c.options + " > " + out +
                            " 2>&1\necho \"rc=$?\" >> " + out + "\nexit 0\n");
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    step->type = Step::GRIDFRAME;
    step->gfPartitionId = c.partition;
    start(job);
    ASSERT_EQ(awaitExit(), 0) << logs();
    const std::string printed = readFile(out);
    // The library logs its own lines before the tool's; the tool's answer ends the file.
    ASSERT_GE(printed.size(), std::string(c.printed).size()) << printed << logs();
    EXPECT_EQ(printed.substr(printed.size() - std::string(c.printed).size()), c.printed) << printed << logs();
    const std::string log = readFile(dir_ + "/log/StarterLog." + std::to_string(starterPid_));
    EXPECT_EQ(log.find("Receiving request for Gridframe job info.") != std::string::npos, c.answered) << log;
    freshRun();
  }
}

}  // namespace
