// File transfer over streams: sizes 0, 1 and 200000 arrive intact; a truncated or corrupted
// transfer is an error and leaves no file (and no temporary file) behind; a sender that
// cannot read its file says why and the stream stays in step.
#include "qvapi/stream/NetFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "qvapi/stream/FileRecordStream.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"

namespace {

class NetFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_netfile_XXXXXX";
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
  // Files in the directory whose names start with prefix (the target or its temporaries).
  int filesStartingWith(const char* prefix) const {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (std::string(e->d_name).rfind(prefix, 0) == 0) ++n;
    if (d) closedir(d);
    return n;
  }
  static std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
  }
  static void writeFile(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  static std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Sends src into a record file, the transport the damage tests edit.
  void sendToRecordFile(const std::string& src, const std::string& wire) {
    FileRecordStream* out = FileRecordStream::open(wire.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, QvStream::ENCODE);
    ASSERT_NE(out, nullptr);
    ASSERT_GE(NetFile::send(*out, src.c_str()), 0);
    delete out;
  }
  int64_t receiveFromRecordFile(const std::string& wire, const std::string& dst, string* why,
                                int flags = NetFile::kDurable) {
    FileRecordStream* in = FileRecordStream::open(wire.c_str(), O_RDONLY, 0, QvStream::DECODE);
    EXPECT_NE(in, nullptr);
    if (in == nullptr) return -99;
    int64_t rc = NetFile::receive(*in, dst.c_str(), 0644, why, flags);
    delete in;
    return rc;
  }

  std::string dir_;
};

TEST_F(NetFileTest, MovesFilesOfEverySizeOverASocket) {
  // Around the one-record buffer too: one short of a record, a record, one past it.
  for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string src = path("src"), dst = path("dst");
    std::string data = content(size);
    writeFile(src, data);
    UnixSocket *a, *b;
    ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
    int64_t sent = -100;
    std::thread sender([&] {
      NetStream out(a, true, QvStream::ENCODE);
      sent = NetFile::send(out, src.c_str());
    });
    NetStream in(b, true, QvStream::DECODE);
    in.setTimeoutMs(5000);
    string why;
    int64_t got = NetFile::receive(in, dst.c_str(), 0640, &why);
    sender.join();
    EXPECT_EQ(sent, static_cast<int64_t>(size));
    ASSERT_EQ(got, static_cast<int64_t>(size)) << why.c_str();
    EXPECT_EQ(readFile(dst), data);
    struct stat st {};
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(filesStartingWith("dst"), 1);  // no temporary left beside it
    unlink(dst.c_str());
  }
}

TEST_F(NetFileTest, DamagedTransfersFailAndLeaveNoFile) {
  struct Case {
    const char* name;
    // Edits the wire bytes of a 200000-byte transfer.
    void (*damage)(std::string& wire);
  } cases[] = {
      {"truncated in the data", [](std::string& w) { w.resize(w.size() / 2); }},
      {"truncated before the CRC", [](std::string& w) { w.resize(w.size() - 4); }},
      // Record 1 is 4 + 8 bytes; the data record starts with its mark and its length.
      {"data byte flipped", [](std::string& w) { w[12 + 4 + 4 + 100] ^= 0x01; }},
      {"CRC flipped", [](std::string& w) { w[w.size() - 1] ^= 0x80; }},
  };
  std::string src = path("src"), wire = path("wire"), dst = path("dst");
  writeFile(src, content(200000));
  sendToRecordFile(src, wire);
  std::string good = readFile(wire);
  // Through a private name, or straight into the target (which is then removed again).
  for (int flags : {NetFile::kDurable, NetFile::kInPlace}) {
    SCOPED_TRACE(flags == NetFile::kInPlace ? "in place" : "renamed into place");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string bad = good;
      c.damage(bad);
      writeFile(wire, bad);
      string why;
      EXPECT_EQ(receiveFromRecordFile(wire, dst, &why, flags), -2);
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(filesStartingWith("dst"), 0) << why.c_str();
    }
    // The undamaged bytes still arrive, so the cases above failed for their damage alone; in
    // place, over a file already there, which they replace.
    writeFile(wire, good);
    if (flags == NetFile::kInPlace) writeFile(dst, "an older, longer file that is left over from before");
    string why;
    EXPECT_EQ(receiveFromRecordFile(wire, dst, &why, flags), 200000) << why.c_str();
    EXPECT_EQ(readFile(dst), content(200000));
    EXPECT_EQ(filesStartingWith("dst"), 1) << "no private name left beside it";
    unlink(dst.c_str());
  }
}

