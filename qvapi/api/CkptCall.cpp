/*
 * Sends a checkpoint order for one job step to its schedd and, if the caller waits, collects the
 * outcome. The request is checked first, then a listening port is opened, and only then does the
 * order leave with that port number in it. Answers arrive as separate connections to that port,
 * and each is authenticated before its reports are decoded. Connections that bring no final report
 * for the step are dropped and the wait goes on until the deadline. The outcome goes into the
 * caller's request and result block.
 */
#include "qvapi/api/CkptCall.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qvapi/api/ApiRequest.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/Calls.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/Authenticator.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr int kDefaultWaitMs = 2 * 3600 * 1000;

// Zero or less selects kDefaultWaitMs. Atomic because the hook may set it while another thread is
// in qv_ckpt.
std::atomic<int> g_waitLimitMs{0};

// Replaces the text of the result block, freeing the one before. The caller must therefore pass
// msg as null or as a malloc'ed pointer, never as uninitialised memory. An empty text is stored as
// null with length 0.
void setResult(QV_CKPT_REQUEST* req, int code, const string& text) {
  QV_CKPT_RESULT* r = req->result;
  if (r == nullptr) return;
  std::free(r->msg);
  r->msg = text.length() > 0 ? strdup(text.c_str()) : nullptr;
  r->msg_len = r->msg != nullptr ? int(std::strlen(r->msg)) : 0;
  r->primary_error = code;
}

// Records a failure and hands rc back, so callers can return it directly. The two numbers are
// separate: rc -3 with code 17 makes qv_ckpt return -3 while ckpt_status and primary_error hold
// 17. A code of 0 becomes -1 in ckpt_status, which must not be 0 after a failure.
int fail(QV_CKPT_REQUEST* req, int rc, const string& text, int code = -1) {
  req->ckpt_status = code != 0 ? code : -1;
  setResult(req, code, text);
  dprintfx(D_FULLDEBUG, "qv_ckpt: %s\n", text.c_str());
  return rc;
}

int orderType(int action) {
  switch (action) {
    case QV_CKPT_CONTINUE: return CkptParms::CKPT_CONTINUE;
    case QV_CKPT_TERMINATE: return CkptParms::CKPT_AND_CANCEL;
    case QV_CKPT_HOLD: return CkptParms::CKPT_AND_HOLD;
    default: return -1;
  }
}

// One connection on the answer port: only a schedd's, vouched for by the authentication
// service for this port and for root or this process's own user, is read. Returns the
// final report (one reference) or null; *sawReport is set when an intermediate report came.
CkptUpdateData* readAnswer(FileDesc* c, Authenticator& auth, int port, const string& stepId, int timeoutMs,
                           bool* sawReport, string& why) {
  AuthRecord rec;
  string err;
  // The authentication record comes first on the connection; nothing of the stream behind it is
  // decoded until the sender has been accepted.
  if (AuthHandshake::receiveRecord(c->fd(), timeoutMs, rec, err) != 0) {
    why = string("an unreadable answer: ") + err;
    return nullptr;
  }
  AuthVerified v;
  AuthPayload payload;
  if (auth.verify(rec.credential, v, err) != 0) {
    why = string("an answer that failed authentication: ") + err;
    return nullptr;
  }
  // The port inside the credential ties it to this call's listener, so one issued for another port
  // does not count here.
  if (payload.decode(v.payload) != 0 || payload.target.port != port || payload.senderCode != kOriginSchedd ||
      (v.uid != 0 && v.uid != getuid() && v.uid != geteuid())) {
    why = "an answer from someone other than a schedd";
    return nullptr;
  }
  NetRecordStream s(c, false, QvStream::DECODE);
  // One connection may carry several reports. A zero word or the end of the stream finishes it
  // without a final report and without setting why.
  for (;;) {
    s.decode();
    s.skiprecord();
    int word = 0;
    if (!s.route(word) || word == 0) return nullptr;
    s.skiprecord();
    // The low 24 bits of the word hold the transaction number; the bits above them are ignored
    // here.
    if ((unsigned(word) & 0xffffff) != unsigned(tx::CkptUpdate)) {
      why = string("an unexpected transaction ") + int(unsigned(word) & 0xffffff);
      return nullptr;
    }
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) {
      why = "an unreadable checkpoint report";
      return nullptr;
    }
    CkptUpdateData* d = element_cast<CkptUpdateData>(e).release();
    if (d == nullptr) {
      why = "an answer that is no checkpoint report";
      return nullptr;
    }
    // This is the reference the caller receives with a final report. The paths that read on drop
    // it first.
    d->get_ref(__PRETTY_FUNCTION__);

    // Skipping does not touch *sawReport: news of another step is no sign that this checkpoint has
    // started.
    if (d->stepId != stepId) {
      why = string("a report for another step (") + d->stepId + ")";
      d->rel_ref(__PRETTY_FUNCTION__);
      continue;
    }
    if (d->event == CkptUpdateData::ENDED || d->event == CkptUpdateData::FAILED ||
        d->event == CkptUpdateData::START_FAILED)
      return d;
    *sawReport = true;
    d->rel_ref(__PRETTY_FUNCTION__);
  }
}

}  // namespace

