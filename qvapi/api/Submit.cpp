#include "qvapi/api/Submit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/RemoteAnswer.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/jcf/Builder.h"
#include "qvapi/jcf/Parse.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

Mutex g_hookMu;
std::function<void(Job&)> g_hook GUARDED_BY(g_hookMu);

const char* program() {
  const char* p = dprintf_command();
  return p != nullptr && p[0] != '\0' ? p : "qvsubmit";
}

QvError* fail(QvError* under, int code, const string& text) {
  return new QvError(code, QvError::kError, under, "%s: %s", program(), text.c_str());
}

struct ConfigHold {
  ConfigSet* set = ConfigSet::acquireCurrent();
  ~ConfigHold() {
    if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
  }
};

string currentDir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? string(buf) : string("");
}

// The first public schedd the master of the central manager knows (only the active central
// manager's master keeps the list); "" with why set when there is none.
string scheddFromMaster(const ApiSettings& cfg, string& why) {
  if (cfg.cmHost.length() == 0) {
    why = "no central manager is configured to ask for a schedd";
    return "";
  }
  std::unique_ptr<ApiConnection> c = ApiConnection::open(cfg, cfg.cmHost.c_str(), cfg.masterPort, why);
  if (!c) return "";
  if (!c->begin(routeWord(kOriginCommand, kOriginMaster, tx::GetScheddListTx))) {
    why = "the central manager's master did not take the schedd list request";
    return "";
  }
  NetRecordStream& s = c->stream();
  s.decode();
  string first;
  ElementPtr e = Element::route_decode(s);
  if (e == nullptr) {
    why = "the central manager's master did not answer with a schedd list";
  } else {
    ArrayElement* a = e->type() == QV_ARRAY ? static_cast<ArrayElement*>(e.get()) : nullptr;
    if (a != nullptr && a->count() > 0) a->item(0)->to_string(first);
    if (first.length() == 0) why = "the central manager's master knows no public schedd";
  }

  s.skiprecord();
  return first;
}

// sendJob's result when everything was sent and the schedd's answer never came.
constexpr int kAnswerLost = -100;
// sendJob's result for a job the schedd was to number when no first answer came: the schedd
// stores a job only after its first answer, so the job is not queued there (a schedd that
// does not know SubmitJob closes the connection at the control word).
constexpr int kNotNumbered = -101;
// Pause between two tries to reach a schedd that has not answered again yet.
constexpr int kAskAgainMs = 250;

// Whether the schedd on host holds the job id in its queue, asked until it answers or the
// connect time-out of the configuration has passed: 1 queued, 0 not queued, -1 no answer.
// The schedd reads its queue before it listens, so one that answers knows every stored job.
int queuedAtSchedd(const string& host, const string& id, int waitMs) {
  Clock& clock = Clock::get();
  const int64_t deadline = clock.monotonicMs() + (waitMs > 0 ? waitMs : 0);
  const ApiSettings settings = ApiSettings::current();
  for (;;) {
    // A schedd not listening yet is tried again quietly; the query itself logs its failures.
    string why;
    if (!ApiConnection::open(settings, host.c_str(), settings.scheddPort, why)) {
      if (clock.monotonicMs() + kAskAgainMs > deadline) return -1;
      clock.sleepFor(kAskAgainMs);
      continue;
    }
    QvQueryJobs q;
    char* list[] = {const_cast<char*>(id.c_str()), nullptr};
    int count = 0, rc = 0;
    if (q.setRequest(QUERY_JOBID, list, 0, 0) != 0) return -1;
    Element* first = q.getObjs(QUERY_SCHEDD, host.c_str(), &count, &rc);
    if (rc == 0 && count > 0) {
      for (Element* e = first; e != nullptr; e = q.nextObj()) {
        Job* j = dynamic_cast<Job*>(e);
        if (j != nullptr && j->id() == id) return 1;
      }
      return 0;
    }
    if (rc == QUERY_NOTHING) return 0;
    if (clock.monotonicMs() + kAskAgainMs > deadline) return -1;
    clock.sleepFor(kAskAgainMs);
  }
}

// The flight's records leave in full segments instead of one each: the schedd reads them in
// fewer wake-ups. Let go before the first answer is waited for, whatever ended the flight.
class Flight {
 public:
  explicit Flight(NetRecordStream& s) : fd_(s.fileDesc() != nullptr ? s.fileDesc()->fd() : -1) {
    corked_ = fd_ >= 0 && FileDesc::setCork(fd_, true) == 0;
  }
  ~Flight() { land(); }
  void land() {
    if (corked_) FileDesc::setCork(fd_, false);
    corked_ = false;
  }
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

