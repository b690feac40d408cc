// Test helper: the central manager's collector (or the accounting tool) as it fetches the
// schedd's history with GetHistory (49) and switches accounting with ControlAccounting (113)
// and ControlReservationAccounting (145). It sits behind CollectorPeer so that the real merge
// tool can stand in for it later.
//
// Test-only. Thread safety: one conversation at a time per object.
#ifndef QV_SCHEDD_TESTING_SCHEDDCOLLECTORFAKE_H
#define QV_SCHEDD_TESTING_SCHEDDCOLLECTORFAKE_H

#include <functional>
#include <string>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/thread/Thread.h"
#include "schedd/testing/ScheddFakePeers.h"

namespace schedd_test {

// One GetHistory request and how the collector behaves in it.
struct HistoryRequest {
  // The protocol version announced (0: the library's). Collectors above version 89 send the
  // selector; older ones send the transaction alone.
  int version = 0;
  int selector = 0;  // 0 the job history, 1 the reservation history
  // What follows the file: an acknowledgement of this value, or kClose (the connection is
  // closed instead) or kNoAck (the collector goes away without answering: old versions).
  int ack = 1;
  static constexpr int kClose = -1;
  static constexpr int kNoAck = -2;
  // Called once the file's bytes are in and before the acknowledgement: the collector is
  // silent while it runs.
  std::function<void()> whileSilent;
};

struct HistoryAnswer {
  int size = -99;         // the size answered (-99: none came)
  std::string bytes;      // the file's bytes, when the size was positive
  bool complete = false;  // the bytes came whole
};

class CollectorPeer {
 public:
  virtual ~CollectorPeer() = default;
  virtual HistoryAnswer getHistory(const HistoryRequest& request) = 0;
  // 113 (job accounting) or 145 (reservation accounting) carrying value, which the call
  // deletes; null sends an empty record. The answer, -99 when none came.
  virtual int controlAccounting(int number, Element* value) = 0;
};

class FakeCollector : public CollectorPeer {
 public:
  explicit FakeCollector(int port) : port_(port) {}

  HistoryAnswer getHistory(const HistoryRequest& rq) override {
    HistoryAnswer a;
    auto body = [&](QvStream& s) {
      s.encode();
      if (rq.version == 0 || rq.version > 89) {
        int sel = rq.selector;
        if (!s.route(sel)) return 0;
      }
      if (!s.endofrecord(1)) return 0;
      if (!recv_ack(s, a.size)) return 0;
      if (a.size <= 0) return 1;
      const std::string got = dir_ / "got";
      if (NetFile::receive(s, got.c_str(), 0600) < 0) return 0;
      a.bytes = fileText(got);
      a.complete = static_cast<int>(a.bytes.size()) == a.size;
      if (rq.whileSilent) {
        // The test's own conversations meanwhile need thread control, which this one holds.
        ThreadControlReleaser free;
        rq.whileSilent();
      }
      if (rq.ack == HistoryRequest::kClose || rq.ack == HistoryRequest::kNoAck) return 0;
      return send_ack(s, rq.ack) > 0 ? 1 : 0;
    };
    if (rq.version != 0)
      converseAsVersion(port_, 49, rq.version, body);
    else
      converse(port_, 49, body);
    return a;
  }

  int controlAccounting(int number, Element* value) override {
    int answer = -99;
    converse(port_, number, [&](QvStream& s) {
      s.encode();
      int ok = value == nullptr || s.route(value);
      ok = ok && s.endofrecord(1);
      return ok && recv_ack(s, answer) ? 1 : 0;
    });
    delete value;
    return answer;
  }
  int controlAccounting(int value) { return controlAccounting(113, new IntegerElement(value)); }

 private:
  int port_;
  ScratchDir dir_;
};

}  // namespace schedd_test

#endif
