#include "qvapi/files/KeyedStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "qvapi/base/FullIo.h"
#include "qvapi/files/RecordBytes.h"
#include "qvapi/base/Clock.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Thread.h"

namespace {

using namespace RecordBytes;

const char kPagMagic[8] = {'Q', 'V', 'K', 'S', 'P', 'A', 'G', '1'};
const char kDirMagic[8] = {'Q', 'V', 'K', 'S', 'D', 'I', 'R', '1'};
constexpr uint32_t kFormat = 1;
// A record longer than this is taken for damage rather than data.
constexpr uint32_t kMaxPayload = 1u << 30;

bool readFile(const string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && preadFull(fd, 0, size_t(st.st_size), out, path.c_str());
  ::close(fd);
  return ok;
}

uint64_t newGeneration() {
  std::random_device rd;
  return (uint64_t(rd()) << 32) ^ rd();
}

std::string fileHeader(uint64_t generation) {
  std::string h(kPagMagic, 8);
  putU32(h, kFormat);
  putU32(h, 0);
  putU64(h, generation);
  putU64(h, uint64_t(qv_time()));
  return h;
}

std::string encodeRecord(KeyedStore::Kind kind, const std::string& key, const std::string& value) {
  std::string payload;
  payload.reserve(8 + key.size() + value.size());
  payload.push_back(char(kind));
  payload.append(3, '\0');
  putU32(payload, uint32_t(key.size()));
  payload += key;
  payload += value;
  std::string rec;
  rec.reserve(KeyedStore::kRecordHeaderSize + payload.size());
  putU32(rec, KeyedStore::kRecordMagic);
  putU32(rec, uint32_t(payload.size()));
  putU32(rec, crc(payload.data(), payload.size()));
  rec += payload;
  return rec;
}

// Checks the record at p (n bytes available). On success returns its whole length and fills
// kind/key/value (value only when asked).
uint32_t decodeRecord(const char* p, uint64_t n, KeyedStore::Kind* kind, std::string* key, std::string* value) {
  if (n < uint64_t(KeyedStore::kRecordHeaderSize)) return 0;
  if (getU32(p) != KeyedStore::kRecordMagic) return 0;
  uint32_t len = getU32(p + 4);
  if (len < 8 || len > kMaxPayload || uint64_t(len) + KeyedStore::kRecordHeaderSize > n) return 0;
  const char* payload = p + KeyedStore::kRecordHeaderSize;
  if (crc(payload, len) != getU32(p + 8)) return 0;
  uint8_t k = uint8_t(payload[0]);
  if (k != KeyedStore::kPut && k != KeyedStore::kDelete) return 0;
  uint32_t klen = getU32(payload + 4);
  if (uint64_t(klen) + 8 > len) return 0;
  *kind = KeyedStore::Kind(k);
  key->assign(payload + 8, klen);
  if (value) value->assign(payload + 8 + klen, len - 8 - klen);
  return len + KeyedStore::kRecordHeaderSize;
}

}  // namespace

KeyedStore::KeyedStore(const string& base, int fd, bool readOnly)
    : base_(base), pagPath_(base + ".pag"), dirPath_(base + ".dir"), readOnly_(readOnly), fd_(fd) {}

std::unique_ptr<KeyedStore> KeyedStore::open(const string& base, string* err) {
  string pag = base + ".pag";
  // An index that is there but is no regular file (a directory, a device) could never be
  // written: the queue is refused rather than run without a durable index.
  string dir = base + ".dir";
  struct stat dst;
  if (lstat(dir.c_str(), &dst) == 0 && !S_ISREG(dst.st_mode)) {
    err->sprintf("%s: cannot open: not a regular file", dir.c_str());
    return nullptr;
  }
  int fd = ::open(pag.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    err->sprintf("%s: cannot open: %s", pag.c_str(), strerror(errno));
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err->sprintf("%s: in use by another process", pag.c_str());
    ::close(fd);
    return nullptr;
  }
  fchmod(fd, 0660);
  std::unique_ptr<KeyedStore> s(new KeyedStore(base, fd, false));
  if (s->load(err) < 0) {
    s->abandon();
    return nullptr;
  }
  return s;
}

