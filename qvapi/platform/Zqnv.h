// The cluster suite's C interface as our programs use it: two shared libraries in the suite's
// library directory, reached through nine versioned entry points looked up by name.
//
//   resource-monitoring client library (kZqnvRmLibrary): session start (v2), select query,
//     response free, session end (v1);
//   cluster-utility library (kZqnvCuLibrary): cluster information, error fetch, error
//     release, error message, error message release (v1).
//
// Every call returns 0 on success. After a failure the pending error is fetched with the
// error fetch call, its text read with the error message call and both released.
//
// ZqnvSuite loads the two libraries from ZQNV_LIB_DIR (default kZqnvDefaultLibDir) and looks
// the nine entry points up.
//
// Thread safety: ZqnvSuite is owned by one thread; what the suite's calls allow is the suite's.
#ifndef QV_PLATFORM_ZQNV_H
#define QV_PLATFORM_ZQNV_H

#include <stdint.h>

#include "lib/string.h"

extern "C" {

typedef struct zqnv_session_rec* zqnv_session_t;
typedef struct zqnv_error_rec* zqnv_error_t;

enum zqnv_value_type { ZQNV_TEXT = 0, ZQNV_UINT32 = 1, ZQNV_INT32 = 2, ZQNV_UINT64 = 3 };

// One attribute of an answer entry.
struct zqnv_attr {
  const char* name;
  int type;  // zqnv_value_type
  union {
    const char* text;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
  } value;
};

// One entry of a select answer: its error code and message, and its attributes.
struct zqnv_entry {
  uint32_t error_code;
  const char* error_msg;
  int attr_count;
  zqnv_attr* attrs;
};

struct zqnv_response {
  int count;
  zqnv_entry* entries;
};

// The cluster information record: the peer domain's identifier at the start, its name at
// offset 64 ("IW" when no peer domain is active).
struct zqnv_cluster_info {
  char id[64];
  char name[64];
  char reserved[128];
};

// An entry's error code asking for the query again with the short attribute list.
constexpr uint32_t kZqnvAttrNotDefined = 196645;

typedef int (*zqnv_session_start_t)(int a, int b, int flags, zqnv_session_t* out);
typedef int (*zqnv_select_t)(zqnv_session_t s, const char* resource_class, const char* selection, const char** attrs,
                             int attr_count, zqnv_response** out);
typedef int (*zqnv_response_free_t)(zqnv_response* r);
typedef int (*zqnv_session_end_t)(zqnv_session_t s);
typedef int (*zqnv_cluster_info_t)(zqnv_cluster_info* out);
typedef int (*zqnv_error_fetch_t)(zqnv_error_t* out);
typedef int (*zqnv_error_release_t)(zqnv_error_t e);
typedef int (*zqnv_error_message_t)(zqnv_error_t e, char** text);
typedef int (*zqnv_error_message_release_t)(char* text);

}  // extern "C"

// Session start flags: 256 within the active peer domain, 1 on a lone workstation.
constexpr int kZqnvSessionPeerDomain = 256;
constexpr int kZqnvSessionLocal = 1;

constexpr const char* kZqnvDefaultLibDir = "/usr/sbin/zqnv/lib";
constexpr const char* kZqnvRmLibrary = "libzqnvrm.so";
constexpr const char* kZqnvCuLibrary = "libzqnvcu.so";

constexpr const char* kZqnvPeerNodeClass = "ZQNV_PeerNode";
constexpr const char* kZqnvNetworkInterfaceClass = "ZQNV_NetworkInterface";

// The versioned entry point names.
constexpr const char* kZqnvSessionStartSym = "zqnv_session_start_2";
constexpr const char* kZqnvSelectSym = "zqnv_select_1";
constexpr const char* kZqnvResponseFreeSym = "zqnv_response_free_1";
constexpr const char* kZqnvSessionEndSym = "zqnv_session_end_1";
constexpr const char* kZqnvClusterInfoSym = "zqnv_cluster_info_1";
constexpr const char* kZqnvErrorFetchSym = "zqnv_error_fetch_1";
constexpr const char* kZqnvErrorReleaseSym = "zqnv_error_release_1";
constexpr const char* kZqnvErrorMessageSym = "zqnv_error_message_1";
constexpr const char* kZqnvErrorMessageReleaseSym = "zqnv_error_message_release_1";

class ZqnvSuite {
 public:
  // How a load failed.
  enum LoadResult { LOADED = 0, OPEN_FAILED = -1, SYMBOL_MISSING = -2 };

  ZqnvSuite() = default;
  ~ZqnvSuite();
  ZqnvSuite(const ZqnvSuite&) = delete;
  ZqnvSuite& operator=(const ZqnvSuite&) = delete;

  // Loads both libraries from dir (null: ZQNV_LIB_DIR, else the default directory) and looks
  // up the nine entry points. On failure failedPath() names the library, failedSymbol() the
  // entry point ("" for an open failure) and dlerrorText() says why.
  int load(const char* dir = nullptr);

  // The suite's pending error text ("" when none can be had), fetched and released.
  string errorText();

  const string& failedPath() const { return failedPath_; }
  const string& failedSymbol() const { return failedSymbol_; }
  const string& dlerrorText() const { return dlerror_; }

  zqnv_session_start_t session_start = nullptr;
  zqnv_select_t select = nullptr;
  zqnv_response_free_t response_free = nullptr;
  zqnv_session_end_t session_end = nullptr;
  zqnv_cluster_info_t cluster_info = nullptr;
  zqnv_error_fetch_t error_fetch = nullptr;
  zqnv_error_release_t error_release = nullptr;
  zqnv_error_message_t error_message = nullptr;
  zqnv_error_message_release_t error_message_release = nullptr;

 private:
  int fail(int rc, const string& path, const char* symbol, const char* why);
  void close();

  void* rm_ = nullptr;
  void* cu_ = nullptr;
  string failedPath_;
  string failedSymbol_;
  string dlerror_;
};

#endif