 private:
  int fd_;
  bool corked_ = false;
};

// Sends the job on c and reads the schedd's answers. 0, or a SubmitResult with *err set
// (kAnswerLost: the conversation broke off after the last byte was sent).
//
// transaction is JobArrived for a job numbered by GetJobid, or SubmitJob for a job the
// schedd numbers: its first answer then also brings the schedd's host and the number, which
// are set on job before anything else is read (kNotNumbered when that answer never came;
// SUBMIT_NO_JOB_NUMBER when the schedd is drained).
//
// The job, its executables, the job command file flag and the file go in one flight; the
// schedd's two answers are read after. The schedd reads the same records in the same order
// whether or not its first answer was waited for, and it takes the job only once it has read
// them all; a schedd that refuses at its first answer stops reading, and that answer is read
// here even when the rest of the sending broke off because of it.
int sendJob(ApiConnection& c, Job& job, const std::vector<string>& files, const char* jcfPath, int transaction,
            QvError** err) {
  NetRecordStream& s = c.stream();
  Flight flight(s);
  const string host = c.host();
  const bool scheddNumbers = transaction == tx::SubmitJob;
  const unsigned word = ApiConnection::controlWord(kOriginCommand, kOriginSchedd, transaction);
  if (!c.begin(word)) {
    *err = fail(nullptr, SUBMIT_SEND_FAILED, string("Lost the connection to the schedd on ") + host + ".");
    return SUBMIT_SEND_FAILED;
  }
  int ok;
  {
    RouteWordScope scope(s, word);
    Element* e = &job;
    ok = s.route(e) && s.endofrecord(1);
  }
  if (!ok) {
    *err = fail(nullptr, SUBMIT_SEND_FAILED, string("Could not send the job to the schedd on ") + host + ".");
    return SUBMIT_SEND_FAILED;
  }

  // Files: the schedd stops reading at the first one it cannot take, so a file that cannot be
  // read here ends the sending (the peer is told why) and the answers are read next.
  bool filesSent = true;
  string lost;  // set when the connection broke while sending: what was being sent
  string why;
  if (job.type != Job::INTERACTIVE) {
    s.encode();
    for (const string& exe : files) {
      int64_t n = NetFile::send(s, exe.c_str(), &why);
      if (n == -2) {
        lost = string(" while sending ") + exe;
        break;
      }
      if (n < 0) {
        filesSent = false;
        break;
      }
    }
    if (filesSent && lost.length() == 0) {
      s.encode();
      int flag = 1;
      if (!s.route(flag) || !s.endofrecord(1) || NetFile::send(s, jcfPath, &why) == -2)
        lost = " while sending the job command file";
    }
  }
  flight.land();
  int ack = 0;
  bool first = false;
  if (scheddNumbers) {
    string numberedBy;
    int number = -1;
    s.decode();
    first = s.route(ack) && s.route(numberedBy) && s.route(number);
    if (first) s.skiprecord();
    if (!first) {
      *err = fail(nullptr, SUBMIT_NO_JOB_NUMBER, string("The schedd on ") + host + " gave no job number.");
      return kNotNumbered;
    }
    if (ack != 1 && numberedBy == "Drained") {
      *err =
          fail(nullptr, SUBMIT_NO_JOB_NUMBER, string("The schedd on ") + host + " is drained and takes no new jobs.");
      return SUBMIT_NO_JOB_NUMBER;
    }
    if (ack == 1 && (number < 0 || numberedBy.length() == 0)) {
      *err = fail(nullptr, SUBMIT_NO_JOB_NUMBER, string("The schedd on ") + host + " gave no job number.");
      return SUBMIT_NO_JOB_NUMBER;
    }
    if (ack == 1) {
      job.setScheddHost(numberedBy.c_str());
      job.setNumber(number);
      job.queueKey = number;
    }
  } else {
    first = recv_ack(s, ack);
  }
  if (!first) {
    if (lost.length() > 0) {
      *err = fail(nullptr, SUBMIT_SEND_FAILED, string("Lost the connection to the schedd on ") + host + lost + ".");
      return SUBMIT_SEND_FAILED;
    }
    // Everything was sent: the schedd may have stored the job before the answers were lost.
    *err = fail(nullptr, SUBMIT_SEND_FAILED, string("The schedd on ") + host + " did not answer.");
    return kAnswerLost;
  }
  if (ack != 1) {
    *err = fail(nullptr, SUBMIT_REFUSED, string("The schedd on ") + host + " refused the job.");
    return SUBMIT_REFUSED;
  }
  if (lost.length() > 0) {
    *err = fail(nullptr, SUBMIT_SEND_FAILED, string("Lost the connection to the schedd on ") + host + lost + ".");
    return SUBMIT_SEND_FAILED;
  }
  ack = 0;
  if (!recv_ack(s, ack)) {
    // Everything was sent: the schedd may have stored the job before the answer was lost.
    *err = fail(nullptr, SUBMIT_SEND_FAILED, string("The schedd on ") + host + " did not answer.");
    return kAnswerLost;
  }
  if (ack == 2) {
    string text;
    s.decode();
    s.route(text);
    s.skiprecord();
    *err = fail(nullptr, SUBMIT_REFUSED, string("The schedd on ") + host + " refused the job: " + text);
    return SUBMIT_REFUSED;
  }
  if (ack != 1) {
    QvError* cause = why.length() > 0 ? fail(nullptr, SUBMIT_REFUSED, why) : nullptr;
    *err = fail(cause, SUBMIT_REFUSED, string("The schedd on ") + host + " refused the job.");
    return SUBMIT_REFUSED;
  }
  // The exported credentials: none in this system, said with a count of 0. The job is in the
  // schedd's queue once it answered 1, so a connection lost here does not undo the submission.
  s.encode();
  int none = 0;
  if (!s.route(none) || !s.endofrecord(1))
    dprintfx(D_ALWAYS, "%s: the schedd on %s took the job; the connection closed before the credential count.\n",
             program(), host.c_str());
  return SUBMIT_OK;
}

