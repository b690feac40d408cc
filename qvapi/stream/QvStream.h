// QvStream: the routing interface every wire object uses. One object of the data model
// routes itself through a QvStream in both directions with the same code: when the stream
// encodes, route(x) writes x; when it decodes, route(x) reads into x; in the free direction
// it releases what an earlier decode allocated (a datum's bytes).
//
// The concrete streams are NetStream/NetRecordStream (XDR records over a socket),
// FileRecordStream (XDR records over a file or pipe) and MemoryStream (XDR over a growable
// memory buffer). Every route call returns non-zero on success and 0 on failure; after a
// failure the stream's position is unspecified and the caller abandons the record.
//
// Besides the XDR handle a stream carries the conversation's settings: the route word the
// sender set for the object being routed (which attributes travel), the control word read at
// the start of the transaction, the context-list settings (merge mode and the 5003/5004
// flag settings), the peer's protocol version, and the peer's identity and machine.
//
// Thread safety: owned by the one thread running the conversation; needs
// external locking if shared.
#ifndef QV_STREAM_QVSTREAM_H
#define QV_STREAM_QVSTREAM_H

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <type_traits>

#include "lib/string.h"

class Element;
class Identity;
class Machine;
class FileDesc;
struct datum;

class QvStream {
 public:
  // Directions (the XDR operation): 0 encode, 1 decode, 2 free.
  enum Direction { ENCODE = 0, DECODE = 1, FREE = 2 };

  // The protocol version every program of this build speaks.
  static constexpr int kProtocolVersion = 131;
  // Longest string or opaque a decode accepts; a longer length on the wire fails the route
  // instead of allocating whatever a peer claims.
  static constexpr unsigned kMaxOpaque = 64u << 20;

  virtual ~QvStream();

  QvStream(const QvStream&) = delete;
  QvStream& operator=(const QvStream&) = delete;

  // ---- the XDR handle and direction ----
  XDR* xdrs() { return &xdr_; }
  int direction() const { return static_cast<int>(xdr_.x_op); }
  bool encoding() const { return xdr_.x_op == XDR_ENCODE; }
  bool decoding() const { return xdr_.x_op == XDR_DECODE; }
  // Switches the direction (0, 1 or 2); a record stream keeps its input and output buffers.
  virtual void setDirection(int dir);
  void encode() { setDirection(ENCODE); }
  void decode() { setDirection(DECODE); }

  // ---- raw values (non-zero = success) ----
  int route(int& v);
  int route(unsigned& v);
  int route(int64_t& v);
  int route(uint64_t& v);
  int route(double& v);
  // XDR string: length, bytes, padding to 4. Decoding replaces s.
  int route(string& s);
  // One XDR opaque (length, bytes, padding). Decoding replaces the datum's bytes and stamps
  // it with this stream's peer version, identity and machine; the free direction releases the
  // bytes.
  int route(datum& d);
  // Raw bytes, exactly len of them plus padding to 4 (no length word).
  int routeOpaque(char* buf, unsigned len);

  // A data-model element. Encode writes *e (null fails); decode with e null allocates by the
  // type read, with e set decodes into it when the types agree. The element layer installs
  // the routine (setElementRouter); until then this fails.
  int route(Element*& e);
  int route(Element* const& e);
  typedef int (*ElementRouter)(QvStream& s, Element*& e);
  static void setElementRouter(ElementRouter r);

  // Pointers to subclasses of Element (Context*, Step*, ...): routed as elements; a decoded
  // element of another class fails the route and is released by the element router's owner.
  template <class E>
  requires(!std::is_same_v<E, Element> && std::is_base_of_v<Element, E>) int route(E*& e) {
    Element* base = e;
    if (!route(base)) return 0;
    if (decoding()) {
      E* got = dynamic_cast<E*>(base);
      if (got == nullptr && base != nullptr) return 0;
      e = got;
    }
    return 1;
  }

  // Anything that routes itself, such as Vector<T> (count, increment, items) or a container
  // with route(QvStream&): the object's own route decides the form.
  template <class R>
  requires requires(R& r, QvStream& s) { {r.route(s)}; }
  int route(R& routable) { return routable.route(*this) ? 1 : 0; }

  // ---- records ----
  // Ends the record being written; flush != 0 sends it now. On a decoding stream it skips
  // the rest of the record being read, so either side may call it to finish a record.
  virtual int endofrecord(int flush);
  // Skips the unread rest of the record being read, so the next route reads the next record.
  // A no-op when nothing of the current record has been read.
  virtual int skiprecord();

