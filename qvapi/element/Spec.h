// The specification table (specs.def) and the rules that decide which attributes a routing
// sends: the route class a route word selects, and the row flags.
//
// Thread safety: immutable after static initialisation; every call is thread-safe.
#ifndef QV_ELEMENT_SPEC_H
#define QV_ELEMENT_SPEC_H

#include <vector>

#include "qvapi/element/QvType.h"

// Who may receive an attribute. A row with no flag goes everywhere but to queries.
enum SpecFlags : unsigned {
  SPEC_PUBLIC = 0x1,      // sent to queries (when the query's filter allows it)
  SPEC_SECRET = 0x2,      // never in history files or query answers
  SPEC_STORE_ONLY = 0x4,  // only in the job-queue store
  SPEC_CONTROL = 0x8,     // list control numbers: never written by a generic encode
};

enum QV_Specification : int {
  QV_SPEC_END = 0,  // ends the pairs of a context
#define QV_SPEC(symbol, number, name, owner, flags) symbol = number,
#include "qvapi/element/specs.def"
#undef QV_SPEC
};

// The string element that ends the elements of a context list (after spec 5001).
inline constexpr const char* QV_END_OF_CONTEXT_LIST = ".end of context list.";

struct SpecRow {
  int number;
  const char* name;
  int owner;  // QV_Type code of the class that writes it
  unsigned flags;
};

// What a route word asks a whole-object routing to send.
enum class RouteClass {
  DISPATCH,       // everything except store-only attributes
  STORE,          // everything (job-queue files)
  HISTORY,        // everything except store-only and secret attributes
  QUERY,          // public attributes the query's filter allows
  MACHINE_DELTA,  // a machine's changed attributes only (the machine class decides)
  ADAPTERS,       // a machine's adapter list only (the machine class decides)
};

namespace Spec {

// The row of a number, or null for a number not in the table.
const SpecRow* find(int number);

// Every row of an owner class, in number order (an empty vector for none).
const std::vector<const SpecRow*>& rowsOf(int owner);

// The QV_Type of the class whose range holds number, or -1.
int rangeOwner(int number);

// The route class of a route word (see the table in Spec.cpp).
RouteClass routeClassOf(int routeWord);

// Whether a row with these flags goes out under the route class. Query filtering by the
// transaction comes on top of this.
bool flagsAllow(unsigned flags, RouteClass rc);

}  // namespace Spec

// The name of a specification for traces and messages; "UNKNOWN" for a number not in the
// table. Never null.
const char* specification_name(int spec);

#endif
