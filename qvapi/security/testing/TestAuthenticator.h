// A stand-in authenticator for tests only: fixed uid and gid, and a credential text that is a
// plain function of the payload ("TEST" for an empty payload, "TEST:<hex>" otherwise), so
// golden byte sequences stay fixed. It proves nothing about the maker and must never be
// linked into a program: it lives here, outside the library's sources, and nothing in the
// configuration can select it.
//
// Thread safety: thread-safe.
#ifndef QV_SECURITY_TESTING_TESTAUTHENTICATOR_H
#define QV_SECURITY_TESTING_TESTAUTHENTICATOR_H

#include <set>
#include <string>

#include "qvapi/security/Authenticator.h"
#include "qvapi/base/Mutex.h"

class TestAuthenticator : public Authenticator {
 public:
  explicit TestAuthenticator(uid_t uid = 1000, gid_t gid = 1000, const char* label = "TEST")
      : uid_(uid), gid_(gid), label_(label) {}

  int credential(const Bytes& payload, string& text, string& err) override {
    (void)err;
    std::string t = label_;
    if (!payload.empty()) {
      static const char kHex[] = "0123456789ABCDEF";
      t += ':';
      for (unsigned char b : payload) {
        t += kHex[b >> 4];
        t += kHex[b & 15];
      }
    }
    text = t.c_str();
    return 0;
  }

  // Refuses texts it did not make and, like the real service, a text it has seen before.
  int verify(const string& text, AuthVerified& out, string& err) override {
    std::string t(text.c_str(), text.length());
    if (t.compare(0, label_.size(), label_) != 0) {
      err = "invalid credential";
      return -1;
    }
    Bytes payload;
    std::string rest = t.substr(label_.size());
    if (!rest.empty()) {
      if (rest[0] != ':' || rest.size() % 2 != 1) {
        err = "invalid credential";
        return -1;
      }
      for (size_t i = 1; i < rest.size(); i += 2) {
        int hi = hexValue(rest[i]), lo = hexValue(rest[i + 1]);
        if (hi < 0 || lo < 0) {
          err = "invalid credential";
          return -1;
        }
        payload.push_back(static_cast<unsigned char>(hi * 16 + lo));
      }
    }
    {
      MutexLock g(mu_);
      if (!seen_.insert(t).second) {
        err = "Replayed credential";
        return -1;
      }
    }
    out.uid = uid_;
    out.gid = gid_;
    out.payload = std::move(payload);
    return 0;
  }

 private:
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  const uid_t uid_;
  const gid_t gid_;
  const std::string label_;
  Mutex mu_;
  std::set<std::string> seen_ GUARDED_BY(mu_);
};

#endif
