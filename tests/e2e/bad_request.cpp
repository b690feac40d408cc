// qv_bad_request: sends broken requests to a daemon of QORVA_CONFIG's cluster over
// authenticated connections, as the user it runs as, and waits until the daemon has dealt with
// each (an answer or the end of the connection). The end-to-end tests use it to show that the
// daemon goes on serving.
//
//   qv_bad_request <cm|schedd|startd|master> <transaction number> <garbage|cut>
//   qv_bad_request sweep <cm|schedd|startd|master> <seed> [every] [skip=N,N...]
//
// garbage: the transaction's request record holds a record of a type no program knows,
// followed by junk; cut: the request record announces more bytes than are sent, and the
// connection ends in the middle of it. Prints "dealt with: answered" or "dealt with: closed
// unanswered" and exits 0 once the daemon answered or closed; exits 1 (with the reason on
// stderr) when the request could not be sent or the daemon neither answered nor closed within
// 30 seconds.
//
// sweep: every transaction number, each in several broken forms (class Sweep below), the
// random ones drawn from seed, so a run repeats; with every, also a filled record of each
// known class on each number (some 13,000 requests a daemon, for a search by hand); skip
// leaves the numbers it lists out (for a search as a daemon's own user, its stop orders). Prints
// how many requests were sent and answered and exits 0 when the daemon dealt with all of
// them; exits 1 naming the request it did not deal with, or the last one before it stopped
// taking connections.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/Factory.h"
#include "qvapi/element/QvType.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/process/ApiProcess.h"