// The receiver's buffer is the size the sender announced: a data record longer than what is
// left of the file is refused before a byte of it is read (by the sanitizer builds too).
TEST_F(NetFileTest, ARecordLongerThanTheAnnouncedFileIsRefusedBeforeItIsRead) {
  std::string src = path("src"), wire = path("wire"), dst = path("dst");
  writeFile(src, content(10));
  sendToRecordFile(src, wire);
  std::string bytes = readFile(wire);
  // Record 1 is 4 + 8 bytes; the data record's length is the low byte of its second word.
  ASSERT_EQ(static_cast<unsigned char>(bytes[12 + 4 + 3]), 10u);
  bytes[12 + 4 + 3] = 12;
  writeFile(wire, bytes);
  string why;
  EXPECT_EQ(receiveFromRecordFile(wire, dst, &why, NetFile::kInPlace), -2);
  EXPECT_NE(std::string(why.c_str()).find("data record too long"), std::string::npos) << why.c_str();
  EXPECT_EQ(filesStartingWith("dst"), 0);
}

TEST_F(NetFileTest, UnreadableSourceIsReportedAndTheStreamStaysInStep) {
  std::string wire = path("wire"), dst = path("dst");
  FileRecordStream* out = FileRecordStream::open(wire.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, QvStream::ENCODE);
  ASSERT_NE(out, nullptr);
  string sendWhy;
  EXPECT_EQ(NetFile::send(*out, path("missing").c_str(), &sendWhy), -1);
  int after = 4242;
  ASSERT_TRUE(out->route(after) && out->endofrecord(1));
  delete out;

  FileRecordStream* in = FileRecordStream::open(wire.c_str(), O_RDONLY, 0, QvStream::DECODE);
  ASSERT_NE(in, nullptr);
  string why;
  EXPECT_EQ(NetFile::receive(*in, dst.c_str(), 0644, &why), -1);
  EXPECT_EQ(why, sendWhy);
  EXPECT_NE(std::strstr(why.c_str(), "missing"), nullptr);
  EXPECT_EQ(filesStartingWith("dst"), 0);
  int next = 0;
  ASSERT_TRUE(in->route(next));
  EXPECT_EQ(next, 4242);
  delete in;
}

// A file the receiver cannot make or write is still read to its end: -3 with the local error,
// no file left, and the stream in step for what the sender sends next (the receiver's answer
// depends on it: a connection closed with the file unread is reset and the answer lost).
TEST_F(NetFileTest, AFileThatCannotBeStoredIsReadToItsEndAndTheStreamStaysInStep) {
  struct Case {
    const char* name;
    bool missingDirectory;  // else the process's file-size limit stops the write
    const char* error;
  } cases[] = {{"cannot be made", true, "cannot create"}, {"cannot be written", false, "cannot write"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = path("src"), wire = path("wire");
    writeFile(src, content(300000));
    FileRecordStream* out = FileRecordStream::open(wire.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, QvStream::ENCODE);
    ASSERT_NE(out, nullptr);
    ASSERT_GE(NetFile::send(*out, src.c_str()), 0);
    int after = 4242;
    ASSERT_TRUE(out->route(after) && out->endofrecord(1));
    delete out;

    std::string dst = c.missingDirectory ? path("nodir/dst") : path("dst");
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    if (!c.missingDirectory) {
      rlimit small = before;
      small.rlim_cur = 65536;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    FileRecordStream* in = FileRecordStream::open(wire.c_str(), O_RDONLY, 0, QvStream::DECODE);
    ASSERT_NE(in, nullptr);
    string why;
    const int64_t rc = NetFile::receive(*in, dst.c_str(), 0644, &why);
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(rc, -3);
    EXPECT_NE(std::strstr(why.c_str(), c.error), nullptr) << why.c_str();
    EXPECT_EQ(filesStartingWith("dst"), 0);
    int next = 0;
    EXPECT_TRUE(in->route(next));
    EXPECT_EQ(next, 4242) << "the stream is not in step after the file";
    delete in;
  }
}

TEST_F(NetFileTest, ReceivedFilesNeverKeepSetUidBits) {
  std::string src = path("src"), wire = path("wire"), dst = path("dst");
  writeFile(src, "#!/bin/sh\n");
  sendToRecordFile(src, wire);
  FileRecordStream* in = FileRecordStream::open(wire.c_str(), O_RDONLY, 0, QvStream::DECODE);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(NetFile::receive(*in, dst.c_str(), 06755, nullptr), 10);
  delete in;
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
