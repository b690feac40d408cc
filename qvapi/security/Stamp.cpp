/*
 * Makes and checks stamps that bind a parameter encoding to its transaction number. Both schemes
 * start from stampDigest and end in the same word vector through pack and unpack; they differ in
 * what vouches for the digest, a credential from the Authenticator or an HMAC under a key drawn
 * from the live TLS session. A verifier computes the digest again from what it received and
 * compares. The kind word keeps one scheme's stamp from being read as the other's.
 */
#include "qvapi/security/Stamp.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <cstring>

namespace {

constexpr unsigned kKindCredential = 1;
constexpr unsigned kKindSessionHmac = 2;
constexpr unsigned kMaxStampBytes = 8192;
// The label both ends of a TLS session export the stamp key under.
constexpr char kExportLabel[] = "EXPORTER-qorvane-parameter-stamp";

// Missing bytes of the last word enter as zeros, so the first byte stays in the top position. Five
// bytes 1 2 3 4 5 give kind, 5, 0x01020304, 0x05000000.
void pack(unsigned kind, const unsigned char* bytes, size_t len, StampVector& out) {
  StampVector v;
  v.push_back(kind);
  v.push_back(static_cast<unsigned>(len));
  for (size_t i = 0; i < len; i += 4) {
    unsigned w = 0;
    for (size_t k = 0; k < 4; ++k) w = (w << 8) | (i + k < len ? bytes[i + k] : 0u);
    v.push_back(w);
  }
  out = std::move(v);
}

// Bytes of a stamp of the given kind; <0 when the vector is not one.
int unpack(const StampVector& v, unsigned kind, Bytes& out) {
  // The byte count comes from the sender, so it is capped before it is used in arithmetic or to
  // size out.
  if (v.size() < 2 || v[0] != kind || v[1] > kMaxStampBytes) return -1;
  const size_t len = v[1];
  // The word count must match exactly: 32 bytes need 2 + 8 = 10 words, and a missing or extra word
  // is refused.
  if (v.size() != 2 + (len + 3) / 4) return -1;
  out.assign(len, 0);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(v[2 + i / 4] >> (24 - 8 * (i % 4)));
  return 0;
}

// Both ends of one session export the same key, so equal digests give equal MACs; another session
// gives another key. A null ssl fails.
int sessionMac(SSL* ssl, const Bytes& digest, Bytes& mac) {
  unsigned char key[32];
  if (ssl == nullptr ||
      SSL_export_keying_material(ssl, key, sizeof key, kExportLabel, sizeof kExportLabel - 1, nullptr, 0, 0) != 1)
    return -1;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  const bool ok = HMAC(EVP_sha256(), key, sizeof key, digest.data(), digest.size(), out, &outLen) != nullptr;
  // Wiped before ok is tested, so the key leaves the stack whether or not the HMAC succeeded.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return -1;
  mac.assign(out, out + outLen);
  return 0;
}

}  // namespace

// The transaction is a fixed four-byte trailer in network order (40 is 00 00 00 28), so no two
// different pairs of encoding and transaction feed the hash the same bytes. digest is written only
// on success.
int stampDigest(const Bytes& encoding, int transaction, Bytes& digest) {
  const uint32_t t = htonl(static_cast<uint32_t>(transaction));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            (encoding.empty() || EVP_DigestUpdate(ctx, encoding.data(), encoding.size()) == 1) &&
            EVP_DigestUpdate(ctx, &t, sizeof t) == 1 && EVP_DigestFinal_ex(ctx, md, &mdLen) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return -1;
  digest.assign(md, md + mdLen);
  return 0;
}

int enCryptData(Authenticator& auth, const Bytes& encoding, int transaction, StampVector& stamp, string& err) {
  Bytes digest;
  if (stampDigest(encoding, transaction, digest) < 0) {
    err = "cannot compute the parameters' digest";
    return -1;
  }
  string cred;
  if (auth.credential(digest, cred, err) < 0) return -1;
  pack(kKindCredential, reinterpret_cast<const unsigned char*>(cred.c_str()), cred.length(), stamp);
  return 0;
}

int verifyStamp(Authenticator& auth, const StampVector& stamp, const Bytes& encoding, int transaction,
                const SecurityPolicy& policy, string& why) {
  Bytes credBytes;
  // An embedded NUL is refused because code reading the credential as a C string would see only
  // part of it.
  if (unpack(stamp, kKindCredential, credBytes) < 0 || std::memchr(credBytes.data(), 0, credBytes.size()) != nullptr) {
    why = "no valid stamp";
    return -1;
  }
  string cred(reinterpret_cast<const char*>(credBytes.data()), static_cast<int>(credBytes.size()));
  AuthVerified v;
  // Must come before the checks below: the uid and payload they judge are the ones verify took
  // from the credential, not values the sender states beside it.
  if (auth.verify(cred, v, why) < 0) return -1;
  if (!policy.isDaemonUid(v.uid)) {
    why.sprintf("stamp made by uid %d, not a daemon", static_cast<int>(v.uid));
    return -1;
  }
  Bytes digest;
  if (stampDigest(encoding, transaction, digest) < 0) {
    why = "cannot compute the parameters' digest";
    return -1;
  }
  // Sizes are compared first because CRYPTO_memcmp reads digest.size() bytes from both sides. Its
  // running time does not depend on where they differ.
  if (v.payload.size() != digest.size() || CRYPTO_memcmp(v.payload.data(), digest.data(), digest.size()) != 0) {
    why = "parameters changed since they were stamped";
    return -1;
  }
  return 0;
}

int enCryptDataTls(SSL* ssl, const Bytes& encoding, int transaction, StampVector& stamp, string& err) {
  Bytes digest, mac;
  if (stampDigest(encoding, transaction, digest) < 0 || sessionMac(ssl, digest, mac) < 0) {
    err = "cannot compute the session stamp";
    return -1;
  }
  pack(kKindSessionHmac, mac.data(), mac.size(), stamp);
  return 0;
}

int verifyStampTls(SSL* ssl, const StampVector& stamp, const Bytes& encoding, int transaction, string& why) {
  Bytes got, digest, mac;
  // unpack would refuse this kind too; testing it first gives the caller the precise reason.
  if (!stamp.empty() && stamp[0] == kKindCredential) {
    // A credential of the other cluster's authentication service proves nothing here.
    why = "a credential stamp does not cross a link between clusters";
    return -1;
  }
  if (unpack(stamp, kKindSessionHmac, got) < 0) {
    why = stamp.empty() ? "no stamp" : "no valid session stamp";
    return -1;
  }
  if (stampDigest(encoding, transaction, digest) < 0 || sessionMac(ssl, digest, mac) < 0) {
    why = "cannot compute the session stamp";
    return -1;
  }
  if (got.size() != mac.size() || CRYPTO_memcmp(got.data(), mac.data(), mac.size()) != 0) {
    why = "parameters changed since they were stamped";
    return -1;
  }
  return 0;
}
