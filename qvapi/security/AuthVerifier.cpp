/*
 * Runs a received record through a fixed series of tests, stopping at the first failure, and
 * builds an Identity only once the last test has passed. Control starts in verify: check decides,
 * the peer binding finds the machine, and refuse reports a rejection. The reason that check leaves
 * in why is both what the caller gets back and what ends the refusal line.
 */
#include "qvapi/security/AuthVerifier.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "qvapi/log/dprintf.h"

bool hostNamesMatch(const char* a, const char* b) {
  if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0') return false;
  if (strcasecmp(a, b) == 0) return true;
  const char* da = std::strchr(a, '.');
  const char* db = std::strchr(b, '.');
  // A numeric address has dots but no "short form"; comparing its first octet would be wrong.
  auto numeric = [](const char* s) {
    return std::strspn(s, "0123456789.") == std::strlen(s) || std::strchr(s, ':') != nullptr;
  };
  if (numeric(a) || numeric(b)) return false;
  // The lengths must agree as well as the characters: "node1" has 5 and the first label of
  // "node10.example.com" has 6, so they differ although the first 5 characters are the same.
  if (da == nullptr && db != nullptr)
    return std::strlen(a) == static_cast<size_t>(db - b) && strncasecmp(a, b, db - b) == 0;
  if (db == nullptr && da != nullptr)
    return std::strlen(b) == static_cast<size_t>(da - a) && strncasecmp(a, b, da - a) == 0;
  // Two dotted names with different domains end here, as do two different undotted names.
  return false;
}

AuthVerifier::AuthVerifier(const char* program, Authenticator& auth, const PeerBinding& binding,
                           SecurityPolicyPtr policy, ListenerEndpoint endpoint)
    : program_(program),
      auth_(auth),
      binding_(binding),
      policy_(std::move(policy)),
      endpoint_(std::move(endpoint)),
      sink_([](const string& line) { dprintfx(D_ALWAYS, "%s\n", line.c_str()); }) {}

bool AuthVerifier::isOurName(const string& host) const {
  for (const string& n : endpoint_.localNames)
    if (hostNamesMatch(n.c_str(), host.c_str())) return true;
  return false;
}

int AuthVerifier::check(const AuthRecord& record, const PeerFacts& peer, AuthVerified& v, string& why) const {
  if (record.magic != AuthRecord::kMagic) {
    why = "not an authentication record";
    return -1;
  }
  // This must come before the decode, because v.payload is filled only when the credential is
  // accepted.
  if (auth_.verify(record.credential, v, why) < 0) return -1;
  AuthPayload p;
  if (p.decode(v.payload) < 0 || p.magic != AuthRecord::kMagic) {
    why = "credential payload is not ours";
    return -1;
  }
  // The record's own fields travel outside the credential. Tying them to the payload here is what
  // lets verify later copy the version and sender code from the record into the Identity.
  if (p.senderCode != record.senderCode || p.version != record.version) {
    why = "record does not match its credential";
    return -1;
  }
  if (!isOurName(p.target.host)) {
    why.sprintf("credential made for host %s", p.target.host.c_str());
    return -1;
  }
  if (endpoint_.transport == Transport::Unix) {
    if (p.target.port != 0 || p.target.unixPath != endpoint_.unixPath) {
      why.sprintf("credential made for another listener (port %d, path \"%s\")", p.target.port,
                  p.target.unixPath.c_str());
      return -1;
    }
    // A peer uid that is absent is refused by itself, even if the credential's uid held the same
    // value as kNoUid.
    if (peer.peerCredUid == Identity::kNoUid || peer.peerCredUid != v.uid) {
      why.sprintf("socket peer uid %d differs from credential uid %d", static_cast<int>(peer.peerCredUid),
                  static_cast<int>(v.uid));
      return -1;
    }
  } else if (p.target.port != endpoint_.port || !p.target.unixPath.empty()) {
    why.sprintf("credential made for another listener (port %d, path \"%s\")", p.target.port,
                p.target.unixPath.c_str());
    return -1;
  }
  return 0;
}

int AuthVerifier::verify(const AuthRecord& record, const PeerFacts& peer, Identity& out, string& why) const {
  AuthVerified v;
  if (check(record, peer, v, why) < 0) {
    refuse(peer, record.senderHost.c_str(), why);
    return -1;
  }
  // Binding happens after check, and out is assigned last, so a refused record leaves the caller's
  // Identity as it was.
  PeerMachine m = binding_.bind(peer.address.c_str(), endpoint_.transport);
  Identity id(v.uid, v.gid, std::move(m), peer.address, endpoint_.transport, policy_);
  id.setSender(record.version, record.senderCode);
  out = std::move(id);
  return 0;
}

void AuthVerifier::refuse(const PeerFacts& peer, const char* claimedHost, const string& why) const {
  string from;
  // A Unix peer has no address, so the line names the listener's socket path instead.
  if (endpoint_.transport == Transport::Unix)
    from.sprintf("local socket %s", endpoint_.unixPath.c_str());
  else
    from = peer.address.empty() ? string("unknown address") : peer.address;
  // The claimed host name is the peer's word only; it is shown, never believed.
  if (claimedHost != nullptr && *claimedHost != '\0') {
    from += " (says ";
    from += claimedHost;
    from += ")";
  }
  string line;
  line.sprintf("%s: authentication failed from %s: %s", program_.c_str(), from.c_str(), why.c_str());
  // Calling an empty std::function throws, so with no sink set the line is dropped.
  if (sink_) sink_(line);
}
