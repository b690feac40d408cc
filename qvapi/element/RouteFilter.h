// What the running conversation adds to a routing: the transaction's filter on attributes
// and contained elements, and the peer's protocol version. Both live in layers above this
// one (transactions, machines), so they reach the routing through hooks those layers
// install at start-up.
//
// Thread safety: the hooks are set once before threads start; the calls are thread-safe
// when the installed functions are.
#ifndef QV_ELEMENT_ROUTEFILTER_H
#define QV_ELEMENT_ROUTEFILTER_H

class Element;
class Machine;
class QvStream;

// Implemented by the transaction classes. Thread safety: as the implementing transaction.
class RouteFilter {
 public:
  virtual ~RouteFilter() = default;
  // Whether attribute spec goes out (a query's data filter); applied at every level.
  virtual bool allowsSpecification(int /*spec*/) const { return true; }
  // Non-zero when a contained element (a step, a machine) goes out.
  virtual int enableRoute(Element* /*e*/) const { return 1; }
};

namespace route_hooks {

// Returns the running transaction's filter, or null for none.
using FilterFn = RouteFilter* (*)();
void setFilterHook(FilterFn fn);
// The current filter, or null (no hook, or no transaction running).
RouteFilter* currentFilter();

// Returns the last protocol version a machine reported.
using PeerVersionFn = int (*)(Machine* m);
void setPeerVersionHook(PeerVersionFn fn);

// The protocol version of the peer this routing talks to: the running thread's peer machine
// when it has one and a hook is installed, else the stream's (the version of its auth
// record, or of the stream a datum came from).
int peerVersion(QvStream& s);

}  // namespace route_hooks

#endif
