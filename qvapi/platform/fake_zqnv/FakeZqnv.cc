// The fake cluster suite: the nine entry points of Zqnv.h over a peer domain read from the
// fixture QV_FAKE_ZQNV_DB (built twice, as the resource-monitoring and the cluster-utility
// library; the .cc suffix keeps it out of the platform static library).
//
// Fixture lines ("#" starts a comment):
//   domain NAME ID                the peer domain ("IW": none active); default IW, id ""
//   node NAME                     a peer node, in answer order
//   iface NODE ATTR=VALUE ...     a network interface of NODE; attributes Name, IPAddress,
//                                 DeviceName, DevicePathName (texts), DeviceSubType,
//                                 NetworkID, PortID (unsigned 32-bit), LogicalID (signed
//                                 32-bit), NetworkID64 (unsigned 64-bit)
//
// Failures on request, QV_FAKE_ZQNV_FAIL="what:rc[,what:rc...]", read at every call:
//   session_start, session_end, cluster_info, response_free, select_nodes, select_ifaces,
//   select_ifaces_retry (the short-list query), each optionally "/NODE" for one node's
//   interface query: the call returns rc and leaves a pending error;
//   node_entry, iface_entry, iface_retry_entry: the answer's first entry carries error code rc.
// An interface query that asks for an attribute an interface lacks simply omits it.
//
// Thread safety: thread-safe (one lock around every call).
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/platform/Zqnv.h"

struct zqnv_session_rec {
  int flags;
};
struct zqnv_error_rec {
  std::string text;
};

namespace {

struct Iface {
  std::map<std::string, std::string> attrs;
};
struct Node {
  std::string name;
  std::vector<Iface> ifaces;
};
struct Domain {
  bool loaded = false;
  std::string error;
  std::string name = "IW", id;
  std::vector<Node> nodes;
};

// An answer and the storage its pointers point into.
struct Answer : zqnv_response {
  std::deque<std::string> strings;
  std::vector<zqnv_entry> entryStore;
  std::deque<std::vector<zqnv_attr>> attrStore;
};

std::mutex lock;
Domain domain;
std::string pending;  // the pending error text ("" none)
std::set<zqnv_response*> answers;
std::set<zqnv_session_rec*> sessions;

int injected(const std::string& what) {
  const char* env = getenv("QV_FAKE_ZQNV_FAIL");
  if (env == nullptr) return 0;
  std::stringstream in(env);
  std::string item;
  while (std::getline(in, item, ',')) {
    size_t colon = item.rfind(':');
    if (colon != std::string::npos && item.substr(0, colon) == what)
      return atoi(item.c_str() + colon + 1);
  }
  return 0;
}

// The injected return code for a call, recording the pending error.
int failure(const std::string& what, const std::string& node = "") {
  int rc = node.empty() ? 0 : injected(what + "/" + node);
  if (rc == 0) rc = injected(what);
  if (rc != 0) pending = "fake zqnv: " + what + " failed (" + std::to_string(rc) + ")";
  return rc;
}

int typeOf(const std::string& attr) {
  if (attr == "DeviceSubType" || attr == "NetworkID" || attr == "PortID") return ZQNV_UINT32;
  if (attr == "LogicalID") return ZQNV_INT32;
  if (attr == "NetworkID64") return ZQNV_UINT64;
  return ZQNV_TEXT;
}

bool ensureLoaded() {
  if (domain.loaded) return domain.error.empty();
  domain = Domain();
  domain.loaded = true;
  const char* path = getenv("QV_FAKE_ZQNV_DB");
  if (path == nullptr || *path == '\0') return true;  // a lone workstation
  std::ifstream in(path);
  if (!in) domain.error = std::string("cannot open ") + path;
  std::string line;
  while (domain.error.empty() && std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::stringstream words(line);
    std::vector<std::string> w;
    std::string word;
    while (words >> word) w.push_back(word);
    if (w.empty()) continue;
    if (w[0] == "domain" && (w.size() == 2 || w.size() == 3)) {
      domain.name = w[1];
      domain.id = w.size() == 3 ? w[2] : "";
    } else if (w[0] == "node" && w.size() == 2) {
      domain.nodes.push_back(Node{w[1], {}});
    } else if (w[0] == "iface" && w.size() >= 2) {
      Node* n = nullptr;
      for (Node& x : domain.nodes)
        if (x.name == w[1]) n = &x;
      if (n == nullptr) {
        domain.error = "iface for unknown node " + w[1];
        break;
      }
      Iface f;
      for (size_t i = 2; i < w.size(); i++) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) {
          domain.error = "bad attribute " + w[i];
          break;
        }
        f.attrs[w[i].substr(0, eq)] = w[i].substr(eq + 1);
      }
      n->ifaces.push_back(f);
    } else {
      domain.error = "bad line: " + line;
    }
  }
  if (!domain.error.empty()) fprintf(stderr, "fake_zqnv: %s\n", domain.error.c_str());
  return domain.error.empty();
}