std::unique_ptr<KeyedStore> KeyedStore::openReadOnly(const string& base, string* err) {
  string pag = base + ".pag";
  int fd = ::open(pag.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err->sprintf("%s: cannot open: %s", pag.c_str(), strerror(errno));
    return nullptr;
  }
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    err->sprintf("%s: in use by another process", pag.c_str());
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<KeyedStore> s(new KeyedStore(base, fd, true));
  if (s->load(err) < 0) {
    s->abandon();
    return nullptr;
  }
  return s;
}

int KeyedStore::load(string* err) {
  MutexLock g(mu_);
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    err->sprintf("%s: cannot stat: %s", pagPath_.c_str(), strerror(errno));
    return -1;
  }
  if (st.st_size == 0 && readOnly_) {
    // Made and never written: an empty store, left as it is.
    end_ = synced_ = kHeaderSize;
    return 0;
  }
  if (st.st_size == 0) {
    generation_ = newGeneration();
    if (!writeFull(fd_, fileHeader(generation_)) || fdatasync(fd_) != 0) {
      err->sprintf("%s: cannot write the header: %s", pagPath_.c_str(), strerror(errno));
      return -1;
    }
    fsyncDirOf(pagPath_);
    ::unlink(dirPath_.c_str());  // an index left without its log describes nothing
    end_ = synced_ = kHeaderSize;
    return 0;
  }
  std::string header;
  if (st.st_size < kHeaderSize || !preadFull(fd_, 0, kHeaderSize, &header) ||
      std::memcmp(header.data(), kPagMagic, 8) != 0 || getU32(header.data() + 8) != kFormat) {
    err->sprintf("%s: not a keyed store file", pagPath_.c_str());
    return -1;
  }
  generation_ = getU64(header.data() + 16);
  uint64_t fileEnd = uint64_t(st.st_size);
  uint64_t covered = kHeaderSize;
  if (!readIndex(generation_, fileEnd, &covered)) {
    dprintfx(D_ALWAYS, "%s: rebuilding the index from the records\n", base_.c_str());
    index_.clear();
    data_ = 0;
    covered = kHeaderSize;
  }
  std::string tail;
  if (!preadFull(fd_, covered, size_t(fileEnd - covered), &tail)) {
    err->sprintf("%s: cannot read: %s", pagPath_.c_str(), strerror(errno));
    return -1;
  }
  if (scanFrom(tail, covered, fileEnd) < 0) {
    err->sprintf("%s: cannot cut off a torn record: %s", pagPath_.c_str(), strerror(errno));
    return -1;
  }
  synced_ = end_;
  return 0;
}

bool KeyedStore::readIndex(uint64_t generation, uint64_t fileEnd, uint64_t* covered) {
  std::string d;
  if (!readFile(dirPath_, &d)) return false;
  const size_t fixed = 8 + 4 + 8 + 8 + 4;
  if (d.size() < fixed + 4 || std::memcmp(d.data(), kDirMagic, 8) != 0) return false;
  if (crc(d.data(), d.size() - 4) != getU32(d.data() + d.size() - 4)) return false;
  if (getU32(d.data() + 8) != kFormat || getU64(d.data() + 12) != generation) return false;
  uint64_t cov = getU64(d.data() + 20);
  if (cov < uint64_t(kHeaderSize) || cov > fileEnd) return false;
  uint32_t n = getU32(d.data() + 28);
  size_t pos = fixed;
  std::map<std::string, Entry> idx;
  int64_t data = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (pos + 4 > d.size() - 4) return false;
    uint32_t klen = getU32(d.data() + pos);
    pos += 4;
    if (pos + klen + 12 > d.size() - 4) return false;
    std::string key(d.data() + pos, klen);
    pos += klen;
    Entry e{getU64(d.data() + pos), getU32(d.data() + pos + 8)};
    pos += 12;
    // Compared so that no sum can wrap: an offset near 2^64 is past the end too.
    if (e.offset < uint64_t(kHeaderSize) || e.offset > cov || e.length > cov - e.offset) return false;
    data += e.length;
    idx.emplace(std::move(key), e);
  }
  if (pos != d.size() - 4) return false;
  index_ = std::move(idx);
  data_ = data;
  *covered = cov;
  return true;
}