// The blank-separated cluster names of a list ("" or null: none).
std::vector<string> clusterNames(const char* list) {
  std::vector<string> out;
  for (const char* p = list; p != nullptr && *p != '\0';) {
    p += strspn(p, " \t,");
    const size_t n = strcspn(p, " \t,");
    if (n > 0) out.push_back(string(p, static_cast<int>(n)));
    p += n;
  }
  return out;
}

// This cluster's name in its multicluster set; false when multicluster is off.
bool localMulticlusterName(ConfigSet* cfg, string& name) {
  if (cfg == nullptr || !cfg->cluster().multicluster()) return false;
  QvMCluster* mc = cfg->cluster().getMCluster();
  if (mc == nullptr) return false;
  QvMCluster* local = mc->localCluster();
  name = local != nullptr ? local->name() : mc->name();
  mc->rel_ref(__PRETTY_FUNCTION__);
  return true;
}

// Fills the job's cluster information for a job that names clusters: the clusters it asks
// for; the cluster metric chooses among two or more names or "any", one name is the
// scheduling cluster; this cluster submits and sends it; the submitting user is this process's.
// The schedds' answers come to port.
void routeToClusters(Job& job, const std::vector<string>& clusters, const string& localCluster, int port) {
  auto* ci = new ClusterInfo();
  ci->requestedClusters = clusters;
  ci->metricRequest = clusters.size() >= 2 || clusters[0] == "any" ? 1 : 0;
  if (ci->metricRequest == 0) ci->schedulingCluster = clusters[0];
  ci->submittingCluster = localCluster;
  ci->sendingCluster = localCluster;
  ci->submittingUser = userNameOf(getuid());
  job.setClusterInfo(ci);
  job.commandPort = port;
}

// Waits for the outcome of a job sent to other clusters (REMOTE_COMMAND_WAIT). The texts
// become entries of *err in the order they came: information, then the outcome's (an error
// when it failed). 0, the outcome's result, or SUBMIT_OUTCOME_UNKNOWN when none came in time.
int awaitClusterOutcome(RemoteAnswerListener& answers, Job& job, QvError** err) {
  AnswerTexts texts;
  ReturnData* rd = nullptr;
  const int waitMs = ApiSettings::current().remoteCommandWaitMs;
  const int waited = answers.waitForOutcome(
      waitMs, [&texts](const ReturnData& r) { texts.add(0, QvError::kInformational, r.messages); }, &rd);
  int rc = SUBMIT_OUTCOME_UNKNOWN;
  if (waited != 0) {
    string text;
    text.sprintf("%s: No answer came for job %s within %d seconds.\n", program(), job.id().c_str(), waitMs / 1000);
    texts.add(rc, QvError::kError, text);
  } else {
    rc = rd->rc;
    texts.add(rc, rc == 0 ? QvError::kInformational : QvError::kError, rd->messages);
    rd->rel_ref(__PRETTY_FUNCTION__);
  }
  // Whatever the chain held (nothing after a submission) stays after these texts.
  texts.prependTo(err);
  return rc;
}

}  // namespace

