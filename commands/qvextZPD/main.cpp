// qvextZPD: drafts the machine and adapter stanzas of the administration file from the active
// peer domain of the ZQNV cluster suite. Stanzas go to standard output, messages to standard
// error; the program opens the message catalogue itself and uses no daemon framework.
//
// Exit status: 0 when everything worked, else the status of the last failure met.
#include <arpa/inet.h>
#include <getopt.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nl_types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/version.h"
#include "qvapi/platform/Zqnv.h"

namespace {

const char* const CmdName = "qvextZPD";
constexpr int kSet = 40;

nl_catd gCatalog = reinterpret_cast<nl_catd>(-1);

const char* text(int set, int number, const char* fallback) {
  if (gCatalog == reinterpret_cast<nl_catd>(-1)) return fallback;
  return catgets(gCatalog, set, number, fallback);
}

// A catalogued message of set 40 on out, with the program name as %1$s.
void say(FILE* out, int number, const char* fallback, ...) __attribute__((format(printf, 3, 4)));
void say(FILE* out, int number, const char* fallback, ...) {
  va_list ap;
  va_start(ap, fallback);
  vfprintf(out, text(kSet, number, fallback), ap);
  va_end(ap);
}

constexpr const char* kUsage = "%1$s: Usage: qvextZPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n";
constexpr const char* kHelp =
    "%1$s: Usage: qvextZPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n\t -H : display long help information.\n\t "
    "-? : display usage.\n\t -v : display version number.\n\t -m : generate only machine stanzas.\n\t -a : the adapter "
    "name to use for the machine stanza\n\n\tThis command extracts information for the machine and adapter stanzas "
    "from the\n\tcurrently active ZQNV Peer Domain.\n\n";

struct myAdapter {
  std::string name, ip_address, device_name, device_path_name;
  uint32_t sub_type = 0;
  int32_t logical_id = -1;
  uint32_t network_id = 0;
  uint64_t network_id64 = 0;
  uint32_t port_id = 0;
  std::string stanza_name, adapter_name, network_type, interface_address, interface_name, logical_id_text, adapter_type,
      css_type, device_driver_name, network_id_text, port_number;
};

struct myMachine {
  std::string name, stanza_name, adapter_stanzas, alias, multilink_address, multilink_list;
  std::vector<myAdapter> adapters;
  int adapter_found = 0;
};

bool begins(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

void join(std::string& list, const std::string& item, const char* sep) {
  if (!list.empty()) list += sep;
  list += item;
}

class Extractor {
 public:
  int run(int argc, char** argv);

 private:
  void options(int argc, char** argv);
  bool load();
  void peerDomain();
  void machines();
  void interfaces(myMachine& m);
  bool fill(myMachine& m, const zqnv_response* r);
  void endSession();
  void complete();
  void print();
  // The suite's pending error text.
  std::string suiteError() { return suite_.errorText().c_str(); }

  ZqnvSuite suite_;
  std::string adapterName_;
  bool adapterStanzas_ = true;
  std::string domainName_, domainId_, date_;
  char localHost_[257] = {};
  zqnv_session_t session_ = nullptr;
  bool goesOn_ = true;
  bool peerDomain_ = false;
  int status_ = 0;
  std::vector<myMachine> machines_;
};

void Extractor::options(int argc, char** argv) {
  for (int i = 0; i < argc; i++) {
    if (std::strncmp(argv[i], "-?", 2) == 0) {
      say(stdout, 1, kUsage, CmdName);
      exit(0);
    }
  }
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "va:H?m")) != -1;) {
    if (c > 'a') adapterStanzas_ = false;
    switch (c) {
      case 'H': say(stdout, 2, kHelp, CmdName); exit(0);
      case 'v':
        printf(text(1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"), CmdName, qv_release(), qv_build_level(),
               qv_build_date(), qv_os_text(), 131);
        exit(0);
      case 'm': break;
      case 'a': adapterName_ = optarg; break;
      default: say(stderr, 1, kUsage, CmdName); exit(1);
    }
  }
}

bool Extractor::load() {
  const char* dir = getenv("ZQNV_LIB_DIR");
  int rc = suite_.load(dir != nullptr && *dir != '\0' ? dir : kZqnvDefaultLibDir);
  if (rc == ZqnvSuite::OPEN_FAILED) {
    say(stderr, 16,
        "%1$s: 2512-690 Unable to open the file %2$s for processing: %3$s. Verify that ZQNV is installed.\n", CmdName,
        suite_.failedPath().c_str(), suite_.dlerrorText().c_str());
    status_ = 20;
    return false;
  }
  if (rc != ZqnvSuite::LOADED) {
    say(stderr, 17, "%1$s: 2512-691 Unable to obtain address of \"%2$s\" symbol in ZQNV library %3$s: %4$s.\n", CmdName,
        suite_.failedSymbol().c_str(), suite_.failedPath().c_str(), suite_.dlerrorText().c_str());
    status_ = 21;
    return false;
  }
  return true;
}