void KeyedStore::apply(Kind kind, const std::string& key, uint64_t offset, uint32_t length) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    data_ -= it->second.length;
    if (kind == kDelete) {
      index_.erase(it);
      return;
    }
    it->second = Entry{offset, length};
    data_ += length;
  } else if (kind == kPut) {
    index_.emplace(key, Entry{offset, length});
    data_ += length;
  }
}

int KeyedStore::scanFrom(const std::string& data, uint64_t start, uint64_t fileEnd) {
  uint64_t pos = 0;
  const uint64_t n = data.size();
  Kind kind;
  std::string key;
  while (pos < n) {
    uint32_t len = decodeRecord(data.data() + pos, n - pos, &kind, &key, nullptr);
    if (len) {
      apply(kind, key, start + pos, len);
      pos += len;
      continue;
    }
    // Look for the next record that verifies: if there is one this record was damaged in
    // place; if not, a crash cut the last append short.
    uint64_t next = pos + 1;
    bool found = false;
    for (; next + kRecordHeaderSize <= n; ++next) {
      if (getU32(data.data() + next) == kRecordMagic &&
          decodeRecord(data.data() + next, n - next, &kind, &key, nullptr)) {
        found = true;
        break;
      }
    }
    if (found) {
      dprintfx(D_ALWAYS, "%s: corrupt record at offset %lld skipped\n", base_.c_str(), (long long)(start + pos));
      pos = next;
      continue;
    }
    dprintfx(D_ALWAYS, "%s: %s a torn record of %d bytes at offset %lld\n", base_.c_str(),
             readOnly_ ? "left out" : "dropped", int(n - pos), (long long)(start + pos));
    if (!readOnly_ && (ftruncate(fd_, off_t(start + pos)) != 0 || fdatasync(fd_) != 0)) return -1;
    fileEnd = start + pos;
    break;
  }
  end_ = fileEnd;
  return 0;
}

KeyedStore::~KeyedStore() {
  MutexLock g(mu_);
  if (fd_ < 0) return;
  if (!failed_ && !readOnly_) writeIndexLocked();
  ::close(fd_);
  fd_ = -1;
}

