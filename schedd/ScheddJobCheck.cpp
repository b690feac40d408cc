/*
 * Answers whether an id and a submission time together still name a queued job. do_command reads
 * the request, calls jobCheckCommand only when both fields arrived, and attempts an
 * acknowledgement on every path.
 */
#include "schedd/ScheddJobCheck.h"

#include "qvapi/base/timetext.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"

int QmDaemon::jobCheckCommand(string& jobId, long submitted) {
  ScheddJob* j = findJob(jobId);
  if (j == nullptr) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
    return -1;
  }
  int answer = -1;
  if (j->job == nullptr) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", jobId.c_str());
  } else {
    const int64_t own = j->job->queueDate;
    // The id alone is not enough: with a queueDate of 1800000000, a request for 1800000001 gets
    // -1. A time of 0 is refused even when the job's own date is 0.
    if (submitted != 0 && own == submitted) {
      dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
               dateTimeText(own).c_str());
      answer = 0;
    } else {
      dprintfx(D_FULLDEBUG, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
               dateTimeText(own).c_str());
    }
  }
  // Pairs with the reference that came with findJob's result, so it waits until the last use of
  // j->job.
  j->rel_ref(__PRETTY_FUNCTION__);
  return answer;
}

void JobCheckInboundTransaction::do_command() {
  stream_->decode();
  string jobId;
  int submitted = 0;
  // Stays -1 when either field cannot be read.
  int answer = -1;
  if (!stream_->route(jobId)) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job id from API.\n");
  } else if (!stream_->route(submitted)) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job submission time from API.\n");
  } else {
    stream_->skiprecord();
    dprintfx(D_FULLDEBUG, "JobCheckCmd: Received job id %s submission time %s from API.\n", jobId.c_str(),
             dateTimeText(submitted).c_str());
    answer = QmDaemon::theQmDaemon->jobCheckCommand(jobId, submitted);
  }
  status_ = send_ack(*stream_, answer);
}
