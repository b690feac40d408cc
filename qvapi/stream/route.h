// route_field: routes one raw value of a fixed-layout record (fast paths, records routed as
// one specification) and traces it: under D_XDR "Routed <name> (<number>) in <where>" on
// success, the catalogued "Failed to route" message on failure.
//
// The specification's name comes from the namer the element layer installs
// (setSpecificationNamer); without one the number alone is shown.
//
// Thread safety: thread-safe; the namer is installed once at start-up.
#ifndef QV_STREAM_ROUTE_H
#define QV_STREAM_ROUTE_H

#include "qvapi/stream/QvStream.h"

typedef const char* (*SpecificationNamer)(long spec);
void setSpecificationNamer(SpecificationNamer namer);
// The name of spec as traces show it.
string routeSpecificationName(long spec);
// Writes the trace of one route_field (ok = the route's result).
void traceRouteField(int ok, long spec, const char* where);

// Routes value through s and traces the result. Non-zero on success.
template <class T>
int route_field(QvStream& s, T& value, long spec, const char* where) {
  int ok = s.route(value) ? 1 : 0;
  traceRouteField(ok, spec, where);
  return ok;
}

#endif