void KeyedStore::abandon() {
  MutexLock g(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t KeyedStore::append(Kind kind, const std::string& key, const std::string& value) {
  std::string rec = encodeRecord(kind, key, value);
  MutexLock g(mu_);
  if (failed_ || fd_ < 0) return -1;
  if (readOnly_) {
    lastErrno_ = EBADF;
    return -1;
  }
  if (kind == kDelete && index_.find(key) == index_.end()) return int64_t(end_);
  // One write with O_APPEND: a crash leaves at worst a torn tail, which open() cuts off.
  errno = 0;
  bool written;
  if (testWrite_) {
    int injected = testWrite_(fd_, rec);
    written = injected == 0;
    errno = injected;
  } else {
    written = writeFull(fd_, rec);
  }
  if (!written) {
    const int e = errno != 0 ? errno : EIO;
    lastErrno_ = e;
    // A file system without room refused the bytes: once whatever part of the record did get
    // in is cut off again, the files hold exactly what they held before, and the store may
    // take the next change (it succeeds once there is room). Any other failure, or a cut
    // that fails, leaves the file in a state nobody knows: no more changes until restart.
    const bool noRoom = e == ENOSPC || e == EDQUOT || e == EFBIG;
    if (noRoom && ftruncate(fd_, off_t(end_)) == 0) {
      dprintfx(D_ALWAYS, "%s: write failed: %s; the change is refused, nothing of it was kept\n", base_.c_str(),
               strerror(e));
      return -1;
    }
    dprintfx(D_ALWAYS, "%s: write failed: %s; no more changes until restart\n", base_.c_str(), strerror(e));
    failed_ = true;
    return -1;
  }
  apply(kind, key, end_, uint32_t(rec.size()));
  end_ += rec.size();
  return int64_t(end_);
}

int64_t KeyedStore::put(const std::string& key, const std::string& value) { return append(kPut, key, value); }

int64_t KeyedStore::del(const std::string& key) { return append(kDelete, key, std::string()); }

int KeyedStore::sync(int64_t offset) {
  ThreadControlReleaser released;  // the wait below may be long
  MutexLock l(mu_);
  for (;;) {
    if (failed_) return -1;
    if (uint64_t(offset) <= synced_) return 0;
    if (syncing_) {
      ++syncWaiters_;
      synced_cv_.wait();
      --syncWaiters_;
      continue;
    }
    // Become the syncer for everything written so far; the others wait for our result.
    syncing_ = true;
    uint64_t target = end_;
    int fd = fd_;
    ++syncCount_;
    l.unlock();
    if (testBeforeSync_) testBeforeSync_();
    int rc = testSync_ ? testSync_(fd) : fdatasync(fd);
    int e = errno;
    l.lock();
    syncing_ = false;
    if (rc != 0) {
      // After a failed flush the kernel may have dropped the pages it could not write: what
      // the file holds is unknown, whatever the reason.
      dprintfx(D_ALWAYS, "%s: fdatasync failed: %s; no more changes until restart\n", base_.c_str(), strerror(e));
      lastErrno_ = e;
      failed_ = true;
    } else if (target > synced_) {
      synced_ = target;
    }
    synced_cv_.signalAll();
  }
}

bool KeyedStore::get(const std::string& key, std::string* value) const {
  MutexLock g(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || fd_ < 0) return false;
  std::string rec;
  if (!preadFull(fd_, it->second.offset, it->second.length, &rec)) return false;
  Kind kind;
  std::string k;
  return decodeRecord(rec.data(), rec.size(), &kind, &k, value) && kind == kPut && k == key;
}

bool KeyedStore::contains(const std::string& key) const {
  MutexLock g(mu_);
  return index_.count(key) != 0;
}

void KeyedStore::scan(const std::string& prefix,
                      const std::function<void(const std::string&, const std::string&)>& fn) const {
  // Read everything first, so fn runs without the store mutex and may take its time.
  std::vector<std::pair<std::string, std::string>> items;
  {
    MutexLock g(mu_);
    if (fd_ < 0) return;
    std::string rec, key, value;
    Kind kind;
    for (auto it = index_.lower_bound(prefix); it != index_.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      if (!preadFull(fd_, it->second.offset, it->second.length, &rec) ||
          !decodeRecord(rec.data(), rec.size(), &kind, &key, &value)) {
        dprintfx(D_ALWAYS, "%s: cannot read back the record of %s\n", base_.c_str(), it->first.c_str());
        continue;
      }
      items.emplace_back(it->first, std::move(value));
    }
  }
  for (auto& [k, v] : items) fn(k, v);
}

std::vector<std::string> KeyedStore::keys(const std::string& prefix) const {
  MutexLock g(mu_);
  std::vector<std::string> out;
  for (auto it = index_.lower_bound(prefix); it != index_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->first);
  }
  return out;
}

int KeyedStore::count() const {
  MutexLock g(mu_);
  return int(index_.size());
}

int64_t KeyedStore::dataSize() const {
  MutexLock g(mu_);
  return data_;
}

int64_t KeyedStore::fileSize() const {
  MutexLock g(mu_);
  return int64_t(end_);
}

int KeyedStore::efficiency() const {
  MutexLock g(mu_);
  uint64_t body = end_ - kHeaderSize;
  if (body == 0) return 100;
  return int(100 * uint64_t(data_) / body);
}

int KeyedStore::lastErrno() const {
  MutexLock g(mu_);
  return lastErrno_;
}

bool KeyedStore::failed() const {
  MutexLock g(mu_);
  return failed_;
}

int KeyedStore::TEST_syncCount() const {
  MutexLock g(mu_);
  return syncCount_;
}

int KeyedStore::TEST_syncWaiters() const {
  MutexLock g(mu_);
  return syncWaiters_;
}

int KeyedStore::writeIndex() {
  MutexLock g(mu_);
  return readOnly_ ? -1 : writeIndexLocked();
}

int KeyedStore::writeIndexLocked() { return writeIndexTo(dirPath_); }

int KeyedStore::writeIndexTo(const string& path) {
  std::string d(kDirMagic, 8);
  putU32(d, kFormat);
  putU64(d, generation_);
  putU64(d, end_);
  putU32(d, uint32_t(index_.size()));
  for (auto& [key, e] : index_) {
    putU32(d, uint32_t(key.size()));
    d += key;
    putU64(d, e.offset);
    putU32(d, e.length);
  }
  putU32(d, crc(d.data(), d.size()));
  string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return -1;
  // The index is written long after the queue was opened, under whatever file-creation
  // mask the process has by then: its mode is set like the data file's.
  fchmod(fd, 0660);
  bool ok = writeFull(fd, d) && fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  fsyncDirOf(path);
  return 0;
}

int KeyedStore::compress() {
  MutexLock l(mu_);
  // Writers wait on the mutex for the whole rewrite; a running sync finishes first.
  synced_cv_.wait([&]() REQUIRES(mu_) { return !syncing_; });
  if (failed_ || fd_ < 0 || readOnly_) return -1;
  uint64_t gen = newGeneration();
  string pagTmp = pagPath_ + ".tmp";
  int nfd = ::open(pagTmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0660);
  if (nfd < 0) return -1;
  fchmod(nfd, 0660);
  auto fail = [&] {
    ::close(nfd);
    ::unlink(pagTmp.c_str());
    return -1;
  };
  // Lock the new file before it takes the old name, so no other opener slips in.
  if (flock(nfd, LOCK_EX | LOCK_NB) != 0) return fail();
  std::string out = fileHeader(gen);
  std::map<std::string, Entry> idx;
  std::string rec;
  for (auto& [key, e] : index_) {
    if (!preadFull(fd_, e.offset, e.length, &rec)) return fail();
    idx.emplace(key, Entry{out.size(), e.length});
    out += rec;
  }
  if (!writeFull(nfd, out) || fdatasync(nfd) != 0) return fail();

  uint64_t oldGen = generation_, oldEnd = end_;
  auto oldIdx = std::move(index_);
  generation_ = gen;
  end_ = out.size();
  index_ = std::move(idx);
  string dirTmp = dirPath_ + ".tmp";
  // The new index goes to its temp name first; the renames below publish the pair.
  {
    int rc = writeIndexTo(dirTmp);
    if (rc != 0) {
      generation_ = oldGen;
      end_ = oldEnd;
      index_ = std::move(oldIdx);
      ::unlink(dirTmp.c_str());
      return fail();
    }
  }
  if (::rename(pagTmp.c_str(), pagPath_.c_str()) != 0) {
    // Nothing was replaced: stay on the old files, and do not go on to the index.
    generation_ = oldGen;
    end_ = oldEnd;
    index_ = std::move(oldIdx);
    ::unlink(dirTmp.c_str());
    return fail();
  }
  ::close(fd_);
  fd_ = nfd;
  synced_ = end_;
  data_ = 0;
  for (auto& [k, e] : index_) data_ += e.length;
  if (testStopAfterFirstRename_) return 0;
  // A crash before this rename leaves an old-generation ".dir" beside the new ".pag"; open()
  // sees the mismatch and rebuilds the index from the records.
  ::rename(dirTmp.c_str(), dirPath_.c_str());
  fsyncDirOf(pagPath_);
  return 0;
}
