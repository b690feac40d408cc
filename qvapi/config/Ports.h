// The built-in default of each port keyword, as compile-time constants taken from the keyword
// table (keywords.def), so the numbers are written in one place only. Code that needs the
// port in force reads it with paramPort (param.h); these are for defaults of settings that
// exist before any configuration does, and for tests.
//
// Thread safety: constants only.
#ifndef QV_CONFIG_PORTS_H
#define QV_CONFIG_PORTS_H

#include <string_view>

namespace Port {

// The keyword table's default of a port keyword, at compile time. An unknown keyword, or one
// whose default is not a port number, does not compile where a constant is asked for.
consteval int defaultOf(std::string_view keyword) {
  std::string_view text;
#define QV_KEYWORD(name, scopes, type, def, readers) \
  if (keyword == name) text = def;
#include "qvapi/config/keywords.def"
#undef QV_KEYWORD
  if (text.empty()) throw "not a keyword with a default";
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw "the default is not a port number";
    port = port * 10 + (c - '0');
    if (port > 65535) throw "the default is not a port number";
  }
  if (port == 0) throw "the default is not a port number";
  return port;
}

inline constexpr int kNegotiatorStream = defaultOf("NEGOTIATOR_STREAM_PORT");
inline constexpr int kNegotiatorCollector = defaultOf("NEGOTIATOR_COLLECTOR_PORT");
inline constexpr int kScheddStream = defaultOf("SCHEDD_STREAM_PORT");
inline constexpr int kScheddStatus = defaultOf("SCHEDD_STATUS_PORT");
inline constexpr int kStartdStream = defaultOf("STARTD_STREAM_PORT");
inline constexpr int kStartdDgram = defaultOf("STARTD_DGRAM_PORT");
inline constexpr int kMasterStream = defaultOf("MASTER_STREAM_PORT");
inline constexpr int kMasterDgram = defaultOf("MASTER_DGRAM_PORT");

}  // namespace Port

#endif
