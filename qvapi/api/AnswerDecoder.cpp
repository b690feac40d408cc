#include "qvapi/api/AnswerDecoder.h"

#include <algorithm>
#include <iterator>

#include "lib/string.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/QvType.h"
#include "qvapi/element/Skip.h"
#include "qvapi/element/Spec.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/stream/MemoryStream.h"

namespace answer_decode {

namespace {

// The walk follows the element grammar Skip reads (qvapi/element/Skip.cpp), writing every unit
// it reads: the copy is the input's bytes, padding included.

int elementAt(QvStream& in, QvStream& out, int depth, int* type);

// n XDR units as they are.
int units(QvStream& in, QvStream& out, int n) {
  for (int i = 0; i < n; i++) {
    unsigned u = 0;
    if (!in.route(u) || !out.route(u)) return 0;
  }
  return 1;
}

// A counted opaque body (a string or a datum): its length, then its bytes and padding.
int opaque(QvStream& in, QvStream& out, std::vector<char>& scratch) {
  unsigned len = 0;
  if (!in.route(len) || len > QvStream::kMaxOpaque || !out.route(len)) return 0;
  const unsigned padded = (len + 3u) & ~3u;
  if (padded == 0) return 1;
  scratch.resize(padded);
  return in.routeOpaque(scratch.data(), padded) && out.routeOpaque(scratch.data(), padded);
}

int body(QvStream& in, QvStream& out, int type, int depth);

int text(QvStream& in, QvStream& out, ::string* value) {
  unsigned len = 0;
  if (!in.route(len) || len > QvStream::kMaxOpaque || !out.route(len)) return 0;
  const unsigned padded = (len + 3u) & ~3u;
  std::vector<char> bytes(padded);
  if (padded > 0 && !(in.routeOpaque(bytes.data(), padded) && out.routeOpaque(bytes.data(), padded))) return 0;
  *value = ::string(bytes.data(), static_cast<int>(len));
  return 1;
}

int payloadAt(QvStream& in, QvStream& out, int spec, int depth) {
  int ignored = 0;
  switch (spec) {
    case QV_SPEC_NAMED_ATTRIBUTE: return elementAt(in, out, depth, &ignored) && elementAt(in, out, depth, &ignored);
    case QV_SPEC_LIST_ELEMENTS:
      // key, element, key, element, ... up to the end marker (a string key).
      for (;;) {
        int keyType = 0;
        if (!in.route(keyType) || !out.route(keyType)) return 0;
        if (keyType == QV_STRING) {
          ::string key;
          if (!text(in, out, &key)) return 0;
          if (key == QV_END_OF_CONTEXT_LIST) return 1;
        } else if (!body(in, out, keyType, depth + 1)) {
          return 0;
        }
        if (!elementAt(in, out, depth, &ignored)) return 0;
      }
    default: return elementAt(in, out, depth, &ignored);
  }
}

int body(QvStream& in, QvStream& out, int type, int depth) {
  if (depth > Skip::kMaxDepth) return 0;
  thread_local std::vector<char> scratch;
  switch (type) {
    case QV_INTEGER: return units(in, out, 1);
    case QV_INT64:
    case QV_FLOAT: return units(in, out, 2);
    case QV_STRING:
    case QV_DATUM: return opaque(in, out, scratch);
    case QV_ARRAY: {
      int itemType = 0, count = 0;
      if (!in.route(itemType) || !in.route(count) || count < 0) return 0;
      if (itemType == QV_ARRAY) return 0;  // arrays never nest
      if (!out.route(itemType) || !out.route(count)) return 0;
      for (int i = 0; i < count; i++)
        if (!body(in, out, itemType, depth + 1)) return 0;
      return 1;
    }
    case QV_CONTEXT: {
      int subType = 0;
      if (!in.route(subType) || !out.route(subType)) return 0;
      for (;;) {
        int spec = 0;
        if (!in.route(spec) || !out.route(spec)) return 0;
        if (spec == QV_SPEC_END) return 1;
        if (!payloadAt(in, out, spec, depth + 1)) return 0;
      }
    }
    default: return 0;  // not an element: the stream is out of step
  }
}

int elementAt(QvStream& in, QvStream& out, int depth, int* type) {
  if (!in.route(*type) || !out.route(*type)) return 0;
  return body(in, out, *type, depth + 1);
}

}  // namespace

int copyElement(QvStream& in, QvStream& out, int* type) { return elementAt(in, out, 0, type); }

}  // namespace answer_decode

