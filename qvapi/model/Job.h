// Job: a submitted job — number, schedd and submit hosts, dates, type (0 batch,
// 1 interactive), credentials, its steps (StepList) and the files it came with.
//
// id() is the schedd host, ".", and the number; it is built once, under the "jobid lock",
// and rebuilt only after the host or number changes. The reference count is traced
// ("+REF(JOB): <id>: ..."). Holders of the job's steps count on the job as well
// (stepHolderRef), so the last release of the job — by a job holder or a step holder —
// deletes the job, and with it the step list and the steps nobody else holds.
//
// Thread safety: the reference count and id() are thread-safe; everything else needs the
// job's lock (lock()/unlock(), or the owning daemon's lock of its queue).
#ifndef QV_MODEL_JOB_H
#define QV_MODEL_JOB_H

#include <atomic>
#include <cstdint>

#include "qvapi/model/ClusterFile.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/StepList.h"

class Job : public ModelContext {
 public:
  enum Type { BATCH = 0, INTERACTIVE = 1 };

  Job();
  ~Job() override;
  int sub_type() const override { return QV_Job; }
  void visitFields(FieldVisitor& v) override;

  const string& id();
  // The fixed form of the user proxy pipe (route word 0x8200008c): int layout version 1,
  // int number, strings schedd host, submit host, name, launcher host, submit directory,
  // JCF, int64 queue and completion dates, ints type, interface flag, queue key, command
  // port, the executables and cluster files (int count, then the texts), then the
  // credential, the submitting credential and the step list, each as int 1 and the record
  // in its routed form, or int 0 when absent, then the id host. Decoding reads everything first and changes
  // the job only when all of it arrived (0 and the job untouched otherwise); the id is
  // built again from the new host and number. 1 ok, 0 failed.
  int routeFastPath(QvStream& s) override;
  static constexpr int kFastPathVersion = 3;
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;
  string& to_string(string& s) const override;

  // One reference of the job for a holder of one of its steps, traced as
  // "<label>: Step <step id> reference count incremented to <job count>"; the Unref form
  // releases it (and may delete the job).
  int stepHolderRef(const char* label, const string& stepId);
  int stepHolderUnref(const char* label, const string& stepId);

  int number() const { return number_; }
  void setNumber(int n);
  const string& scheddHost() const { return scheddHost_; }
  // Sets the schedd host; the id is built again from it (a job numbered by its schedd).
  void setScheddHost(const char* h);
  // The host the id names when it is not the schedd host: the schedd the job was submitted
  // to, for a job now held by a schedd of another cluster. Empty otherwise. It travels with
  // the job (generic routing and the fast path), so every daemon names the job alike.
  const string& idHost() const { return idHost_; }
  // Makes h the job's schedd host without renaming the job or its steps: the id keeps the host
  // it names now.
  void moveScheddHost(const char* h);

  // Setting a credential references the new one and releases the old one; null clears.
  Credential* credential() const { return credential_.get(); }
  void setCredential(Credential* c) { credential_.set(c); }
  Credential* submittingCredential() const { return submitCredential_.get(); }
  void setSubmittingCredential(Credential* c) { submitCredential_.set(c); }

  // The job's multicluster information; null for a job that never left or entered its
  // cluster (an absent record is not routed). Setting references the new record and
  // releases the old one.
  ClusterInfo* clusterInfo() const { return clusterInfo_.get(); }
  void setClusterInfo(ClusterInfo* c) { clusterInfo_.set(c); }

  StepList& stepList() { return *steps_.get(); }
  // Appends a step to the job's step list.
  void addStep(Step* s) { steps_->addStep(s); }

  // The job lock, taken and given back by separate calls: the hold passes to the caller, which
  // the analysis cannot follow.
  void lock() NO_THREAD_SAFETY_ANALYSIS { jobLock_.p(); }
  void unlock() NO_THREAD_SAFETY_ANALYSIS { jobLock_.v(); }

  // The texts are shared between the jobs that hold the same one (SharedText): a queue's
  // jobs repeat their hosts, directories and command file names.
  SharedText name;
  SharedText submitHost;
  int64_t queueDate = 0;
  int64_t completionDate = 0;
  int type = BATCH;
  int interfaceFlag = 0;
  // Names the job's spool files; differs from the number for a job that came from another
  // schedd.
  int queueKey = 0;
  int commandPort = 0;
  SharedText launcherHost;
  SharedText submitDir;
  std::vector<string> executables;
  SharedText jcf;
  // The cluster files the job copies between clusters: input files from their local names to
  // their remote names before the job runs, output files back after it ends.
  RefList<ClusterFile> clusterInputFiles;
  RefList<ClusterFile> clusterOutputFiles;
  bool hasClusterFiles() const { return clusterInputFiles.count() > 0 || clusterOutputFiles.count() > 0; }
  // Cluster file texts of a record written before the lists (never filled by a submit then).
  const std::vector<string>& legacyClusterFiles() const { return legacyClusterFiles_; }
  // Sets every file's resolved remote name: its remote name with "$(home)" and "$(user)"
  // replaced by home and user. 0 when every resolved name is absolute; otherwise -1 with the
  // first name that is not in *badName (when given), the others still resolved.
  int resolveRemoteClusterFiles(const char* user, const char* home, string* badName = nullptr);
  // The same for the job's owner (its credential's user name) in this machine's password
  // database; a user unknown here leaves "$(home)" unexpanded, so a name using it fails.
  int resolveRemoteClusterFiles(string* badName = nullptr);
  // Kept only in the job-queue store.
  int64_t clusterFileFlags = 0;
  // Set while the job waits to be added to the queue.
  int addMark = 0;

 protected:
  bool fetchesItself(int spec) const override {
    return spec == QV_SPEC_JOB_CLUSTER_INPUT_FILES || spec == QV_SPEC_JOB_CLUSTER_OUTPUT_FILES ||
           spec == QV_SPEC_JOB_ID_HOST;
  }
  // A stored step list points back at the job; a stored number, schedd host or id host makes
  // the id be built again; a stored credential is shared with the other one when both say the same.
  void afterInsert(int spec) override;

 public:
  // An empty cluster file list is not sent, so a job without cluster files reads as it did
  // before the job had the lists; nor is an empty id host.
  Element* fetch(int spec) override;
  using ModelContext::fetch;

 private:
  // Forgets the built id (under the jobid lock), after the host or number changed.
  void resetId();
  // A decoded job whose owner also submitted it carries the same credential twice: the
  // submitting one then becomes a second reference of the owner's, as the schedd holds it
  // when the job arrives (a queued job keeps one record instead of two). Both are still sent.
  void shareEqualCredentials();

  int number_ = 0;
  SharedText scheddHost_;
  string idHost_;
  Ref<Credential> credential_;
  Ref<Credential> submitCredential_;
  Ref<StepList> steps_;
  Ref<ClusterInfo> clusterInfo_;
  std::vector<string> legacyClusterFiles_;
  Semaphore jobLock_{1, 0};
  Semaphore jobidLock_{1, 0};
  std::atomic<bool> idBuilt_{false};
  string id_;  // written under jobidLock_ before idBuilt_ is set
};

#endif
