#include "qvapi/api/JobCalls.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>

#include "qvapi/api/ApiRequest.h"
#include "qvapi/api/Calls.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/RemoteAnswer.h"
#include "qvapi/api/RemoteCommand.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/QvFairShareParms.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/model/parms/QvPreemptParms.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/StartParms.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/Authenticator.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/stream/NetRecordStream.h"

namespace {

constexpr int kInvalid = -1;
constexpr int kNoAnswer = -2;

int fail(QvError** err, int code, const string& text, int severity = QvError::kError) {
  if (err != nullptr) *err = new QvError(code, severity, *err, "%s\n", text.c_str());
  return code;
}

int count(void** list) {
  int n = 0;
  if (list != nullptr)
    while (list[n] != nullptr) n++;
  return n;
}

std::vector<string> words(char** list) {
  std::vector<string> out;
  if (list != nullptr)
    for (char** w = list; *w != nullptr; w++) out.push_back(string(*w));
  return out;
}

bool blank(const char* s) { return s == nullptr || s[0] == '\0'; }

// What a refusal code of one transaction means; null for a code it does not name.
using RefusalText = const char* (*)(int code);

// Sends p (one reference, released here) and reads the one reply int: >= 0 taken, negative
// the central manager's refusal, explained by refusal when it names the code.
int send(CmdParms* p, int transaction, const char* call, QvError** err, RefusalText refusal = nullptr) {
  int reply = kNoAnswer;
  string why;
  int rc = sendRequest(
      p, QUERY_CM, transaction, nullptr, [&](NetRecordStream& s) { return readReplyInt(s, &reply); }, why);
  p->rel_ref(__PRETTY_FUNCTION__);
  if (rc < 0) return fail(err, kNoAnswer, string(call) + ": " + why);
  if (reply < 0) {
    const char* text = refusal != nullptr ? refusal(reply) : nullptr;
    if (text != nullptr) return fail(err, reply, string(call) + ": " + text);
    return fail(err, reply, string(call) + ": the central manager refused the request (" + reply + ")");
  }
  return 0;
}

// The preempt request's one refusal: the negotiator takes it from administrators only.
const char* preemptRefusal(int code) {
  return code == -1 ? "Qorvane administrator must issue PREEMPT command" : nullptr;
}

constexpr int kJobName = 0;
constexpr int kStepName = 1;

// The full name ("host.job" or "host.job.step"; a word without a host names this machine's
// job) of the identifier word into full: kJobName or kStepName, or -1 for a word that is
// neither.
int qualifiedName(const char* word, string& full) {
  PROC_ID* id = ConvertToProcId(word);
  if (id == nullptr) return -1;
  full = string(id->host) + "." + string(id->job_number);
  const bool step = id->step_number >= 0;
  if (step) full += string(".") + string(id->step_number);
  std::free(id->host);
  std::free(id);
  return step ? kStepName : kJobName;
}

// What a modify refusal code means.
const char* modifyRefusal(int code) {
  switch (code) {
    case -10:
      return "the execution factor can be set to 1-3 only while the step is idle, held, deferred, not queued, starting "
             "or running";
    case -11: return "the execution factor 99, or a return from 99, needs a starting or running step";
    case -12: return "the step is not idle";
    case -13: return "only a Qorvane administrator may make this change";
    case -14: return "only the owner of the step or a Qorvane administrator may modify it";
    case -15: return "the step does not exist";
    case -16: return "the wall clock limits can be extended only for a dispatched step";
    case -17: return "the class does not admit the user";
    case -18: return "the class does not admit the group";
    case -19: return "the extended wall clock limit would run into a reservation";
    case -20: return "the step is terminating";
    case -21: return "the step cannot be made non-preemptable: it would run into a reservation";
    case -22: return "the shape is not valid";
    case -23: return "Gridframe attributes cannot be modified for this step";
    case -24: return "the size is not valid";
    case -25: return "the connection is not valid";
    case -26: return "the partition name is empty";
    default: return "the central manager refused the request";
  }
}

// The modify answer: 0, or -1 and then, in the next record, the codes and the names of the
// refused steps. *code is the first refusal's code and *name its name.
int readModifyReply(NetRecordStream& s, int* code, string* name) {
  if (readReplyInt(s, code) != 0) return REQUEST_BAD_ANSWER;
  if (*code != -1) return 0;
  ElementPtr codes = Element::route_decode(s);
  ElementPtr names = codes != nullptr ? Element::route_decode(s) : nullptr;
  const int ok = names != nullptr;
  auto* c = dynamic_cast<ArrayElement*>(codes.get());
  auto* n = dynamic_cast<ArrayElement*>(names.get());
  std::vector<int> cv;
  std::vector<string> nv;
  if (ok && c != nullptr && n != nullptr && c->to_values(cv) > 0 && n->to_values(nv) >= 0) {
    *code = cv[0];
    if (!nv.empty()) *name = nv[0];
  }
  return 0;
}

// Sends the modify p to cluster and waits for its outcome. 1 when cluster is this cluster
// (nothing sent); else the call's result, the texts in *err: 0 when the other cluster's
// central manager took it, its negative result when not, -2 when it was not sent.
int modifyRemotely(QvModifyParms* p, const string& cluster, QvError** err) {
  AnswerTexts texts;
  ReturnData* rd = nullptr;
  string why;
  const int sent = sendRemoteRequest(
      p, "qv_modify", cluster.c_str(),
      [&texts](const ReturnData& r) { texts.add(0, QvError::kInformational, r.messages); }, &rd, why);
  if (sent == 1) return 1;
  if (sent != 0) {
    texts.add(kNoAnswer, QvError::kError, why);
    texts.prependTo(err);
    return kNoAnswer;
  }
  const int code = rd->rc;
  if (code == 0) {
    texts.add(0, QvError::kInformational, rd->messages);
  } else {
    // The central manager's reasons for the refused step come first, then the schedd's text.
    if (auto* m = dynamic_cast<ModifyReturnData*>(rd); m != nullptr && !m->results.empty()) {
      string text = string("qv_modify: ") + modifyRefusal(m->results[0]);
      if (!m->texts.empty() && m->texts[0].length() > 0) text += string(" (") + m->texts[0] + ")";
      texts.add(m->results[0], QvError::kError, text + " (" + m->results[0] + ")\n");
    }
    texts.add(code, QvError::kError, rd->messages);
  }
  rd->rel_ref(__PRETTY_FUNCTION__);
  texts.prependTo(err);
  return code;
}

template <class P>
P* newParms() {
  P* p = new P(CMD_FROM_USER);
  p->get_ref(__PRETTY_FUNCTION__);
  return p;
}

bool badVersion(int version, const char* call, QvError** err) {
  if (version == QV_API_VERSION) return false;
  fail(err, kInvalid, string(call) + ": interface version " + version + " is not served");
  return true;
}

}  // namespace