JobManagement::JobManagement(Job* job, const char* scheddHost) : job_(job), scheddHost_(scheddHost) {
  if (job_ != nullptr) job_->get_ref(__PRETTY_FUNCTION__);
}

JobManagement::~JobManagement() {
  if (job_ != nullptr) job_->rel_ref(__PRETTY_FUNCTION__);
}

void TEST_set_submit_job_hook(std::function<void(Job&)> hook) {
  MutexLock g(g_hookMu);
  g_hook = std::move(hook);
}

int qv_submit_xtnd(const char* file, JobManagement** jm, Job** jobOut, const char* /*monitor_program*/,
                   const char* /*monitor_arg*/, int /*job_version*/, const char* /*llpp_parms*/, QvError** err,
                   int /*submit_flags*/) {
  return submitPrepared(file, jm, jobOut, err, nullptr);
}

namespace {

// A job for other clusters: its outcome comes back to a port of this process, opened before
// the job leaves. False, with the reason in err, when this cluster is in no multicluster or
// the port cannot be opened.
bool listenForClusterAnswers(ConfigSet* set, string& localCluster, std::unique_ptr<RemoteAnswerListener>& answers,
                             QvError** err) {
  if (!localMulticlusterName(set, localCluster)) {
    *err = fail(nullptr, SUBMIT_NOT_ROUTABLE, "No multicluster environment found.");
    return false;
  }
  answers = std::make_unique<RemoteAnswerListener>(ApiSettings::current());
  if (!answers->ok()) {
    *err = fail(nullptr, SUBMIT_NOT_ROUTABLE, answers->why() + ".");
    return false;
  }
  return true;
}

// The schedd's answer to the job was lost: the outcome is its queue, asked once the schedd
// answers again.
int outcomeFromQueue(const string& scheddHost, const string& numberedBy, int number, int timeoutMs, QvError** err) {
  string id;
  id.sprintf("%s.%d", numberedBy.c_str(), number);
  const int queued = queuedAtSchedd(scheddHost, id, timeoutMs);
  if (queued > 0) {
    dprintfx(D_FULLDEBUG, "%s: the schedd on %s did not answer, but job %s is in its queue.\n", program(),
             scheddHost.c_str(), id.c_str());
    delete *err;
    *err = nullptr;
    return SUBMIT_OK;
  }
  if (queued == 0) {
    *err = fail(*err, SUBMIT_SEND_FAILED,
                string("The job ") + id + " is not in the queue of the schedd on " + scheddHost + ".");
    return SUBMIT_SEND_FAILED;
  }
  return SUBMIT_OUTCOME_UNKNOWN;
}

}  // namespace