namespace {

void putInt(std::vector<unsigned char>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

bool writeAll(int fd, const std::vector<unsigned char>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Waits until the daemon writes something or closes: 1 it wrote, 0 it closed without a word,
// -1 neither within ms.
int awaitDaemon(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && errno == ECONNRESET) return 0;  // closed with some of the request unread
  return n > 0 ? 1 : n == 0 ? 0 : -1;
}

struct Daemon {
  const char* name;
  int code;  // the control word's low nibble
  string host;
  int port;
};

bool daemonNamed(const char* name, const ApiSettings& s, Daemon* d) {
  const Daemon all[] = {{"cm", kOriginNegotiator, s.cmHost, s.cmPort},
                        {"schedd", kOriginSchedd, s.localHost, s.scheddPort},
                        {"startd", kOriginStartd, s.localHost, s.startdPort},
                        {"master", kOriginMaster, s.masterHost, s.masterPort}};
  for (const Daemon& a : all) {
    if (strcmp(a.name, name) != 0) continue;
    *d = a;
    return true;
  }
  return false;
}

// The control word of number from origin to the daemon of code, packed by hand: a hostile
// peer may name a daemon as its own sender, which routeWord refuses to write.
unsigned anyControlWord(int origin, int code, int number) {
  return (static_cast<unsigned>(origin) << 28) | ((static_cast<unsigned>(code) & 0xFu) << 24) |
         (static_cast<unsigned>(number) & 0x00FFFFFFu);
}

// What became of one request.
enum class Dealt { kAnswered, kClosed, kNeither, kNoConnection, kNotSent };

// body as one record: the last-fragment mark and a fragment length of announced bytes.
std::vector<unsigned char> oneFragment(const std::vector<unsigned char>& body, uint32_t announced) {
  std::vector<unsigned char> record;
  putInt(record, 0x80000000u | announced);
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

// Opens a connection to d, sends the control word (origin, d's code, number) in a record of its
// own and then wire (framed by the caller), half-closes when told, and waits for the daemon's
// answer or its end of the connection.
Dealt sendRequest(const ApiSettings& settings, const Daemon& d, int origin, int number,
                  const std::vector<unsigned char>& wire, bool halfClose, string& why) {
  std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, d.host.c_str(), d.port, why);
  if (!c) return Dealt::kNoConnection;
  if (!c->begin(anyControlWord(origin, d.code, number)) || !c->stream().flush()) {
    why = "the control word could not be sent";
    return Dealt::kNotSent;
  }
  const int fd = c->stream().get_fd();
  if (!writeAll(fd, wire)) {
    // A daemon may close a connection it refuses before the request is all there.
    if (errno == EPIPE || errno == ECONNRESET) return Dealt::kClosed;
    why.sprintf("the request could not be sent: %s", strerror(errno));
    return Dealt::kNotSent;
  }
  if (halfClose) shutdown(fd, SHUT_WR);
  const int dealt = awaitDaemon(fd, 30000);
  return dealt > 0 ? Dealt::kAnswered : dealt == 0 ? Dealt::kClosed : Dealt::kNeither;
}

// A request record holding a record of a type no program registers, followed by junk.
std::vector<unsigned char> garbageBody() {
  std::vector<unsigned char> body;
  putInt(body, QV_CONTEXT);
  putInt(body, 250);
  for (int i = 0; i < 6; i++) putInt(body, 0xFFFFFFFFu);
  return body;
}

int single(const ApiSettings& settings, const Daemon& d, int number, bool cut) {
  const std::vector<unsigned char> body = garbageBody();
  string why;
  // A cut request announces 4096 bytes and ends in the middle of them.
  const Dealt dealt = sendRequest(settings, d, ApiConnection::kCommandCode, number,
                                  oneFragment(body, cut ? 4096u : static_cast<uint32_t>(body.size())), cut, why);
  if (dealt == Dealt::kNoConnection || dealt == Dealt::kNotSent) {
    fprintf(stderr, "qv_bad_request: %s\n", why.c_str());
    return 1;
  }
  if (dealt == Dealt::kNeither) {
    fprintf(stderr, "qv_bad_request: the daemon neither answered nor closed the connection\n");
    return 1;
  }
  printf("dealt with: %s\n", dealt == Dealt::kAnswered ? "answered" : "closed unanswered");
  return 0;
}

// Fills every simple field with a value drawn from the edges a handler must stand: limits of
// the numbers, empty, long and format-like texts, paths that climb, names of users and jobs.
class EdgeFiller : public FieldVisitor {
 public:
  explicit EdgeFiller(std::mt19937_64& rng) : rng_(rng) {}
  void field(int, int& v) override {
    const int edges[] = {0, 1, -1, 2, 65534, INT_MAX, INT_MIN, static_cast<int>(rng_())};
    v = edges[rng_() % 8];
  }
  void field(int, int64_t& v) override {
    const int64_t edges[] = {0, 1, -1, INT64_MAX, INT64_MIN, static_cast<int64_t>(rng_())};
    v = edges[rng_() % 6];
  }
  void field(int, double& v) override {
    const double edges[] = {
        0.0, -1.0, 1e308, -1e308, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    v = edges[rng_() % 6];
  }
  void field(int, string& v) override { v = text().c_str(); }
  void field(int, std::vector<string>& v) override {
    v.clear();
    for (int n = static_cast<int>(rng_() % 4); n > 0; n--) v.push_back(text().c_str());
  }
  void field(int spec, std::vector<int>& v) override {
    v.clear();
    for (int n = static_cast<int>(rng_() % 4); n > 0; n--) field(spec, v.emplace_back());
  }
  void field(int spec, std::vector<int64_t>& v) override {
    v.clear();
    for (int n = static_cast<int>(rng_() % 4); n > 0; n--) field(spec, v.emplace_back());
  }
  void embedded(int, ModelContext& r) override { r.visitFields(*this); }
  void ref(int, RefSlot&) override {}
  void list(int, RecordListBase&) override {}

 private:
  std::string text() {
    switch (rng_() % 10) {
      case 0: return "";
      case 1: return "%s%n%x%s";
      case 2: return "../../../../etc/passwd";
      case 3: return std::string(5000, 'a');
      case 4: return "root";
      case 5: return "qvtest";
      case 6: return "localhost.1.0";
      case 7: return "localhost.999999999.2147483647";
      case 8: return "*";
      default: {
        std::string t(1 + rng_() % 40, ' ');
        for (char& c : t) c = static_cast<char>(1 + rng_() % 255);
        return t;
      }
    }
  }
  std::mt19937_64& rng_;
};

// The sweep's requests to every transaction number. From a command: the broken record, a cut
// one, one announcing 2 GB, empty fragments before a record, random bytes, and records of
// classes drawn from the seed, empty and filled (plain values or edges), behind a few small
// numbers and before a few junk bytes. Under each daemon's origin: a filled record. Each
// request is one connection of its own, with the caller's own credential.
class Sweep {
 public:
  Sweep(const ApiSettings& settings, const Daemon& d, uint64_t seed) : settings_(settings), d_(d), seed_(seed) {
    for (int sub = 0; sub < Factory::kMaxSubType; sub++) {
      Context* made = Context::allocate_context(sub);
      if (made == nullptr) continue;
      made->get_ref("sweep");
      made->rel_ref("sweep");
      classes_.push_back(sub);
    }
  }

  // With everyClass, each number also gets a filled record of every class, alone. The
  // numbers marked in skip are left out.
  int run(bool everyClass, const std::vector<bool>& skip) {
    const int origins[] = {kOriginSchedd, kOriginNegotiator, kOriginStartd, kOriginStarter, kOriginMaster};
    for (int number = 0; number < kTransactionCount; number++) {
      if (skip[number]) continue;
      std::mt19937_64 rng(seed_ * 1000003u + static_cast<uint64_t>(number));
      const int cmd = ApiConnection::kCommandCode;
      const std::vector<unsigned char> garbage = garbageBody();
      if (!send(cmd, number, "garbage", oneFragment(garbage, garbage.size()))) return 1;
      if (!send(cmd, number, "cut", oneFragment(garbage, 4096))) return 1;
      if (!send(cmd, number, "a record announcing 2 GB", oneFragment(garbage, 0x7FFFFFFFu))) return 1;
      std::vector<unsigned char> empties;
      for (int i = 0; i < 10000; i++) putInt(empties, 0);  // fragments of no bytes, none the last
      const std::vector<unsigned char> last = oneFragment(garbage, garbage.size());
      empties.insert(empties.end(), last.begin(), last.end());
      if (!send(cmd, number, "10,000 empty fragments", empties)) return 1;
      std::vector<unsigned char> noise(1 + rng() % 512);
      for (unsigned char& b : noise) b = static_cast<unsigned char>(rng());
      if (!send(cmd, number, "random bytes", oneFragment(noise, noise.size()))) return 1;
      for (const bool full : {false, true}) {
        const std::vector<unsigned char> body = recordBody(rng, cmd, number, full);
        if (!send(cmd, number, full ? "a filled record" : "an empty record", oneFragment(body, body.size()))) return 1;
      }
      for (const int origin : origins) {
        const std::vector<unsigned char> body = recordBody(rng, origin, number, true);
        if (!send(origin, number, "a filled record, as a daemon", oneFragment(body, body.size()))) return 1;
      }
      for (size_t i = 0; everyClass && i < classes_.size(); i++) {
        const std::vector<unsigned char> body = recordBody(rng, cmd, number, true, classes_[i]);
        if (!send(cmd, number, "a filled record of each class", oneFragment(body, body.size()))) return 1;
      }
    }
    printf("sent %d requests to the %s: %d answered, %d closed unanswered\n", sent_, d_.name, answered_,
           sent_ - answered_);
    return 0;
  }

 private:
  // Up to two small numbers, a record of a class drawn from rng, and up to eight junk bytes;
  // given a class, a record of that class alone.
  std::vector<unsigned char> recordBody(std::mt19937_64& rng, int origin, int number, bool full, int sub = -1) {
    std::vector<unsigned char> body;
    const uint32_t small[] = {0, 1, 2, 3, 0xFFFFFFFFu, 0x7FFFFFFFu};
    const bool alone = sub >= 0;
    for (int n = alone ? 0 : static_cast<int>(rng() % 3); n > 0; n--) putInt(body, small[rng() % 6]);
    if (!alone) sub = classes_[rng() % classes_.size()];
    Context* made = Context::allocate_context(sub);
    made->get_ref("sweep");
    if (auto* rec = dynamic_cast<ModelContext*>(made); rec != nullptr && full) {
      // Half the filled records hold plain values the records' own checks take, half edges.
      if (rng() % 2 == 0) {
        model_test::Filler fill;
        rec->visitFields(fill);
        model_test::makeValid(*rec);
      } else {
        EdgeFiller fill(rng);
        rec->visitFields(fill);
      }
    }
    const std::string bytes = model_test::encodedBytes(*made, anyControlWord(origin, d_.code, number));
    made->rel_ref("sweep");
    body.insert(body.end(), bytes.begin(), bytes.end());
    for (int n = alone ? 0 : static_cast<int>(rng() % 9); n > 0; n--) body.push_back(static_cast<unsigned char>(rng()));
    return body;
  }

  // false once the daemon failed one: it neither answered nor closed, or no longer takes
  // connections (the request before is then the one that stopped it).
  // Every request is half-closed after it: a daemon that waits for more finds the end.
  bool send(int origin, int number, const char* form, const std::vector<unsigned char>& wire) {
    string why;
    const Dealt dealt = sendRequest(settings_, d_, origin, number, wire, true, why);
    const std::string what = describe(origin, number, form);
    if (dealt == Dealt::kNoConnection) {
      fprintf(stderr, "qv_bad_request: the %s takes no connection after %s: %s\n", d_.name, last_.c_str(), why.c_str());
      return false;
    }
    if (dealt == Dealt::kNotSent) {
      fprintf(stderr, "qv_bad_request: %s: %s\n", what.c_str(), why.c_str());
      return false;
    }
    if (dealt == Dealt::kNeither) {
      fprintf(stderr, "qv_bad_request: the %s neither answered nor closed %s\n", d_.name, what.c_str());
      return false;
    }
    sent_++;
    if (dealt == Dealt::kAnswered) answered_++;
    last_ = what;
    return true;
  }

  static std::string describe(int origin, int number, const char* form) {
    return "transaction " + std::to_string(number) + " from origin " + std::to_string(origin) + " (" + form + ")";
  }

  const ApiSettings& settings_;
  const Daemon d_;
  const uint64_t seed_;
  std::vector<int> classes_;
  int sent_ = 0;
  int answered_ = 0;
  std::string last_ = "the sweep's start";
};

bool startUp() {
  signal(SIGPIPE, SIG_IGN);
  try {
    ApiProcess::create(1);
  } catch (QvError* e) {
    fprintf(stderr, "qv_bad_request: %s", e->text().c_str());
    delete e;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool sweep = argc >= 4 && strcmp(argv[1], "sweep") == 0;
  bool every = false;
  std::vector<bool> skip(kTransactionCount, false);
  for (int i = 4; sweep && i < argc; i++) {
    if (strcmp(argv[i], "every") == 0) {
      every = true;
    } else if (strncmp(argv[i], "skip=", 5) == 0) {
      for (char* at = argv[i] + 5; *at != '\0';) {
        char* end = nullptr;
        const long n = strtol(at, &end, 10);
        if (end == at || n < 0 || n >= kTransactionCount || (*end != ',' && *end != '\0')) {
          sweep = false;
          break;
        }
        skip[n] = true;
        at = *end == ',' ? end + 1 : end;
      }
    } else {
      sweep = false;
    }
  }
  const bool one =
      argc == 4 && strcmp(argv[1], "sweep") != 0 && (strcmp(argv[3], "garbage") == 0 || strcmp(argv[3], "cut") == 0);
  if (!sweep && !one) {
    fprintf(stderr,
            "usage: qv_bad_request <cm|schedd|startd|master> <transaction number> <garbage|cut>\n"
            "       qv_bad_request sweep <cm|schedd|startd|master> <seed> [every] [skip=N,N...]\n");
    return 2;
  }
  if (!startUp()) return 1;
  const ApiSettings settings = ApiSettings::current();
  Daemon d;
  if (!daemonNamed(sweep ? argv[2] : argv[1], settings, &d)) {
    fprintf(stderr, "qv_bad_request: no daemon %s\n", sweep ? argv[2] : argv[1]);
    return 2;
  }
  if (sweep) return Sweep(settings, d, strtoull(argv[3], nullptr, 10)).run(every, skip);
  return single(settings, d, atoi(argv[2]), strcmp(argv[3], "cut") == 0);
}