// Whole elements in their stream's bytes, and what decoding them made. Filled by the reading
// thread, then decoded by one worker; the reading thread reads the results only after the
// worker said it was done, under the decoder's lock. The bytes go as soon as they are decoded,
// so an answer is not held twice over.
struct AnswerDecoder::Batch {
  std::unique_ptr<MemoryStream> bytes = std::make_unique<MemoryStream>();
  int count = 0;
  std::vector<ElementPtr> decoded;
  bool ok = false;
  const std::vector<int>* keep = nullptr;
};

AnswerDecoder::AnswerDecoder(int workers, const std::vector<int>* keep) : workers_(std::max(1, workers)), keep_(keep) {}

AnswerDecoder::~AnswerDecoder() { finish(); }

int AnswerDecoder::defaultWorkers() {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus - 1, 1, 6);
}

void AnswerDecoder::decode(Batch& b) {
  ReceiveFilterScope only(b.keep);
  b.bytes->decode();
  b.ok = true;
  b.decoded.reserve(static_cast<size_t>(b.count));
  for (int i = 0; i < b.count && b.ok; i++) {
    ElementPtr e = Element::route_decode(*b.bytes);
    if (e == nullptr) {
      b.ok = false;
      break;
    }
    b.decoded.push_back(std::move(e));
  }
  b.bytes.reset();
}

void AnswerDecoder::startWorkers() {
  threads_.reserve(static_cast<size_t>(workers_));
  for (int i = 0; i < workers_; i++) threads_.emplace_back([this] { work(); });
}

void AnswerDecoder::hand(std::unique_ptr<Batch> b) {
  if (threads_.empty()) startWorkers();
  {
    MutexLock l(mu_);
    waiting_.push_back(b.get());
    undecoded_++;
  }
  batches_.push_back(std::move(b));
  wake_.signal();
}

void AnswerDecoder::work() {
  MutexLock l(mu_);
  for (;;) {
    wake_.wait([this]() REQUIRES(mu_) { return stopping_ || next_ < waiting_.size(); });
    if (next_ >= waiting_.size()) return;  // stopping, and nothing left
    Batch* b = waiting_[next_++];
    l.unlock();
    decode(*b);
    l.lock();
    undecoded_--;
    done_.signalAll();
  }
}

void AnswerDecoder::finish() {
  {
    MutexLock l(mu_);
    done_.wait([this]() REQUIRES(mu_) { return undecoded_ == 0; });
    stopping_ = true;
  }
  wake_.signalAll();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

bool AnswerDecoder::read(QvStream& s, std::vector<ElementPtr>* elements, ElementPtr* ending) {
  ending->reset();
  elements->clear();
  // Every batch decodes as its bytes would from s.
  auto fresh = [&s, this] {
    auto b = std::make_unique<Batch>();
    b->bytes->setPeerVersion(s.peerVersion());
    b->bytes->setIdentity(s.identity());
    b->bytes->setPeerMachine(s.peerMachine());
    b->bytes->setRouteWord(s.routeWord());
    b->bytes->setControlWord(s.controlWord());
    b->keep = keep_;
    return b;
  };
  std::unique_ptr<Batch> current = fresh();
  for (;;) {
    int type = 0;
    if (!answer_decode::copyElement(s, *current->bytes, &type)) {
      finish();
      return false;
    }
    current->count++;
    // The integer ends the answer: its batch, the last, is decoded on this thread.
    if (type == QV_INTEGER) break;
    if (current->count >= kBatchElements || current->bytes->size() >= kBatchBytes) {
      hand(std::move(current));
      current = fresh();
    }
  }
  decode(*current);
  finish();
  bool ok = current->ok;
  for (const std::unique_ptr<Batch>& b : batches_) ok = ok && b->ok;
  if (!ok) return false;  // what was decoded goes with the batches
  for (std::unique_ptr<Batch>& b : batches_) {
    std::move(b->decoded.begin(), b->decoded.end(), std::back_inserter(*elements));
    b->decoded.clear();
  }
  *ending = std::move(current->decoded.back());
  current->decoded.pop_back();
  std::move(current->decoded.begin(), current->decoded.end(), std::back_inserter(*elements));
  return true;
}
