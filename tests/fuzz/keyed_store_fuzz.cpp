// A damaged queue file: the bytes after a valid header become the log of records, and the
// input's tail (after a 0xFF 0xFF pair, when there is one) its index. Before the files are
// written, every place that starts a record or an index gets its check sum put right, so
// that the damage reaches the reading of sound-looking records instead of stopping at the
// first check. The store must open read-only and writable (cutting a torn tail off), take a
// new record, and still hold it when opened again.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qvapi/files/KeyedStore.h"
#include "qvapi/files/RecordBytes.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

using RecordBytes::getU32;

// Writes v big-endian over the bytes at s[at..].
void setU32(std::string& s, size_t at, uint32_t v) {
  std::string b;
  RecordBytes::putU32(b, v);
  s.replace(at, b.size(), b);
}

void setU64(std::string& s, size_t at, uint64_t v) {
  std::string b;
  RecordBytes::putU64(b, v);
  s.replace(at, b.size(), b);
}

// Puts right the check sum of every record whose length fits what follows it.
void fixRecords(std::string& pag) {
  for (size_t at = KeyedStore::kHeaderSize; at + KeyedStore::kRecordHeaderSize <= pag.size(); at++) {
    if (getU32(pag.data() + at) != KeyedStore::kRecordMagic) continue;
    const uint32_t len = getU32(pag.data() + at + 4);
    if (len > pag.size() - at - KeyedStore::kRecordHeaderSize) continue;
    setU32(pag, at + 8, RecordBytes::crc(pag.data() + at + KeyedStore::kRecordHeaderSize, len));
  }
}

std::string pagHeader(uint64_t generation) {
  std::string h("QVKSPAG1", 8);
  h.append(24, '\0');
  setU32(h, 8, 1);
  setU64(h, 16, generation);
  return h;
}

// An index of the same generation with a sound check sum, whatever the entries hold.
std::string fixIndex(std::string dir, uint64_t generation) {
  if (dir.size() < 36) return dir;
  std::memcpy(&dir[0], "QVKSDIR1", 8);
  setU32(dir, 8, 1);
  setU64(dir, 12, generation);
  setU32(dir, dir.size() - 4, RecordBytes::crc(dir.data(), dir.size() - 4));
  return dir;
}

}  // namespace

QV_FUZZ_TARGET {
  fuzz::setUp();
  const uint64_t generation = 0x0123456789abcdefull;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string dir;
  const size_t cut = input.find("\xff\xff");
  if (cut != std::string::npos) {
    dir = fixIndex(input.substr(cut + 2), generation);
    input.resize(cut);
  }
  std::string pag = pagHeader(generation) + input;
  fixRecords(pag);
  static const std::string b = fuzz::scratchDir() + "/queue";
  fuzz::writeFile(b + ".pag", pag);
  if (dir.empty()) {
    ::unlink((b + ".dir").c_str());
  } else {
    fuzz::writeFile(b + ".dir", dir);
  }
  string err;
  {
    auto ro = KeyedStore::openReadOnly(string(b.c_str()), &err);
    if (ro != nullptr) {
      // What a damaged record answers is the store's to say (get may fail); only reading it
      // all must do no harm.
      ro->scan("", [](const std::string&, const std::string&) {});
      for (const std::string& k : ro->keys("")) {
        std::string v;
        (void)ro->get(k, &v);
      }
    }
  }
  {
    auto rw = KeyedStore::open(string(b.c_str()), &err);
    if (rw == nullptr) return 0;
    const int64_t end = rw->put("fuzz-key", "fuzz-value");
    if (end < 0 || rw->sync(end) != 0) {  // a repaired store takes a record
      fprintf(stderr, "the record was refused: %s\n", strerror(rw->lastErrno()));
      __builtin_trap();
    }
  }
  auto again = KeyedStore::openReadOnly(string(b.c_str()), &err);
  std::string v;
  if (again == nullptr || !again->get("fuzz-key", &v) || v != "fuzz-value") {
    fprintf(stderr, "the record is not there again: %s\n", again == nullptr ? err.c_str() : "missing");
    __builtin_trap();
  }
  return 0;
}