int qv_modify(int version, QvError** err, QV_MODIFY_ENTRY** entries, char** steps) {
  static const char* kCall = "qv_modify";
  if (badVersion(version, kCall, err)) return kInvalid;
  if (count(reinterpret_cast<void**>(entries)) != 1 || count(reinterpret_cast<void**>(steps)) != 1)
    return fail(err, kInvalid, string(kCall) + ": one modification of one job step is needed");
  QV_MODIFY_ENTRY* e = entries[0];
  if (!QvModifyParms::validKind(e->type) || e->data == nullptr)
    return fail(err, kInvalid, string(kCall) + ": modification " + e->type + " is not valid");
  QvModifyParms* p = newParms<QvModifyParms>();
  p->kind = e->type;
  p->stepList = words(steps);
  switch (e->type) {
    case CONSUMABLE_MEMORY: p->int64Value = *static_cast<int64_t*>(e->data); break;
    case JOB_CLASS:
    case ACCOUNT_NO:
    case GF_SHAPE:
    case GF_PARTITION: p->textValue = static_cast<char*>(e->data); break;
    default: p->intValue = *static_cast<int*>(e->data);
  }
  // With a cluster list (qvmodify -X) the request is carried out in that cluster.
  const string cluster = firstClusterName(std::getenv("QV_CLUSTER_LIST"));
  if (cluster.length() > 0) {
    const int remote = modifyRemotely(p, cluster, err);
    if (remote != 1) {
      p->rel_ref(__PRETTY_FUNCTION__);
      return remote;
    }
  }
  int reply = kNoAnswer;
  string name, why;
  int rc = sendRequest(
      p, QUERY_CM, tx::ModifyJob, nullptr, [&](NetRecordStream& s) { return readModifyReply(s, &reply, &name); }, why);
  p->rel_ref(__PRETTY_FUNCTION__);
  if (rc < 0) return fail(err, kNoAnswer, string(kCall) + ": " + why);
  if (reply < 0) {
    string text = string(kCall) + ": " + modifyRefusal(reply);
    if (name.length() > 0) text += string(" (") + name + ")";
    return fail(err, reply, text + " (" + reply + ")");
  }
  return 0;
}

