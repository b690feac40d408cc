// Relaying a file transfer between a helper's pipe and a transaction stream: sizes 0, 1 and
// 200000 arrive intact in both directions; a sender's "cannot send" passes through and leaves
// both streams in step; a source that breaks raises a severe error, closes the source and
// leaves the final receiver with no file.
#include "qvapi/stream/PipedNetFile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "qvapi/base/QvError.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/FileRecordStream.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/NetStream.h"

namespace {

enum Direction { TO_SOCKET, TO_PIPE };

// One relay hop: the writer end the sender uses, the relay's source and destination, and the
// reader end the final receiver uses. The pipe side is a pipe, the socket side a socket pair.
struct Hop {
  std::unique_ptr<NetStream> senderEnd, relaySource, relayDest, receiverEnd;
  std::unique_ptr<NetStream> unused;  // the third stream the relay is given
};

std::unique_ptr<NetStream> pipeEnd(FileDesc* fd, int dir) { return std::make_unique<FileRecordStream>(fd, true, dir); }

void socketPair(std::unique_ptr<NetStream>& a, int dirA, std::unique_ptr<NetStream>& b, int dirB) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  a = std::make_unique<NetStream>(new FileDesc(sv[0]), true, dirA);
  b = std::make_unique<NetStream>(new FileDesc(sv[1]), true, dirB);
}

void pipePair(std::unique_ptr<NetStream>& writer, std::unique_ptr<NetStream>& reader) {
  FileDesc *r = nullptr, *w = nullptr;
  ASSERT_EQ(FileDesc::pipe(&r, &w), 0);
  writer = pipeEnd(w, QvStream::ENCODE);
  reader = pipeEnd(r, QvStream::DECODE);
}

Hop makeHop(Direction d) {
  Hop h;
  if (d == TO_SOCKET) {
    pipePair(h.senderEnd, h.relaySource);
    socketPair(h.relayDest, QvStream::ENCODE, h.receiverEnd, QvStream::DECODE);
  } else {
    socketPair(h.senderEnd, QvStream::ENCODE, h.relaySource, QvStream::DECODE);
    pipePair(h.relayDest, h.receiverEnd);
  }
  h.unused = std::make_unique<NetStream>(nullptr, false, QvStream::DECODE);
  return h;
}

int64_t forward(Direction d, Hop& h) {
  if (d == TO_SOCKET) return PipedNetFile::forwardFileToSocket(*h.relayDest, *h.relaySource, *h.unused);
  return PipedNetFile::forwardFileToPipe(*h.relaySource, *h.unused, *h.relayDest);
}

class PipedNetFileTest : public ::testing::TestWithParam<Direction> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_piped_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') unlink((dir_ + "/" + e->d_name).c_str());
    if (d) closedir(d);
    rmdir(dir_.c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  int entries() const {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
    if (d) closedir(d);
    return n;
  }
  static std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
  }
  static std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Runs sender and final receiver on threads around the relay on this one. Returns the
  // relay's count, or -1 with *err (owned by the caller) when it raised.
  int64_t run(Hop& h, const std::function<void(NetStream&)>& sender, const std::string& target, int64_t& received,
              string& why, QvError** err) {
    std::thread snd([&] {
      sender(*h.senderEnd);
      h.senderEnd.reset();  // the sender's side closes, as a helper's exit does
    });
    std::thread rcv([&] { received = NetFile::receive(*h.receiverEnd, target.c_str(), 0644, &why); });
    int64_t rc = -1;
    *err = nullptr;
    try {
      rc = forward(GetParam(), h);
    } catch (QvError* e) {
      *err = e;
    }
    snd.join();
    rcv.join();
    return rc;
  }

  std::string dir_;
};

TEST_P(PipedNetFileTest, RelaysEachSizeUnchanged) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{200000}}) {
    SCOPED_TRACE(size);
    Hop h = makeHop(GetParam());
    std::string src = path("src"), dst = path("dst");
    std::ofstream(src, std::ios::binary) << content(size);
    int64_t received = -9;
    string why;
    QvError* err = nullptr;
    int64_t rc = run(
        h, [&](NetStream& s) { EXPECT_EQ(NetFile::send(s, src.c_str()), int64_t(size)); }, dst, received, why, &err);
    EXPECT_EQ(err, nullptr);
    delete err;
    EXPECT_EQ(rc, int64_t(size));
    EXPECT_EQ(received, int64_t(size)) << why.c_str();
    EXPECT_EQ(readFile(dst), content(size));
    unlink(src.c_str());
    unlink(dst.c_str());
  }
}

TEST_P(PipedNetFileTest, AFileTheSenderCannotSendPassesThroughAndTheStreamsStayInStep) {
  Hop h = makeHop(GetParam());
  std::string dst = path("dst");
  int64_t received = 0;
  string why;
  QvError* err = nullptr;
  int after = 0;
  int64_t rc = run(
      h,
      [&](NetStream& s) {
        NetFile::send(s, path("missing").c_str());
        int marker = 4242;  // what the conversation sends next
        s.route(marker);
        s.endofrecord(1);
      },
      dst, received, why, &err);
  EXPECT_EQ(rc, -1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->severity(), QvError::kInformational);
  EXPECT_EQ(err->code(), PipedNetFile::kFileUnavailable);
  EXPECT_NE(std::string(err->text().c_str()).find("missing"), std::string::npos);
  delete err;
  EXPECT_EQ(received, -1);
  EXPECT_NE(std::string(why.c_str()).find("missing"), std::string::npos);
  // The relay's source is at the next record: the conversation goes on.
  h.relaySource->skiprecord();
  EXPECT_TRUE(h.relaySource->route(after));
  EXPECT_EQ(after, 4242);
  EXPECT_EQ(entries(), 0);
}

TEST_P(PipedNetFileTest, ABrokenSourceIsSevereAndLeavesNoFile) {
  struct Case {
    const char* what;
    std::function<void(NetStream&)> sender;
    int64_t receiverResult;  // -1: told before any data; -2: an early end mid-file
  } cases[] = {
      {"closed before the size", [](NetStream&) {}, -1},
      {"closed after part of the data",
       [](NetStream& s) {
         int64_t size = 200000;
         unsigned len = 1000;
         std::string part = content(len);
         s.route(size);
         s.endofrecord(0);
         s.route(len);
         s.routeOpaque(part.data(), len);
         s.endofrecord(1);
       },
       -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hop h = makeHop(GetParam());
    int64_t received = 0;
    string why;
    QvError* err = nullptr;
    int64_t rc = run(h, c.sender, path("dst"), received, why, &err);
    EXPECT_EQ(rc, -1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->severity(), QvError::kError);
    EXPECT_EQ(err->code(), PipedNetFile::kSourceFailed);
    delete err;
    EXPECT_LT(h.relaySource->get_fd(), 0);  // the broken stream is closed
    EXPECT_EQ(received, c.receiverResult) << why.c_str();
    EXPECT_EQ(entries(), 0);  // no file, no temporary
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, PipedNetFileTest, ::testing::Values(TO_SOCKET, TO_PIPE),
                         [](const auto& info) { return std::string(info.param == TO_SOCKET ? "ToSocket" : "ToPipe"); });

}  // namespace