void Extractor::peerDomain() {
  zqnv_cluster_info info{};
  int rc = suite_.cluster_info(&info);
  if (rc != 0) {
    say(stderr, 3,
        "%1$s: 2512-677 Machine and adapter information for the current ZQNV Peer Domain cannot be obtained. The "
        "cluster information call returned the error code %2$d while determining the active cluster.\n",
        CmdName, rc);
    goesOn_ = false;
    status_ = 16;
    return;
  }
  domainId_.assign(info.id, strnlen(info.id, sizeof info.id));
  domainName_.assign(info.name, strnlen(info.name, sizeof info.name));
  if (domainName_ == "IW") {
    say(stderr, 4,
        "%1$s: 2512-678 Machine and adapter information for the current ZQNV Peer Domain cannot be obtained. The "
        "cluster information call returned the cluster name %2$s, which indicates an Independent Workstation where no "
        "cluster has been started. The extracted data will contain information only for the local machine "
        "\"%3$s\".\n",
        CmdName, domainName_.c_str(), localHost_);
    status_ = 10;
  } else {
    peerDomain_ = true;
  }
  rc = suite_.session_start(0, 0, peerDomain_ ? kZqnvSessionPeerDomain : kZqnvSessionLocal, &session_);
  if (rc != 0) {
    session_ = nullptr;
    say(stderr, 5, "%1$s: 2512-679 Unable to start tqw session. Error code %2$d, error message:\n%3$s\n", CmdName, rc,
        suiteError().c_str());
    goesOn_ = false;
    status_ = 17;
  }
}

void Extractor::machines() {
  if (!peerDomain_) {
    myMachine m;
    m.name = localHost_;
    machines_.push_back(m);
    return;
  }
  const char* attrs[] = {"Name"};
  zqnv_response* r = nullptr;
  int rc = suite_.select(session_, kZqnvPeerNodeClass, nullptr, attrs, 1, &r);
  if (rc != 0) {
    say(stderr, 6,
        "%1$s: 2512-680 The active cluster could not be queried for peer node data. The select query call returned "
        "the error code %2$d and the error message %3$s.\n",
        CmdName, rc, suiteError().c_str());
    goesOn_ = false;
    status_ = 18;
    return;
  }
  if (r != nullptr && r->count > 0 && r->entries[0].error_code != 0) {
    say(stderr, 7,
        "%1$s: 2512-681 The active cluster could not be queried for peer node data. The select query call returned "
        "successfully, but the retrieved data contains the error code %2$d and the error message %3$s.\n",
        CmdName, static_cast<int>(r->entries[0].error_code),
        r->entries[0].error_msg != nullptr ? r->entries[0].error_msg : "");
    goesOn_ = false;
    status_ = 19;
  } else {
    for (int i = 0; r != nullptr && i < r->count; i++) {
      myMachine m;
      for (int a = 0; a < r->entries[i].attr_count; a++) {
        const zqnv_attr& at = r->entries[i].attrs[a];
        if (at.name != nullptr && std::strcmp(at.name, "Name") == 0 && at.type == ZQNV_TEXT && at.value.text)
          m.name = at.value.text;
      }
      machines_.push_back(m);
    }
  }
  if (r != nullptr) suite_.response_free(r);
}

bool Extractor::fill(myMachine& m, const zqnv_response* r) {
  for (int i = 0; i < r->count; i++) {
    myAdapter a;
    for (int k = 0; k < r->entries[i].attr_count; k++) {
      const zqnv_attr& at = r->entries[i].attrs[k];
      if (at.name == nullptr) continue;
      const std::string n = at.name;
      const char* t = at.type == ZQNV_TEXT && at.value.text != nullptr ? at.value.text : "";
      if (n == "Name") a.name = t;
      if (n == "DeviceName") a.device_name = t;
      if (n == "DevicePathName") a.device_path_name = t;
      if (n == "IPAddress") a.ip_address = t;
      if (n == "DeviceSubType") a.sub_type = at.value.u32;
      if (n == "LogicalID") a.logical_id = at.value.i32;
      if (n == "NetworkID") a.network_id = at.value.u32;
      if (n == "NetworkID64") a.network_id64 = at.value.u64;
      if (n == "PortID") a.port_id = at.value.u32;
    }
    m.adapters.push_back(a);
  }
  return true;
}