// Adds one entry with the requested attributes found in values.
void addEntry(Answer& a, const std::map<std::string, std::string>& values, const char** attrs,
              int n) {
  std::vector<zqnv_attr> list;
  for (int i = 0; i < n; i++) {
    auto it = values.find(attrs[i]);
    if (it == values.end()) continue;
    zqnv_attr at{};
    a.strings.push_back(it->first);
    at.name = a.strings.back().c_str();
    at.type = typeOf(it->first);
    switch (at.type) {
      case ZQNV_UINT32: at.value.u32 = static_cast<uint32_t>(strtoul(it->second.c_str(), nullptr, 0)); break;
      case ZQNV_INT32: at.value.i32 = static_cast<int32_t>(strtol(it->second.c_str(), nullptr, 0)); break;
      case ZQNV_UINT64: at.value.u64 = strtoull(it->second.c_str(), nullptr, 0); break;
      default:
        a.strings.push_back(it->second);
        at.value.text = a.strings.back().c_str();
    }
    list.push_back(at);
  }
  a.attrStore.push_back(std::move(list));
  zqnv_entry e{};
  e.attr_count = static_cast<int>(a.attrStore.back().size());
  e.attrs = a.attrStore.back().empty() ? nullptr : a.attrStore.back().data();
  e.error_msg = "";
  a.entryStore.push_back(e);
}

void addErrorEntry(Answer& a, uint32_t code) {
  zqnv_entry e{};
  e.error_code = code;
  a.strings.push_back("fake zqnv: entry error " + std::to_string(code));
  e.error_msg = a.strings.back().c_str();
  a.entryStore.push_back(e);
}

// The node a selection "NodeNameList == \"NAME\"" names, or "".
std::string selectedNode(const char* selection) {
  if (selection == nullptr) return "";
  const char* q = strchr(selection, '"');
  if (q == nullptr) return "";
  const char* e = strchr(q + 1, '"');
  return e ? std::string(q + 1, e) : "";
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void fake_zqnv_reset() {
  std::lock_guard<std::mutex> g(lock);
  domain = Domain();
  pending.clear();
}

__attribute__((visibility("default"))) int zqnv_session_start_2(int, int, int flags,
                                                                zqnv_session_t* out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr) return 1;
  if (int rc = failure("session_start")) return rc;
  if (!ensureLoaded()) return pending = "fake zqnv: bad fixture", 1;
  auto* s = new zqnv_session_rec{flags};
  sessions.insert(s);
  *out = s;
  return 0;
}

