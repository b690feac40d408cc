// The public query interface for programs: handles instead of classes, ints for results.
//
//   QV_ELEMENT q = qv_query(QV_QUERY_JOBS);
//   qv_set_request(q, QUERY_ALL, NULL, 0);
//   int count, err;
//   for (QV_ELEMENT job = qv_get_objs(q, QUERY_CM, NULL, &count, &err); job; job = qv_next_obj(q)) {
//     char* name;
//     if (qv_get_data(job, QvDataSpec::JobGetName, &name) == 0) { ...; free(name); }
//   }
//   qv_free_objs(q);
//   qv_deallocate(q);
//
// A query handle is a live query of qv_query; an object handle is an object of a live answer
// (or one qv_get_data gave). A call given a handle that is not live — freed, foreign, or of
// the other kind — answers -1 (or null) and touches nothing.
//
// Thread safety: each query handle is owned by one thread; the handle checks are
// thread-safe.
#ifndef QV_API_QVAPI_H
#define QV_API_QVAPI_H

#include "qvapi/api/CkptCall.h"
#include "qvapi/api/ClusterAuth.h"
#include "qvapi/api/DataSpec.h"
#include "qvapi/api/Query.h"

class QvError;

typedef void* QV_ELEMENT;

// The interface version the calls that take one expect.
constexpr int QV_API_VERSION = 332;

// Query kinds of qv_query.
enum QvQueryKind {
  QV_QUERY_JOBS = 0,
  QV_QUERY_MACHINES = 1,
  QV_QUERY_CLUSTER = 3,
  QV_QUERY_CLASSES = 6,
  QV_QUERY_RESERVATIONS = 7,
  QV_QUERY_MCLUSTER = 8,
  QV_QUERY_FAIRSHARE = 10,
};

// A new query of the kind, or null for a kind this build does not serve.
QV_ELEMENT qv_query(int kind);
// Adds a selection (QueryFlag bits) with its null-terminated name list (or null) and the
// kind's data filter: 0 everything; jobs 2 = the fields of the standard job listing;
// machines 1 = without adapters and resources. 0, or -1 for a refused selection.
int qv_set_request(QV_ELEMENT query, int request, char** list, int filter);
// Asks the daemon (QueryDaemon) on host (null: the configured one). The first object or
// null; *count objects; *err 0, -6 nothing to report, or another QueryResult.
QV_ELEMENT qv_get_objs(QV_ELEMENT query, int daemon, const char* host, int* count, int* err);
// The next object of the answer, null after the last (or for a query that is not live).
QV_ELEMENT qv_next_obj(QV_ELEMENT query);
// Reads one datum (a QvDataSpec id) of an object into *out (see DataSpec.h for the forms).
// 0, or -1 for an object that is not live, a null out, or an id the object does not have.
int qv_get_data(QV_ELEMENT obj, int spec, void* out);
// Frees the answer of a query (the query stays). 0, or -1 for a query that is not live.
int qv_free_objs(QV_ELEMENT query);
// Frees a query and its answer. 0, or -1 for a query that is not live.
int qv_deallocate(QV_ELEMENT query);
// Non-zero when the central manager counted the caller as an administrator in the last
// answer of the query.
int xq_get_administrator(QV_ELEMENT query);

// Ends the error chain *err: with print 1 its texts go, outermost first, to the default
// printer as the caller's own lines (no log time stamp, each ended by a line end, empty texts
// left out); with 0 they are dropped. Deletes the chain and clears *err. Returns the number
// of texts printed.
int qv_error(QvError** err, int print);
// Frees a null-terminated list of malloc'ed texts and the list itself (null: nothing).
void free_strings(char** list);

#endif
