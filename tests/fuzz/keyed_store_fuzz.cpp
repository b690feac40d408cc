// A damaged queue file: the bytes after a valid header become the log of records, and the
// input's tail (after a 0xFF 0xFF pair, when there is one) its index. Before the files are
// written, every place that starts a record or an index gets its check sum put right, so
// that the damage reaches the reading of sound-looking records instead of stopping at the
// first check. The store must open read-only and writable (cutting a torn tail off), take a
// new record, and still hold it when opened again.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qvapi/files/KeyedStore.h"
#include "qvapi/files/RecordBytes.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

uint32_t getU32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

void setU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = char(v >> (24 - 8 * i));
}

void setU64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) s[at + i] = char(v >> (56 - 8 * i));
}

// Puts right the check sum of every record whose length fits what follows it.
void fixRecords(std::string& pag) {
  for (size_t at = KeyedStore::kHeaderSize; at + KeyedStore::kRecordHeaderSize <= pag.size(); at++) {
    if (getU32(pag, at) != KeyedStore::kRecordMagic) continue;
    const uint32_t len = getU32(pag, at + 4);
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

void writeFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) abort();
  ::close(fd);
}

char g_dir[64] = "/dev/shm/qv_fuzz_store.XXXXXX";

void removeScratch() {
  const std::string b = std::string(g_dir) + "/queue";
  for (const char* ext : {".pag", ".dir", ".dir.tmp", ".pag.tmp"}) ::unlink((b + ext).c_str());
  ::rmdir(g_dir);
}

const std::string& base() {
  static const std::string b = [] {
    if (mkdtemp(g_dir) == nullptr) abort();
    atexit(removeScratch);
    return std::string(g_dir) + "/queue";
  }();
  return b;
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
  const std::string b = base();
  writeFile(b + ".pag", pag);
  if (dir.empty()) {
    ::unlink((b + ".dir").c_str());
  } else {
    writeFile(b + ".dir", dir);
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