void TEST_setCkptWaitLimit(int ms) { g_waitLimitMs.store(ms); }

int qv_ckpt(QV_CKPT_REQUEST* req) {
  if (req == nullptr) return -1;
  req->ckpt_status = 0;
  if (req->result != nullptr) {
    req->result->primary_error = 0;
    req->result->secondary_error[0] = req->result->secondary_error[1] = 0;
    req->result->msg_len = 0;
  }
  if (req->version != QV_API_VERSION) {
    return fail(req, -1, string("interface version ") + req->version + " is not served");
  }
  const int type = orderType(req->ckpt_action);
  if (type < 0) return fail(req, -1, string("checkpoint action ") + req->ckpt_action + " is not known");
  PROC_ID* id = req->step_id != nullptr ? ConvertToProcId(req->step_id) : nullptr;
  // A whole job parses too, with step -1, and is refused here: "sched.example.5" names no step.
  if (id == nullptr || id->step_number < 0) {
    if (id != nullptr) {
      std::free(id->host);
      std::free(id);
    }
    return fail(
        req, -1,
        string("\"") + (req->step_id ? req->step_id : "") + "\" is not a job step of the form host.jobid.stepid");
  }
  const string host(id->host);
  // Rebuilds the full name instead of using the caller's words. On a machine called node1, "5.0"
  // becomes "node1.5.0", and that is the text the reports are compared with.
  string stepId = host + "." + id->job_number + "." + id->step_number;
  std::free(id->host);
  std::free(id);

  ApiSettings settings = ApiSettings::current();
  // The answer port exists before the order leaves, so an answer can never find it missing.
  std::unique_ptr<FileDesc> listener;
  if (req->wait) {
    listener.reset(FileDesc::listen(nullptr, 0));
    if (!listener) return fail(req, -2, "cannot open a port for the answer");
    // Without the service no answer could be verified, so the call gives up before the order is
    // sent.
    if (settings.authenticator == nullptr) return fail(req, -2, "no authentication service");
  }

  auto* p = new CkptParms(CMD_FROM_USER);
  // Holds the order through sendRequest; the matching release follows once it returns.
  p->get_ref(__PRETTY_FUNCTION__);
  p->stepId = stepId;
  p->ckptType = type;
  p->replyFlag = 1;
  p->waitFlag = req->wait ? 1 : 0;
  // A port of -1 goes with an order that wants no answer.
  p->requesterPort = listener ? listener->localPort() : -1;
  string why;
  // The callback reads nothing, because the outcome does not come back on this connection but
  // later on the listener.
  int rc = sendRequest(
      p, QUERY_SCHEDD, tx::CkptOrder, host.c_str(), [](NetRecordStream&) { return 0; }, why);
  p->rel_ref(__PRETTY_FUNCTION__);
  if (rc < 0) return fail(req, -2, string("the checkpoint order was not delivered: ") + why);
  if (!req->wait) return 0;

  const int limit = g_waitLimitMs.load() > 0 ? g_waitLimitMs.load() : kDefaultWaitMs;
  // Counted from delivery of the order, on a monotonic clock that changes to the system time do
  // not shift.
  const int64_t deadline = Clock::get().monotonicMs() + limit;
  bool sawReport = false;
  for (;;) {
    const int64_t left = deadline - Clock::get().monotonicMs();
    if (left <= 0) {
      // A checkpoint known to have started is not treated as failed: ckpt_status and primary_error
      // stay 0 and only the return value 1 tells it from a finished one.
      if (sawReport) {
        setResult(req, 0, string("Checkpoint of ") + stepId + " started; no status came back");
        return 1;
      }
      return fail(req, -4, string("no answer came for the checkpoint of ") + stepId);
    }
    // Waits in slices of at most 60 seconds. A null result just goes round again, and the deadline
    // is tested at the top.
    FileDesc* c = listener->accept(int(left > 60000 ? 60000 : left));
    if (c == nullptr) continue;
    // Closes the connection on every way out of this round, including the continue below.
    std::unique_ptr<FileDesc> conn(c);
    string bad;
    CkptUpdateData* d =
        readAnswer(conn.get(), *settings.authenticator, listener->localPort(), stepId, int(left), &sawReport, bad);
    if (d == nullptr) {
      // Reports come one connection at a time; a stranger's connection changes nothing.
      if (bad.length() > 0) dprintfx(D_ALWAYS, "qv_ckpt: ignored %s\n", bad.c_str());
      continue;
    }
    int out = 0;
    // Copied apart from the rest because neither setResult nor fail touches the secondary codes.
    if (req->result != nullptr) {
      req->result->secondary_error[0] = d->secondaryError[0];
      req->result->secondary_error[1] = d->secondaryError[1];
    }
    // Success needs both an ENDED event and rc 0. A refusal that arrives with rc 0 still fails,
    // with code -1.
    if (d->event == CkptUpdateData::ENDED && d->rc == 0) {
      setResult(req, 0, d->message);
    } else {
      int code = d->rc != 0 ? d->rc : -1;
      string text = d->message.length() > 0 ? d->message : string("the checkpoint of ") + stepId + " failed";
      out = fail(req, -3, text, code);
    }
    d->rel_ref(__PRETTY_FUNCTION__);
    return out;
  }
}
