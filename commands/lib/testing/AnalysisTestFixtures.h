// Fixture pictures for the tests of the qvq -s analysis: step records built by hand in the form
// Free_QVQ_STEP releases, machines with their run policies read from configuration text, and a
// printer that captures what the analysis prints.
#ifndef QV_COMMANDS_TESTING_ANALYSISTESTFIXTURES_H
#define QV_COMMANDS_TESTING_ANALYSISTESTFIXTURES_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/lib/AnalysisPicture.h"
#include "commands/lib/CmdHelpers.h"
#include "qvapi/config/ConfigFile.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"

namespace analysis_test {

class CapturePrinter : public PrinterObj {
 public:
  explicit CapturePrinter(std::string* out) : out_(out) {}
  const char* getName() const override { return "capture"; }
  FILE* get_fp() override { return nullptr; }

 protected:
  int write(const char* text, int len) override {
    out_->append(text, static_cast<size_t>(len));
    return len;
  }

 private:
  std::string* out_;
};

inline char* dupText(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// One node of a fixture step: instances, its initiator count, requirements, and the machines
// its task instances run on (one instance per name).
struct NodeShape {
  NodeShape(int min = 1, int max = 1, int init = 1, const char* req = nullptr, std::vector<const char*> machs = {})
      : minNodes(min), maxNodes(max), initiators(init), requirements(req), instanceMachines(std::move(machs)) {}
  int minNodes = 1;
  int maxNodes = 1;
  int initiators = 1;
  const char* requirements = nullptr;
  std::vector<const char*> instanceMachines;
  bool masterTask = false;  // adds a master task with one instance on the first machine
};

// The analysis picture of a test: machines, steps and the globals, all freed by TearDown.
class AnalysisFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MyName = "qvq";
    model_register_allocators();
    printer_ = std::make_shared<QvPrinter>(new CapturePrinter(&out_), D_ALWAYS);
    Printer::setDefPrinter(Printer(printer_));
    ResetAnalysisPicture();
  }

  void TearDown() override {
    for (QVQ_STEP* s : steps_) {
      Free_QVQDS_MessageBuffers(s);
      Free_QVQ_STEP(s);
      delete s;
    }
    for (QVQ_JOB* j : jobs_) {
      free(j->owner);
      delete j;
    }
    ResetAnalysisPicture();
    for (QvRunpolicy* p : policies_) p->rel_ref("test");
    for (QvMachine* m : machines_) m->rel_ref("test");
    for (Node* n : nodes_) n->rel_ref("test");
    for (Job* j : libraryJobs_) j->rel_ref("test");
    Printer::setDefPrinter(Printer());
  }

  // A run policy read from configuration text ("CLASS = small(2)\nMAX_STARTERS = 3\n").
  QvRunpolicy* policy(const char* text) {
    ConfigFile file;
    EXPECT_EQ(file.readText(text, "test.cfg"), 0) << text;
    ConfigDiags errors;
    QvRunpolicy* p = QvRunpolicy::build(file, nullptr, errors);
    EXPECT_NE(p, nullptr) << text;
    if (p != nullptr) policies_.push_back(p);
    return p;
  }

  // The cluster settings of configuration text (START_CLASS, PREEMPT_CLASS ...), kept for the
  // test and made the analysis's cluster record.
  const QvCluster* cluster(const char* text) {
    ConfigFile file;
    EXPECT_EQ(file.readText(text, "test.cfg"), 0) << text;
    StanzaTables tables;
    ConfigDiags errors;
    cluster_ = std::make_unique<QvCluster>();
    EXPECT_EQ(cluster_->build(file, tables, errors), 0) << text;
    qvq_cluster = cluster_.get();
    return cluster_.get();
  }

  // Appends a machine to cluster_all_machines (config may be null: no configuration record).
  QVQ_MACH_INFO* machine(const char* name, const char* state = "Idle", QvRunpolicy* config = nullptr) {
    auto* m = new QvMachine(string(name));
    m->get_ref("test");
    m->set_startd_state(string(state));
    machines_.push_back(m);
    auto* info = new QVQ_MACH_INFO();
    info->index = static_cast<int>(cluster_all_machines.size());
    info->machine = m;
    info->config = config;
    cluster_all_machines.push_back(info);
    return info;
  }

  // Uses every machine of the cluster as the host list (no -h).
  void hostListIsCluster() {
    hostlist_machines = cluster_all_machines;
    hostlist_machines_are_copies = 0;
  }