namespace {
std::atomic<int> g_moveWaitMs{0};
}  // namespace

void TEST_setMoveWaitLimit(int ms) { g_moveWaitMs.store(ms); }

int qv_move_job(int version, QvError** err, QV_MOVE_PARAM** moves) {
  static const char* kCall = "qv_move_job";
  if (badVersion(version, kCall, err)) return kInvalid;
  if (count(reinterpret_cast<void**>(moves)) != 1 || blank(moves[0]->cluster_name) || blank(moves[0]->job_id))
    return fail(err, kInvalid, string(kCall) + ": one job and its target cluster are needed");
  // The outcome of an accepted move comes back as texts to a port of this command, which
  // exists before the request leaves. The negotiator answers a move it refuses itself.
  ApiSettings settings = ApiSettings::current();
  RemoteAnswerListener listener(settings, true);
  if (!listener.ok()) return fail(err, kNoAnswer, string(kCall) + ": " + listener.why());
  QvMoveJobParms* p = newParms<QvMoveJobParms>();
  p->jobId = moves[0]->job_id;
  p->targetCluster = moves[0]->cluster_name;
  auto* back = new RemoteCmdParms();
  back->origHostName = settings.localHost;
  back->socketPort = listener.port();
  p->setRemoteCmdParms(back);
  const int rc = send(p, tx::MoveJob, kCall, err);
  if (rc != 0) return rc;

  // The daemons' texts are their own messages: information as it came, then the outcome.
  const int limit = g_moveWaitMs.load() > 0 ? g_moveWaitMs.load() : settings.remoteCommandWaitMs;
  AnswerTexts texts;
  ReturnData* rd = nullptr;
  const int waited = listener.waitForOutcome(
      limit, [&texts](const ReturnData& r) { texts.add(0, QvError::kInformational, r.messages); }, &rd);
  if (waited != 0) {
    texts.add(-4, QvError::kError, string(kCall) + ": no answer came for the move of job " + moves[0]->job_id + "\n");
    texts.prependTo(err);
    return -4;
  }
  const int code = rd->rc;
  texts.add(code, code != 0 ? QvError::kError : QvError::kInformational, rd->messages);
  rd->rel_ref(__PRETTY_FUNCTION__);
  texts.prependTo(err);
  return code;
}

int qv_preempt_jobs(int version, QvError** err, QV_PREEMPT_PARAM** requests) {
  static const char* kCall = "qv_preempt_jobs";
  if (badVersion(version, kCall, err)) return kInvalid;
  if (count(reinterpret_cast<void**>(requests)) != 1)
    return fail(err, kInvalid, string(kCall) + ": one request is needed");
  QV_PREEMPT_PARAM& r = *requests[0];
  if (r.resume != 0 && r.resume != 1) return fail(err, kInvalid, string(kCall) + ": resume must be 0 or 1");
  if (r.method < -1 || r.method > QvPreemptParms::USER_HOLD)
    return fail(err, kInvalid, string(kCall) + ": preempt method " + r.method + " is not valid");
  if (count(reinterpret_cast<void**>(r.jobs)) == 0 && count(reinterpret_cast<void**>(r.users)) == 0 &&
      count(reinterpret_cast<void**>(r.hosts)) == 0)
    return fail(err, kInvalid, string(kCall) + ": no job step was selected");
  // The central manager looks steps up in its step list and whole jobs in its job list, each
  // by its full name: a word naming a step goes to the one, a word naming a job to the other.
  std::vector<string> steps, jobs;
  for (char** w = r.jobs; w != nullptr && *w != nullptr; w++) {
    string full;
    const int kind = qualifiedName(*w, full);
    if (kind < 0)
      return fail(err, kInvalid,
                  string(kCall) + ": \"" + *w + "\" is not a job or job step of the form host.jobid.stepid");
    (kind == kStepName ? steps : jobs).push_back(full);
  }
  QvPreemptParms* p = newParms<QvPreemptParms>();
  p->type = r.resume == 1 ? QvPreemptParms::PREEMPT_RESUME : QvPreemptParms::PREEMPT_HOLD;
  p->method = r.method < 0 ? QvPreemptParms::SUSPEND : r.method;
  p->stepList = steps;
  p->jobList = jobs;
  p->userList = words(r.users);
  p->hostNames = words(r.hosts);
  return send(p, tx::PreemptJob, kCall, err, preemptRefusal);
}