__attribute__((visibility("default"))) int zqnv_select_1(zqnv_session_t s, const char* cls,
                                                         const char* selection,
                                                         const char** attrs, int n,
                                                         zqnv_response** out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr || cls == nullptr || sessions.count(s) == 0 || (n > 0 && attrs == nullptr))
    return pending = "fake zqnv: bad select arguments", 1;
  auto a = std::make_unique<Answer>();
  if (strcmp(cls, kZqnvPeerNodeClass) == 0) {
    if (int rc = failure("select_nodes")) return rc;
    if (uint32_t code = static_cast<uint32_t>(injected("node_entry"))) {
      addErrorEntry(*a, code);
    } else {
      for (const Node& node : domain.nodes) addEntry(*a, {{"Name", node.name}}, attrs, n);
    }
  } else if (strcmp(cls, kZqnvNetworkInterfaceClass) == 0) {
    std::string node = selectedNode(selection);
    bool retry = n < 9;
    if (int rc = failure(retry ? "select_ifaces_retry" : "select_ifaces", node)) return rc;
    uint32_t code = static_cast<uint32_t>(injected(retry ? "iface_retry_entry" : "iface_entry"));
    if (code != 0) {
      addErrorEntry(*a, code);
    } else {
      for (const Node& x : domain.nodes)
        if (x.name == node)
          for (const Iface& f : x.ifaces) addEntry(*a, f.attrs, attrs, n);
    }
  } else {
    return pending = std::string("fake zqnv: unknown resource class ") + cls, 1;
  }
  a->count = static_cast<int>(a->entryStore.size());
  a->entries = a->entryStore.empty() ? nullptr : a->entryStore.data();
  answers.insert(a.get());
  *out = a.release();
  return 0;
}

__attribute__((visibility("default"))) int zqnv_response_free_1(zqnv_response* r) {
  std::lock_guard<std::mutex> g(lock);
  if (int rc = failure("response_free")) return rc;
  if (answers.erase(r) == 0) return 1;
  delete static_cast<Answer*>(r);
  return 0;
}

__attribute__((visibility("default"))) int zqnv_session_end_1(zqnv_session_t s) {
  std::lock_guard<std::mutex> g(lock);
  if (sessions.erase(s) == 0) return pending = "fake zqnv: unknown session", 1;
  delete s;
  return failure("session_end");
}

__attribute__((visibility("default"))) int zqnv_cluster_info_1(zqnv_cluster_info* out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr) return 1;
  if (int rc = failure("cluster_info")) return rc;
  if (!ensureLoaded()) return pending = "fake zqnv: bad fixture", 1;
  memset(out, 0, sizeof *out);
  snprintf(out->id, sizeof out->id, "%s", domain.id.c_str());
  snprintf(out->name, sizeof out->name, "%s", domain.name.c_str());
  return 0;
}

// Hands over this library's pending error ("" when none).
__attribute__((visibility("default"))) void fake_zqnv_take_pending(std::string* out) {
  std::lock_guard<std::mutex> g(lock);
  *out = pending;
  pending.clear();
}

// The suite keeps one pending error for both libraries; each copy of the fake keeps its own,
// so the fetch asks the resource-monitoring library beside this one too.
__attribute__((visibility("default"))) int zqnv_error_fetch_1(zqnv_error_t* out) {
  if (out == nullptr) return 1;
  std::string text;
  fake_zqnv_take_pending(&text);
  Dl_info self;
  if (text.empty() && dladdr(reinterpret_cast<void*>(&zqnv_error_fetch_1), &self) != 0 &&
      self.dli_fname != nullptr) {
    std::string dir = self.dli_fname;
    dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    void* rm = dlopen((dir + "/" + kZqnvRmLibrary).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (rm != nullptr) {
      auto take = reinterpret_cast<void (*)(std::string*)>(dlsym(rm, "fake_zqnv_take_pending"));
      if (take != nullptr && take != &fake_zqnv_take_pending) take(&text);
      dlclose(rm);
    }
  }
  if (text.empty()) return 1;
  *out = new zqnv_error_rec{text};
  return 0;
}

__attribute__((visibility("default"))) int zqnv_error_release_1(zqnv_error_t e) {
  delete e;
  return 0;
}

__attribute__((visibility("default"))) int zqnv_error_message_1(zqnv_error_t e, char** text) {
  if (e == nullptr || text == nullptr) return 1;
  *text = strdup(e->text.c_str());
  return 0;
}

__attribute__((visibility("default"))) int zqnv_error_message_release_1(char* text) {
  free(text);
  return 0;
}

}  // extern "C"
