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
  SPEC_PUBLIC = 0x1,       // sent to queries (when the query's filter allows it)
  SPEC_SECRET = 0x2,       // never in history files or query answers
  SPEC_STORE_ONLY = 0x4,   // only in the job-queue store
  SPEC_CONTROL = 0x8,      // list control numbers: never written by a generic encode
  SPEC_QUERY_ONLY = 0x10,  // only in query answers: never stored, in history, submitted or dispatched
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
  QUERY,          // public attributes the query's filter allows (the only class for query-only ones)
  MACHINE_DELTA,  // a machine's changed attributes only (the machine class decides)
  ADAPTERS,       // a machine's adapter list only (the machine class decides)
};

namespace Spec {

// The row of a number, or null for a number neither in the table nor registered.
const SpecRow* find(int number);

// Every row of an owner class, in number order (an empty vector for none).
const std::vector<const SpecRow*>& rowsOf(int owner);

// The QV_Type of the class whose range holds number; for a number outside every range, the
// owner of its registered row; else -1.
int rangeOwner(int number);

// The route class of a route word (see the table in Spec.cpp).
RouteClass routeClassOf(int routeWord);

// Whether a row with these flags goes out under the route class. Query filtering by the
// transaction comes on top of this.
bool flagsAllow(unsigned flags, RouteClass rc);

// Adds the rows of a table kept by a higher layer (the data model, the machine record), so
// that find(), rangeOwner() and specification_name() know them too. rows must stay valid
// for the life of the process (a static table). A number this table or an earlier
// registration already has keeps its first row. Meant for start-up (static registration);
// safe against concurrent lookups. Returns the number of rows added, -1 for null rows with
// n > 0 or a negative n.
int registerSpecRows(const SpecRow* rows, int n);
// The same for a table built at run time: each pointer must stay valid for the process.
int registerSpecRows(const std::vector<const SpecRow*>& rows);

}  // namespace Spec

// The name of a specification for traces and messages; "UNKNOWN" for a number not in the
// table. Never null.
const char* specification_name(int spec);

#endif
