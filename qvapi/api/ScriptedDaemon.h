// A scripted daemon on loopback for the interface's tests: it accepts connections, checks
// each auth record with the real MUNGE service (the credential must vouch for this process's
// uid and name this listener's port), and then hands each transaction's control word and the
// stream to the test's handler. Every byte the client sent after its auth record is kept in
// order, so a test can compare the conversation with a golden file.
//
// Test-only (included by *_test.cpp files). Thread safety: the daemon runs on its own thread;
// the recorded results are read after wait() or stop().
#ifndef QV_API_SCRIPTEDDAEMON_H
#define QV_API_SCRIPTEDDAEMON_H

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/base/Mutex.h"

class ScriptedDaemon {
 public:
  // Returns false to close the connection after this transaction.
  using Handler = std::function<bool(int word, NetRecordStream& s)>;

  explicit ScriptedDaemon(Handler h) : ScriptedDaemon(std::move(h), "127.0.0.1", 0) {}
  // On a loopback address and port of the test's choice (port 0: any free one), so that
  // several daemons of one kind can stand for several machines. port() is -1 when the
  // address could not be taken.
  ScriptedDaemon(Handler h, const char* address, int port) : handler_(std::move(h)) {
    listener_ = FileDesc::listen(address, port);
    port_ = listener_ != nullptr ? listener_->localPort() : -1;
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedDaemon() { stop(); }

  int port() const { return port_; }

  // Waits (at most timeoutMs) until n connections have ended. False on time-out.
  bool waitConnections(int n, int timeoutMs = 20000) {
    MutexLock lk(mu_);
    return done_.waitFor(std::chrono::milliseconds(timeoutMs), [&]() REQUIRES(mu_) { return ended_ >= n; });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    delete listener_;
    listener_ = nullptr;
  }

  std::vector<unsigned char> received() {
    MutexLock g(mu_);
    return bytes_;
  }
  std::vector<int> words() {
    MutexLock g(mu_);
    return words_;
  }
  std::vector<std::string> authFailures() {
    MutexLock g(mu_);
    return authFailures_;
  }
  // The uid whose credentials are taken (the test's own by default), for a peer the test
  // runs under another uid.
  void expectUid(uid_t uid) { peerUid_ = uid; }

 private:
  // A descriptor that keeps a copy of what it reads.
  class RecordingFd : public FileDesc {
   public:
    RecordingFd(int fd, ScriptedDaemon* d) : FileDesc(fd), d_(d) {}
    int read(void* buf, int len, int timeoutMs) override {
      int n = FileDesc::read(buf, len, timeoutMs);
      if (n > 0) {
        MutexLock g(d_->mu_);
        const unsigned char* p = static_cast<const unsigned char*>(buf);
        d_->bytes_.insert(d_->bytes_.end(), p, p + n);
      }
      return n;
    }

   private:
    ScriptedDaemon* d_;
  };

  void run() {
    while (!stopping_ && listener_ != nullptr) {
      FileDesc* c = listener_->accept(100);
      if (c == nullptr) continue;
      serve(c);
      MutexLock g(mu_);
      ended_++;
      done_.signalAll();
    }
  }

  void serve(FileDesc* c) {
    AuthRecord rec;
    std::string failure;
    string err;
    if (AuthHandshake::receiveRecord(c->fd(), 10000, rec, err) != 0) {
      failure = std::string("unreadable auth record: ") + err.c_str();
    } else {
      AuthVerified v;
      AuthPayload payload;
      if (munge_.verify(rec.credential, v, err) != 0)
        failure = std::string("munge: ") + err.c_str();
      else if (v.uid != peerUid_)
        failure = "credential of another uid";
      else if (payload.decode(v.payload) != 0 || payload.target.port != port_)
        failure = "credential for another port";
    }
    if (!failure.empty()) {
      MutexLock g(mu_);
      authFailures_.push_back(failure);
      delete c;
      return;
    }
    RecordingFd fd(c->detach(), this);
    delete c;
    NetRecordStream s(&fd, false, QvStream::DECODE);
    for (;;) {
      s.decode();
      s.skiprecord();
      int word = 0;
      if (!s.route(word)) break;
      s.skiprecord();
      {
        MutexLock g(mu_);
        words_.push_back(word);
      }
      if (word == 0 || !handler_(word, s)) break;
    }
    // Our side ends at once, so a client still waiting for an answer sees the close now
    // rather than at the end of the drain below. The client's last bytes (its end of
    // conversation) are still read before closing, so the recording holds the whole
    // conversation.
    ::shutdown(fd.fd(), SHUT_WR);
    char sink[256];
    while (fd.read(sink, sizeof sink, 2000) > 0) {
    }
  }

  Handler handler_;
  MungeAuthenticator munge_;
  FileDesc* listener_ = nullptr;
  int port_ = -1;
  std::atomic<uid_t> peerUid_{getuid()};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  Mutex mu_;
  CondVar done_{&mu_};
  int ended_ = 0;
  std::vector<unsigned char> bytes_;
  std::vector<int> words_;
  std::vector<std::string> authFailures_;
};

#endif
