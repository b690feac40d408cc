// The listener's side of one connection accepted on a TLS port (mode 4: the gateways between
// clusters). Trust comes from TLS, not from the local authentication service, whose keys the
// other cluster does not share:
//
//   TLS handshake   mutual; the peer's certificate must be pinned for one of the configured
//                   clusters, or the connection is closed without a word
//   record A        as on every connection (magic, protocol version, sender code, sender
//                   host); the credential field is neither checked nor logged, the pinned
//                   certificate having named the peer already
//   record B ...    the transactions, exactly as on a TCP connection, over the TLS stream
//
// The peer's Identity names its cluster and is never a daemon of this one; handlers decide
// with the remote-cluster peer filters. The peer is not one of this cluster's machine records,
// so entries run with no machine (not the failed-validation marker: the peer is authenticated).
// Without a certificate configured there is no TLS context and every connection is refused.
// Every refusal is logged as "<program>: authentication failed from <address>: <why>".
//
// Thread safety: one call per connection, on the thread the framework gives it; the table and
// the SslSecurity are shared (SslSecurity is thread-safe).
#ifndef QV_PROCESS_SERVETLSCONNECTION_H
#define QV_PROCESS_SERVETLSCONNECTION_H

class FileDesc;
class SslSecurity;
struct ConnectionContext;

// Serves the accepted TCP connection fd (owned; closed on return) with ctx's table and data;
// ctx.authTimeoutMs bounds the handshake and record A together; ctx.verifier is not used.
// ssl may be null (no TLS configured: refused). Returns the number of transactions run, or -1
// when the peer was refused.
int serveTlsConnection(FileDesc* fd, SslSecurity* ssl, const char* program, const ConnectionContext& ctx);

#endif