void Extractor::interfaces(myMachine& m) {
  const std::string selection = "NodeNameList == \"" + m.name + "\"";
  const char* full[] = {"IPAddress", "Name",      "DeviceName",  "DevicePathName", "DeviceSubType",
                        "LogicalID", "NetworkID", "NetworkID64", "PortID"};
  const char* shortList[] = {"IPAddress", "Name", "DeviceName", "DeviceSubType", "LogicalID", "NetworkID"};
  auto queryFailed = [&](int rc) {
    say(stderr, 8,
        "%1$s: 2512-682 OSI \"%2$s\" could not be queried for network interface data. The select query call returned "
        "the error code %3$d and the error message %4$s.\n",
        CmdName, m.name.c_str(), rc, suiteError().c_str());
    status_ = 5;
  };
  auto entryFailed = [&](const zqnv_entry& e) {
    say(stderr, 9,
        "%1$s: 2512-683 OSI \"%2$s\" could not be queried for network interface data. The select query call returned "
        "successfully, but the retrieved data contains the error code %3$d and the error message %4$s.\n",
        CmdName, m.name.c_str(), static_cast<int>(e.error_code), e.error_msg != nullptr ? e.error_msg : "");
    status_ = 6;
  };
  zqnv_response* r = nullptr;
  int rc = suite_.select(session_, kZqnvNetworkInterfaceClass, selection.c_str(), full, 9, &r);
  if (rc != 0) {
    queryFailed(rc);
    return;
  }
  if (r != nullptr && r->count > 0 && r->entries[0].error_code == kZqnvAttrNotDefined) {
    suite_.response_free(r);
    r = nullptr;
    rc = suite_.select(session_, kZqnvNetworkInterfaceClass, selection.c_str(), shortList, 6, &r);
    if (rc != 0) {
      queryFailed(rc);
      return;
    }
  }
  if (r != nullptr && r->count > 0 && r->entries[0].error_code != 0) {
    entryFailed(r->entries[0]);
  } else if (r != nullptr) {
    fill(m, r);
  }
  if (r != nullptr) suite_.response_free(r);
}

void Extractor::endSession() {
  if (session_ == nullptr) return;
  int rc = suite_.session_end(session_);
  session_ = nullptr;
  if (rc != 0) {
    say(stderr, 10, "%1$s: 2512-684 Unable to end tqw session. Error code %2$d, error message:\n%3$s\n", CmdName, rc,
        suiteError().c_str());
    if (status_ == 0) status_ = 1;
  }
}

// The host name of an IPv4 address, "" when it has none.
std::string hostOf(const std::string& address) {
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) return "";
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return "";
  return host;
}

void Extractor::complete() {
  for (myMachine& m : machines_) {
    m.stanza_name = m.name;
    for (myAdapter& a : m.adapters) {
      a.interface_address = a.ip_address;
      a.interface_name = hostOf(a.ip_address);
      if (a.interface_name.empty()) {
        say(stderr, 11,
            "%1$s: 2512-685 Unable to convert interface address \"%2$s\" to name in OSI \"%3$s\". Using unconverted "
            "interface address as the name.\n",
            CmdName, a.ip_address.c_str(), m.name.c_str());
        a.interface_name = a.ip_address;
      }
      a.stanza_name = a.interface_name;
      a.adapter_name = a.name;
      if (!adapterName_.empty() && a.adapter_name == adapterName_) {
        m.stanza_name = a.interface_name;
        m.adapter_found = 1;
      }
      const bool large = a.sub_type == 9314 || a.sub_type == 9315 || a.sub_type == 32;
      switch (a.sub_type) {
        case 1: a.network_type = "ethernet"; break;
        case 32: a.network_type = a.adapter_type = "InfiniBand"; break;
        case 774: a.network_type = "fddi"; break;
        case 800: a.network_type = "token_ring"; break;
        case 9314: a.network_type = a.adapter_type = "VOLQ"; break;
        case 9315: a.network_type = a.adapter_type = "TurboEthernet"; break;
        case 9696:
        case 9697:
        case 9698:
        case 9699:
          a.network_type = a.adapter_type = "Switch_Network_Interface_For_TVB";
          join(m.multilink_list, a.name, ",");
          break;
        default:
          if (begins(a.name, "css") || begins(a.name, "sn")) {
            a.network_type = "switch";
          } else if (begins(a.name, "ml")) {
            a.network_type = "multilink";
            m.multilink_address = a.interface_address;
          } else if (begins(a.name, "en")) {
            a.network_type = "ethernet";
          } else {
            a.network_type = "unknown";
          }
      }
      if (a.network_type == "switch") join(m.multilink_list, a.name, ",");
      if (a.logical_id != -1)
        a.logical_id_text =
            large ? std::to_string(static_cast<uint32_t>(a.logical_id) & 0xffffu) : std::to_string(a.logical_id);
      if (begins(a.name, "css")) {
        a.css_type = "unknown_css_type";
        say(stderr, 13,
            "%1$s: 2512-687 Unable to process adapters of type \"%2$s\". The adapter stanza for adapter \"%3$s\" in "
            "OSI \"%4$s\" will be generated with css_type=%5$s.\n",
            CmdName, "CSS", a.name.c_str(), m.stanza_name.c_str(), "unknown_css_type");
      }
      a.device_driver_name = a.sub_type == 9314 || a.sub_type == 9315 ? a.device_path_name : a.device_name;
      if (a.device_driver_name.empty() && begins(a.name, "sn"))
        say(stderr, 15,
            "%1$s: 2512-689 The DeviceName is missing from the returned TQW data of the network interface for "
            "adapter \"%2$s\" with address \"%3$s\" for the OSI (machine) \"%4$s\". This may cause errors when "
            "attempting to use the adapter or load the switch table.\n",
            CmdName, a.stanza_name.c_str(), a.interface_address.c_str(), m.name.c_str());
      if (a.network_id64 != 0)
        a.network_id_text = std::to_string(a.network_id64);
      else if (a.network_id != 0)
        a.network_id_text = std::to_string(a.network_id);
      if (large) a.port_number = std::to_string(a.port_id);
    }
  }
  for (myMachine& m : machines_) {
    for (const myAdapter& a : m.adapters) {
      join(m.adapter_stanzas, a.stanza_name, " ");
      if (a.stanza_name != m.stanza_name && !begins(a.name, "sn")) join(m.alias, a.stanza_name, " ");
    }
  }
}