int submitPrepared(const char* file, JobManagement** jm, Job** jobOut, QvError** err,
                   const std::function<void(Job&)>& prepare) {
  QvError* dummy = nullptr;
  if (err == nullptr) err = &dummy;
  *err = nullptr;
  if (jm != nullptr) *jm = nullptr;
  if (jobOut != nullptr) *jobOut = nullptr;

  // 1. Read and verify, once: nothing is sent for a file that is refused, and the job sent is
  // the one verified, whatever happens to the file meanwhile.
  ConfigHold cfg;
  const string dir = currentDir();
  ParsedJob* read = nullptr;
  QvError* perr = nullptr;
  if (jcf_read_for_submit(file, &read, cfg.set, dir.c_str(), &perr) != 0) {
    *err = perr;
    return SUBMIT_BAD_FILE;
  }
  std::unique_ptr<ParsedJob> parsed(read);
  // A job for other clusters: the names of -X (QV_CLUSTER_LIST) win over the file's
  // cluster_list. Its outcome comes back to a port of this process, which exists before the
  // job leaves.
  std::vector<string> clusters = clusterNames(std::getenv("QV_CLUSTER_LIST"));
  if (clusters.empty()) clusters = clusterNames(parsed->cluster_list.c_str());
  std::unique_ptr<RemoteAnswerListener> answers;
  string localCluster;
  if (!clusters.empty() && !listenForClusterAnswers(cfg.set, localCluster, answers, err)) return SUBMIT_NOT_ROUTABLE;
  auto routeAway = [&](Job& j) {
    if (answers) routeToClusters(j, clusters, localCluster, answers->port());
  };

  // 2. The schedd.
  ApiSettings settings = ApiSettings::current();
  string why;
  string scheddHost = settings.localSchedd ? settings.localHost : scheddFromMaster(settings, why);
  if (scheddHost.length() == 0) {
    *err = fail(nullptr, SUBMIT_NO_SCHEDD, string("No schedd is available to take the job: ") + why + ".");
    return SUBMIT_NO_SCHEDD;
  }
  std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, scheddHost.c_str(), settings.scheddPort, why);
  if (!c) {
    *err = fail(nullptr, SUBMIT_NO_SCHEDD, why + ".");
    return SUBMIT_NO_SCHEDD;
  }

  // 3. The job number, and 4. the job. A job whose texts do not name its number or schedd is
  // the same whatever number it gets: the schedd numbers it as it takes it (SubmitJob), one
  // round trip in all. Otherwise, or when the schedd does not know SubmitJob, it is asked for
  // the number first (GetJobid) and the job, filled in with it, follows (JobArrived).
  string numberedBy;
  int number = -1;
  Job* job = nullptr;
  int rc = kNotNumbered;
  if (!prepare && !job_macros_waiting(*parsed)) {
    job = jcf_numbered_job(*parsed, "", -1, dir.c_str());
    job->queueDate = qv_time();
    const std::vector<string> files = job->executables;
    routeAway(*job);
    {
      MutexLock g(g_hookMu);
      if (g_hook) g_hook(*job);
    }
    rc = sendJob(*c, *job, files, file, tx::SubmitJob, err);
    if (rc == kNotNumbered) {
      dprintfx(D_FULLDEBUG, "%s: the schedd on %s did not number the job; asking it for a number.\n", program(),
               scheddHost.c_str());
      delete *err;
      *err = nullptr;
      job->rel_ref(__PRETTY_FUNCTION__);
      job = nullptr;
      c = ApiConnection::open(settings, scheddHost.c_str(), settings.scheddPort, why);
      if (!c) {
        *err = fail(nullptr, SUBMIT_NO_SCHEDD, why + ".");
        return SUBMIT_NO_SCHEDD;
      }
    } else {
      numberedBy = job->scheddHost();
      number = job->number();
    }
  }
  if (rc == kNotNumbered) {
    NetRecordStream& s = c->stream();
    bool answered = false;
    if (c->begin(routeWord(kOriginCommand, kOriginSchedd, tx::GetJobid))) {
      s.decode();
      answered = s.route(numberedBy) && s.route(number);
      s.skiprecord();
    }
    if (!answered) {
      *err = fail(nullptr, SUBMIT_NO_JOB_NUMBER, string("The schedd on ") + scheddHost + " gave no job number.");
      return SUBMIT_NO_JOB_NUMBER;
    }
    if (number < 0 || numberedBy == "Drained" || numberedBy.length() == 0) {
      *err = fail(nullptr, SUBMIT_NO_JOB_NUMBER,
                  string("The schedd on ") + scheddHost + " is drained and takes no new jobs.");
      return SUBMIT_NO_JOB_NUMBER;
    }

    // The job as it will run: what was verified, with its number and schedd filled in.
    job = jcf_numbered_job(*parsed, numberedBy.c_str(), number, dir.c_str());
    job->setScheddHost(numberedBy.c_str());
    job->setNumber(number);
    job->queueKey = number;
    job->queueDate = qv_time();
    // The files go from where this process finds them, whatever the job says of them.
    const std::vector<string> files = job->executables;
    if (prepare) prepare(*job);
    routeAway(*job);
    {
      MutexLock g(g_hookMu);
      if (g_hook) g_hook(*job);
    }
    rc = sendJob(*c, *job, files, file, tx::JobArrived, err);
  }
  if (rc == kAnswerLost) {
    c.reset();
    rc = outcomeFromQueue(scheddHost, numberedBy, number, settings.connectTimeoutMs, err);
  }
  if (rc == SUBMIT_OUTCOME_UNKNOWN && jobOut != nullptr) {
    *jobOut = job;
    return rc;
  }
  if (rc == SUBMIT_OK && answers) {
    // The schedd took the job; what became of it comes from the schedds on the way.
    rc = awaitClusterOutcome(*answers, *job, err);
    if (rc == SUBMIT_OUTCOME_UNKNOWN && jobOut != nullptr) {
      *jobOut = job;
      return rc;
    }
  }
  if (rc != SUBMIT_OK) {
    job->rel_ref(__PRETTY_FUNCTION__);
    return rc;
  }
  if (jm != nullptr) *jm = new JobManagement(job, numberedBy.c_str());
  if (jobOut != nullptr)
    *jobOut = job;
  else
    job->rel_ref(__PRETTY_FUNCTION__);
  return SUBMIT_OK;
}
