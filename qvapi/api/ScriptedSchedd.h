// A scripted schedd's side of a submission, for the submission tests' ScriptedDaemon
// handlers: the job number it hands out, the job it receives, and its answer to a job query.
//
// Test-only (included by *_test.cpp files). Thread safety: called on the daemon's thread
// with the connection's stream; holds no state.
#ifndef QV_API_SCRIPTEDSCHEDD_H
#define QV_API_SCRIPTEDSCHEDD_H

#include <string>

#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/Job.h"
#include "qvapi/stream/NetRecordStream.h"

// Answers a request for a job number with the schedd's host and number. False when the
// answer could not be sent.
inline bool answerJobNumber(NetRecordStream& s, const std::string& scheddHost, int number) {
  s.encode();
  string host = scheddHost.c_str();
  return s.route(host) && s.route(number) && s.endofrecord(1);
}

// Reads the job a submission sends: the job with one reference ("test") for the caller, or
// null when the record is not a job.
inline Job* receiveJob(NetRecordStream& s) {
  s.decode();
  ElementPtr e = Element::route_decode(s);
  Job* job = element_cast<Job>(e).release();
  if (job == nullptr) return nullptr;
  job->get_ref("test");
  return job;
}

// Reads and drops a job query, then answers it with one job of the schedd's host and number
// (withJob) or none, and the end of the listing. False when the query could not be read or the answer not sent (the caller then closes the
// connection).
inline bool answerJobQuery(NetRecordStream& s, bool withJob, const std::string& scheddHost, int number) {
  s.decode();
  if (Element::route_decode(s) == nullptr) return false;
  s.skiprecord();
  s.encode();
  if (withJob) {
    Job* job = new Job;
    job->get_ref("test");
    job->setScheddHost(scheddHost.c_str());
    job->setNumber(number);
    Element* e = job;
    bool ok = s.route(e) != 0;
    job->rel_ref("test");
    if (!ok) return false;
  }
  Element* end = Element::allocate_int(0);
  bool ok = s.route(end) && s.endofrecord(1);
  end->deallocate();
  return ok;
}

#endif