int qv_fair_share(int version, QvError** err, QV_FAIR_SHARE_PARAM* request) {
  static const char* kCall = "qv_fair_share";
  if (badVersion(version, kCall, err)) return kInvalid;
  if (request == nullptr ||
      (request->operation != QvFairShareParms::SAVE && request->operation != QvFairShareParms::RESET))
    return fail(err, kInvalid, string(kCall) + ": the operation must be save (1) or reset (0)");
  QvFairShareParms* p = newParms<QvFairShareParms>();
  p->operation = request->operation;
  if (request->operation == QvFairShareParms::SAVE) {
    if (blank(request->savedir)) {
      p->rel_ref(__PRETTY_FUNCTION__);
      return fail(err, kInvalid, string(kCall) + ": a save needs the directory to save into");
    }
    // The file name is made here so the caller can be told where the table went:
    // "fair_share_queue.YYYYMMDDHHmm" under the directory, in local time.
    p->directory = request->savedir;
    char stamp[32];
    time_t now = qv_time();
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tmv);
    p->file = p->directory + "/fair_share_queue." + stamp;
  } else if (!blank(request->savedfile)) {
    p->file = request->savedfile;
  }
  const string file = p->file;
  const int op = p->operation;
  int rc = send(p, tx::FairShareOrder, kCall, err);
  if (rc == 0 && op == QvFairShareParms::SAVE)
    fail(err, 0, string(kCall) + ": the fair share data has been saved in " + file + ".", QvError::kInformational);
  return rc;
}

int qv_run_scheduler(int version, QvError** err) {
  static const char* kCall = "qv_run_scheduler";
  if (badVersion(version, kCall, err)) return kInvalid;
  // The request carries nothing but the caller's identity; the base parameter record has no
  // type of its own on the wire, so the smallest routed one stands in for it.
  CmdParms* p = newParms<QueryParms>();
  return send(p, tx::RunScheduler, kCall, err);
}

int qv_start_job_ext(int version, QvError** err, QV_START_JOB_INFO* info) {
  static const char* kCall = "qv_start_job_ext";
  if (badVersion(version, kCall, err)) return kInvalid;
  if (info == nullptr || blank(info->step_id) || count(reinterpret_cast<void**>(info->machines)) == 0)
    return fail(err, kInvalid, string(kCall) + ": a job step and its machines are needed");
  const int adapters = count(reinterpret_cast<void**>(info->adapters));
  if (adapters != count(reinterpret_cast<void**>(info->protocols)) ||
      adapters != count(reinterpret_cast<void**>(info->modes)) ||
      (adapters > 0 && (info->windows == nullptr || info->memory == nullptr)))
    return fail(err, kInvalid, string(kCall) + ": the adapter, protocol, mode, window and memory lists differ");
  StartParms* p = newParms<StartParms>();
  p->stepId = info->step_id;
  p->machineList = words(info->machines);
  p->adapterList = words(info->adapters);
  p->protocolList = words(info->protocols);
  p->modeList = words(info->modes);
  for (int i = 0; i < adapters; i++) {
    p->windowList.push_back(info->windows[i]);
    p->memoryList.push_back(static_cast<int64_t>(info->memory[i]));
  }
  return send(p, tx::Start, kCall, err);
}
