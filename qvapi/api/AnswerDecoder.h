// AnswerDecoder: reads the elements of a query's answer off its stream and decodes them on
// worker threads, so that a listing of a whole queue does not decode a hundred thousand
// records one after the other on the command's thread.
//
// The reading thread walks each element's bytes (type codes, pairs, lists, as Skip does) and
// writes them unchanged into a memory buffer; batches of whole elements go to the workers,
// which decode them as Element::route_decode would from the stream itself: the same bytes, the
// stream's peer version, identity, peer machine and route words, and the receive filter given
// (ReceiveFilterScope, which is per thread). Reading and decoding overlap, and the elements come back in the order
// of the stream.
//
//   AnswerDecoder d(AnswerDecoder::defaultWorkers(), nullptr);
//   std::vector<ElementPtr> elements;
//   ElementPtr ending;
//   if (!d.read(stream, &elements, &ending)) ...  // cut short or malformed
//
// A small answer (one batch) is decoded on the calling thread and starts no thread.
//
// Thread safety: one reading thread per decoder; read() may be called once.
#ifndef QV_API_ANSWERDECODER_H
#define QV_API_ANSWERDECODER_H

#include <memory>
#include <thread>
#include <vector>

#include "qvapi/base/Mutex.h"
#include "qvapi/element/Element.h"

class MemoryStream;
class QvStream;

namespace answer_decode {

// Reads one element (type code and body) from in and writes the same bytes to out. 1 ok, 0 the
// input failed or is not a well-formed element (nesting deeper than Skip::kMaxDepth included).
// Sets *type to the element's type code.
int copyElement(QvStream& in, QvStream& out, int* type);

}  // namespace answer_decode

class AnswerDecoder {
 public:
  // workers: the most decoding threads to start (at least 1). keep: the receive filter the
  // workers decode under (ReceiveFilterScope; null keeps everything); it must outlive read().
  AnswerDecoder(int workers, const std::vector<int>* keep);
  ~AnswerDecoder();
  AnswerDecoder(const AnswerDecoder&) = delete;
  AnswerDecoder& operator=(const AnswerDecoder&) = delete;

  // One less than the machine's processors, at most 6 and at least 1.
  static int defaultWorkers();

  // Reads s (decoding) up to and including the first integer element. True when every element
  // was read and decoded: *elements holds those before the integer in stream order and *ending
  // the integer, all the caller's (each handle frees its element; release() one to keep it).
  // False when the stream failed, an element was malformed or did not decode: nothing is
  // handed back then (what was decoded is freed) and the rest of the record is left unread.
  bool read(QvStream& s, std::vector<ElementPtr>* elements, ElementPtr* ending);

  // Elements gathered into one batch before it goes to a worker, and the bytes that close a
  // batch early: a batch's buffer stays below the allocator's threshold for mapping its own
  // pages, so batches reuse freed memory instead of mapping and unmapping it each time.
  static constexpr int kBatchElements = 64;
  static constexpr int kBatchBytes = 64 * 1024;

 private:
  struct Batch;

  void startWorkers() EXCLUDES(mu_);
  void hand(std::unique_ptr<Batch> b) EXCLUDES(mu_);
  void work() EXCLUDES(mu_);
  // Waits for every batch handed out and stops the workers.
  void finish() EXCLUDES(mu_);
  // Decodes the batch's elements into it (on any thread).
  static void decode(Batch& b);

  const int workers_;
  const std::vector<int>* const keep_;  // the receive filter the workers decode under

  Mutex mu_;
  CondVar wake_{&mu_};  // a batch waits, or the workers are to stop
  CondVar done_{&mu_};  // a batch was decoded
  std::vector<Batch*> waiting_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;  // the first batch of waiting_ not taken yet
  int undecoded_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;

  // The reading thread's: every batch in stream order, and the workers.
  std::vector<std::unique_ptr<Batch>> batches_;
  std::vector<std::thread> threads_;
};

#endif