void Extractor::print() {
  printf("\n#%s: Cluster = \"%s\" ID = \"%s\" on %s", CmdName, domainName_.c_str(), domainId_.c_str(), date_.c_str());
  auto line = [](const char* key, const std::string& value) {
    if (!value.empty()) printf("\t%s = %s\n", key, value.c_str());
  };
  for (const myMachine& m : machines_) {
    if (!m.stanza_name.empty()) printf("\n%s: type = machine\n", m.stanza_name.c_str());
    if (!adapterName_.empty() && !m.adapter_found) {
      fflush(stdout);
      say(stderr, 14,
          "%1$s: 2512-688 The \"-a\" parameter was specified but no adapters of type \"%2$s\" could be found for the "
          "OSI (machine) \"%3$s\". The peer node name is used for this machine stanza name.\n",
          CmdName, adapterName_.c_str(), m.name.c_str());
    }
    if (adapterStanzas_) line("adapter_stanzas", m.adapter_stanzas);
    line("alias", m.alias);
    if (!adapterStanzas_) continue;
    for (const myAdapter& a : m.adapters) {
      printf("\n%s: type = adapter\n", a.stanza_name.c_str());
      line("adapter_name", a.adapter_name);
      line("network_type", a.network_type);
      line("interface_address", a.interface_address);
      line("interface_name", a.interface_name);
      if (begins(a.name, "sn")) line("multilink_address", m.multilink_address);
      if (a.network_type == "multilink" && !m.multilink_address.empty()) line("multilink_list", m.multilink_list);
      line("logical_id", a.logical_id_text);
      line("adapter_type", a.adapter_type);
      line("css_type", a.css_type);
      line("device_driver_name", a.device_driver_name);
      line("network_id", a.network_id_text);
      line("port_number", a.port_number);
    }
  }
  fflush(stdout);
}

int Extractor::run(int argc, char** argv) {
  time_t now = qv_time();
  char buf[64];
  date_ = ctime_r(&now, buf) != nullptr ? buf : "\n";
  gethostname(localHost_, sizeof localHost_ - 1);
  setlocale(LC_ALL, "");
  gCatalog = catopen("qorva.cat", NL_CAT_LOCALE);
  options(argc, argv);
  if (!load()) return status_;
  peerDomain();
  if (goesOn_) machines();
  if (goesOn_)
    for (myMachine& m : machines_) interfaces(m);
  endSession();
  if (goesOn_) {
    complete();
    print();
  }
  return status_;
}

}  // namespace

int main(int argc, char** argv) {
  Extractor e;
  int rc = e.run(argc, argv);
  if (gCatalog != reinterpret_cast<nl_catd>(-1)) catclose(gCatalog);
  return rc;
}