  // ---- route word and control word ----
  // The route word a sender sets for one whole-object routing (which attributes travel);
  // 0 = the ordinary (dispatch) form.
  unsigned routeWord() const { return routeWord_; }
  void setRouteWord(unsigned w) { routeWord_ = w; }
  // The control word read at the start of the transaction now running (mode nibbles and
  // transaction number).
  unsigned controlWord() const { return controlWord_; }
  void setControlWord(unsigned w) { controlWord_ = w; }
  // Set by the command driver when a transaction was refused before its handler read its
  // request: the request's records are still unread, so the listener must not look for the
  // next control word on this connection.
  bool requestUnread() const { return requestUnread_; }
  void setRequestUnread(bool v) { requestUnread_ = v; }

  // ---- context-list settings ----
  // Merge mode: 1 = received list elements merge into existing ones by key; 0 = the receiver
  // clears its list first.
  int mergeMode() const { return mergeMode_; }
  void setMergeMode(int m) { mergeMode_ = m; }
  // Settings for the 5003 (owner) and 5004 flags a list sends: 2 = the list's own flag,
  // otherwise 1 when non-zero and 0 when zero.
  int ownerFlagSetting() const { return setting5003_; }
  void setOwnerFlagSetting(int v) { setting5003_ = v; }
  int secondFlagSetting() const { return setting5004_; }
  void setSecondFlagSetting(int v) { setting5004_ = v; }

  // ---- the peer ----
  // The peer's protocol version (from its auth record; kProtocolVersion until one arrives).
  int peerVersion() const { return peerVersion_; }
  void setPeerVersion(int v) { peerVersion_ = v; }
  // Who is at the other end, as authenticated (null before authentication). Shared with
  // every datum decoded from this stream.
  const std::shared_ptr<const Identity>& identity() const { return identity_; }
  void setIdentity(std::shared_ptr<const Identity> id) { identity_ = std::move(id); }
  // The peer's machine record (not owned; null when unknown).
  Machine* peerMachine() const { return peerMachine_; }
  void setPeerMachine(Machine* m) { peerMachine_ = m; }

  // ---- the socket below (defaults for a stream without one: -1) ----
  virtual int post_ready() { return 0; }
  virtual int get_fd() { return -1; }
  virtual int read(void* /*buf*/, int /*len*/) { return -1; }
  virtual int recvfrom(void* /*buf*/, int /*len*/) { return -1; }
  virtual int write(const void* /*buf*/, int /*len*/) { return -1; }
  virtual int send(const void* /*buf*/, int /*len*/) { return -1; }
  virtual int sendto(const void* /*buf*/, int /*len*/) { return -1; }

 protected:
  explicit QvStream(int dir);

  // Called when an encode ran out of room; a stream that can grow its buffer does so and
  // returns true, and the value is written again from where it started.
  virtual bool grow() { return false; }
  // Whether the encode of the value being routed may be retried after grow(); only memory
  // streams can reposition.
  bool growable_ = false;
  // Set by every decode since the last skiprecord: whether the current record was entered.
  bool consumed_ = false;
  // A record stream ends a record lazily: endofrecord(0) only sets this, and the record is
  // closed when the next value is written (finishPendingRecord) or at a flush, so a flush
  // never adds an empty record.
  bool pendingEnd_ = false;
  // Set by every encode: something was written since the last end of record.
  bool wrote_ = false;
  virtual bool finishPendingRecord() { return true; }

  XDR xdr_{};

 private:
  template <class F>
  int primitive(F&& op);

  unsigned routeWord_ = 0;
  unsigned controlWord_ = 0;
  bool requestUnread_ = false;
  int mergeMode_ = 0;
  int setting5003_ = 0;
  int setting5004_ = 0;
  int peerVersion_ = kProtocolVersion;
  std::shared_ptr<const Identity> identity_;
  Machine* peerMachine_ = nullptr;
};

// Sets a stream's route word for one whole-object routing and puts it back to 0 at the end of
// the scope, so a failed routing never leaves a route word behind. Owned by one thread.
class RouteWordScope {
 public:
  RouteWordScope(QvStream& s, unsigned word) : s_(s) { s_.setRouteWord(word); }
  ~RouteWordScope() { s_.setRouteWord(0); }
  RouteWordScope(const RouteWordScope&) = delete;
  RouteWordScope& operator=(const RouteWordScope&) = delete;

 private:
  QvStream& s_;
};

#endif