  // A step record of job `job` owned by owner, in the form Free_QVQ_STEP releases.
  QVQ_STEP* step(int type = Step::SERIAL, const char* cls = "small", const char* group = "staff",
                 const char* owner = "alice", std::vector<NodeShape> nodes = {NodeShape{}}) {
    auto* job = new QVQ_JOB();
    job->owner = dupText(owner);
    jobs_.push_back(job);
    auto* s = new QVQ_STEP();
    s->job_number = static_cast<int>(steps_.size()) + 1;
    s->step_number = 0;
    s->schedd_host = dupText("sched.example.org");
    s->step_type = type;
    s->class_name = dupText(cls);
    s->group = dupText(group);
    s->state = STATE_IDLE;
    s->job = job;
    // The library's job and step, which the negotiator's reason reads its names from.
    Job* lib = new Job();
    lib->get_ref("test");
    auto* cred = new Credential();
    cred->userName = owner != nullptr ? owner : "";
    cred->groupName = group != nullptr ? group : "";
    lib->setCredential(cred);
    libraryJobs_.push_back(lib);
    s->step = new Step();
    s->step->stepVars().jobClass = cls != nullptr ? cls : "";
    s->step->stepVars().group = group != nullptr ? group : "";
    lib->addStep(s->step);
    s->step->get_ref("test");  // the record's reference, released by Free_QVQ_STEP
    s->node_count = static_cast<int>(nodes.size());
    s->nodes = new _qvq_node*[nodes.size() + 1]();
    for (size_t i = 0; i < nodes.size(); i++) {
      const NodeShape& shape = nodes[i];
      auto* n = new _qvq_node();
      n->min_nodes = shape.minNodes;
      n->max_nodes = shape.maxNodes;
      n->requirements = dupText(shape.requirements);
      n->step = s;
      auto* libNode = new Node();
      libNode->get_ref("test");
      libNode->initiatorCount = shape.initiators;
      nodes_.push_back(libNode);
      n->node = libNode;
      std::vector<std::pair<int, std::vector<const char*>>> tasks;
      if (shape.masterTask && !shape.instanceMachines.empty()) tasks.push_back({1, {shape.instanceMachines[0]}});
      if (!shape.instanceMachines.empty()) tasks.push_back({0, shape.instanceMachines});
      n->task_count = static_cast<int>(tasks.size());
      n->tasks = new _qvq_task*[tasks.size() + 1]();
      for (size_t t = 0; t < tasks.size(); t++) {
        auto* task = new _qvq_task();
        task->task_type = tasks[t].first;
        task->node = n;
        task->inst_count = static_cast<int>(tasks[t].second.size());
        task->insts = new _qvq_task_inst*[tasks[t].second.size() + 1]();
        for (size_t k = 0; k < tasks[t].second.size(); k++) {
          auto* inst = new _qvq_task_inst();
          inst->task_id = static_cast<int>(k);
          inst->task = task;
          if (tasks[t].second[k] != nullptr) {
            inst->mach = new _qvq_mach();
            inst->mach->name = dupText(tasks[t].second[k]);
          }
          task->insts[k] = inst;
        }
        n->tasks[t] = task;
      }
      s->nodes[i] = n;
    }
    steps_.push_back(s);
    return s;
  }

  // Makes step an active step of the cluster; the picture then owns the record.
  void activate(QVQ_STEP* s) {
    for (size_t i = 0; i < steps_.size(); i++) {
      if (steps_[i] == s) steps_.erase(steps_.begin() + static_cast<long>(i));
    }
    global_active_jobsteps.push_back(QVQ_ACTIVE_JOBSTEP{procId_to_procName(s), string(s->job->owner), s});
  }

  // The banner line of a fixture step.
  static std::string bannerOf(const QVQ_STEP* s) {
    return "\n==================== EVALUATIONS FOR JOB STEP sched.example.org." + std::to_string(s->job_number) +
           ".0 ====================\n\n";
  }

  std::string take() {
    std::string o = out_;
    out_.clear();
    return o;
  }

  std::string out_;
  std::shared_ptr<QvPrinter> printer_;
  std::vector<QVQ_STEP*> steps_;
  std::vector<QVQ_JOB*> jobs_;
  std::vector<QvRunpolicy*> policies_;
  std::vector<QvMachine*> machines_;
  std::vector<Node*> nodes_;
  std::vector<Job*> libraryJobs_;
  std::unique_ptr<QvCluster> cluster_;
};

}  // namespace analysis_test

#endif
