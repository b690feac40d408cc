/*
 * Makes and checks credentials through libmunge, whose calls hand back memory that the caller must
 * free. Each operation builds its own context, makes one encode or decode call, copies the result
 * into the caller's objects and frees the library's buffer on success and failure alike. The
 * outputs are written only after success, while err is filled on each failure path.
 */
#include "qvapi/security/Munge.h"

#include <munge.h>

#include <cstdlib>

namespace {

// Owns one libmunge context for the length of one call.
class MungeContext {
 public:
  explicit MungeContext(const string& socket) : ctx_(munge_ctx_create()) {
    if (ctx_ != nullptr && !socket.empty() && munge_ctx_set(ctx_, MUNGE_OPT_SOCKET, socket.c_str()) != EMUNGE_SUCCESS) {
      // A context that did not take the socket path must not be used, or it would talk to the
      // default socket; null makes both callers stop.
      munge_ctx_destroy(ctx_);
      ctx_ = nullptr;
    }
  }
  ~MungeContext() {
    if (ctx_ != nullptr) munge_ctx_destroy(ctx_);
  }
  MungeContext(const MungeContext&) = delete;
  MungeContext& operator=(const MungeContext&) = delete;

  munge_ctx_t get() const { return ctx_; }

  // The most detailed text libmunge has for e.
  const char* why(munge_err_t e) const {
    // The context's text can be null when it has recorded no error, so the generic text for the
    // code is the fallback.
    const char* s = ctx_ != nullptr ? munge_ctx_strerror(ctx_) : nullptr;
    return s != nullptr ? s : munge_strerror(e);
  }

 private:
  munge_ctx_t ctx_;
};

}  // namespace

MungeAuthenticator::MungeAuthenticator(const char* socketPath) : socket_(socketPath) {}

int MungeAuthenticator::credential(const Bytes& payload, string& text, string& err) {
  MungeContext ctx(socket_);
  if (ctx.get() == nullptr) {
    err = "cannot set up a MUNGE context";
    return -1;
  }
  char* cred = nullptr;
  munge_err_t e =
      munge_encode(&cred, ctx.get(), payload.empty() ? nullptr : payload.data(), static_cast<int>(payload.size()));
  if (e != EMUNGE_SUCCESS) {
    err = ctx.why(e);
    std::free(cred);
    return -1;
  }
  text = cred;
  std::free(cred);
  return 0;
}

int MungeAuthenticator::verify(const string& text, AuthVerified& out, string& err) {
  MungeContext ctx(socket_);
  if (ctx.get() == nullptr) {
    err = "cannot set up a MUNGE context";
    return -1;
  }
  void* buf = nullptr;
  int len = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  munge_err_t e = munge_decode(text.c_str(), ctx.get(), &buf, &len, &uid, &gid);
  if (e != EMUNGE_SUCCESS) {
    // libmunge may hand back the payload of an expired or replayed credential: it is not ours
    // to use.
    err = ctx.why(e);
    std::free(buf);
    return -1;
  }
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  // A credential may carry no payload; the length then counts as 0 and the range is empty, even
  // with a null buf.
  out.payload.assign(p, p + (buf != nullptr && len > 0 ? len : 0));
  out.uid = uid;
  out.gid = gid;
  std::free(buf);
  return 0;
}
