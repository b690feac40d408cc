// A scripted schedd's answer to a job query, for the submission tests' ScriptedDaemon
// handlers: the query is read and dropped, then the answer holds one job of the schedd host
// and number given (withJob) or none, and the end of the listing.
//
// Test-only (included by *_test.cpp files). Thread safety: called on the daemon's thread
// with the connection's stream; holds no state.
#ifndef QV_API_SCRIPTEDJOBQUERY_H
#define QV_API_SCRIPTEDJOBQUERY_H

#include <string>

#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/Job.h"
#include "qvapi/stream/NetRecordStream.h"

// False when the query could not be read or the answer not sent (the caller then closes the
// connection).
inline bool answerJobQuery(NetRecordStream& s, bool withJob, const std::string& scheddHost, int number) {
  s.decode();
  Element* request = nullptr;
  if (!Element::route_decode(s, request)) return false;
  discardElement(request);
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
