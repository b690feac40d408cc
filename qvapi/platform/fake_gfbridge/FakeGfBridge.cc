// The fake Gridframe bridge: a shared library with the bridge's C interface (GfBridge.h) over
// an in-memory machine, for tests and for clusters without a Gridframe control system.
// (The .cc suffix keeps it out of the platform static library: it is built only as its own
// shared library.)
//
// The machine comes from the fixture file named by QV_FAKE_GF_DB, read at the first call
// (and again after fake_gf_reset()). Lines, blanks between words, "#" starts a comment:
//   torus X Y Z [bpsize A B C] [nodecards N] [splitx]
//       the machine: X*Y*Z BPs "R<x><y><z>" (two digits each when a size exceeds 10), one
//       switch per BP and dimension "S<X|Y|Z>_<bp>", in each dimension a wire from the BP into
//       its switch and one back, a ring of switch wires per line (size > 1), and with splitx
//       extra X wires from each switch to the one two positions on (X >= 4). N node cards per
//       BP (default 16) "N00".. in four quarters. BP size default 8 8 8.
//   bp ID state S | sdf 0/1 | sdb 0/1          component overrides (bridge codes)
//   switch ID state S
//   wire ID state S
//   nodecard BP NC state S
//   partition ID [state S] [owner U] [connection C] [bps A,B] [nodecards BP:N00,N01]
//             [users U1,U2] [mode M]
//   job NUMBER NAME PARTITION STATE
// A bad fixture makes every call fail with 1; the reason goes to the message stream (or
// standard error before one is set).
//
// Writes: rm_add_partition stores a new partition (free, id "GFP<n>"); pm_create_partition
// puts it in state 2, pm_destroy_partition in state 0; rm_remove_partition deletes it; users
// are added and removed by name. Component states derive from the partitions: a BP carries the
// first busy partition on it (else the first one listing it), SDB is set when a busy small
// partition holds node cards of it, a switch lists the connections of every partition that
// sets it.
//
// Failures on request: QV_FAKE_GF_FAIL="call:rc[,call:rc...]", read at every call, where
// call is a function name (rm_get_GFK, pm_create_partition ...) or rm_get_data/N and
// rm_set_data/N for one specification.
//
// Thread safety: thread-safe (one lock around every call).
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/platform/GfBridge.h"

namespace {

enum Kind {
  K_MACHINE, K_BP, K_SWITCH, K_WIRE, K_PORT, K_NODECARD, K_NODECARD_LIST, K_PARTITION,
  K_PARTITION_LIST, K_JOB, K_JOB_LIST,
};

struct NodeCard {
  std::string id;
  int quarter = 0;
  int state = 0;
  int ioNodes = 1;
};
struct BP {
  std::string id;
  std::array<int, 3> loc{};
  int state = 0;
  int sdf = 0;
  int sdb = -1;  // -1: derived from the partitions
  std::vector<NodeCard> cards;
};
struct Switch {
  std::string id, bp;
  int dim = 0;
  int state = 0;
};
struct End {
  std::string comp;
  int port = 0;
};
struct Wire {
  std::string id;
  int state = 0;
  End from, to;
};
struct Conn {
  int to = 0, from = 0;
};
struct SwitchSetting {
  std::string id;
  std::vector<Conn> conns;
};
struct Partition {
  std::string id, owner, description;
  int state = 0;
  int connection = 0;
  int mode = 0;
  int small = 0;
  std::string images[4];
  std::vector<std::string> bps, nodecards, users;
  std::vector<SwitchSetting> switches;
};
struct Job {
  int number = 0;
  std::string name, partition;
  int state = 0;
};

struct Db {
  bool loaded = false;
  std::string error;  // non-empty: the fixture was bad
  std::array<int, 3> msize{}, bpsize{8, 8, 8};
  std::vector<BP> bps;
  std::vector<Switch> switches;
  std::vector<Wire> wires;
  std::vector<Partition> parts;
  std::vector<Job> jobs;
  int nextPartition = 1;
};

std::mutex lock;
Db db;
FILE* sayStream = nullptr;
int sayLevel = 0;

void say(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(int level, const char* fmt, ...) {
  if (level > sayLevel) return;
  FILE* f = sayStream ? sayStream : stderr;
  va_list ap;
  va_start(ap, fmt);
  fputs("fake_gfbridge: ", f);
  vfprintf(f, fmt, ap);
  fputc('\n', f);
  fflush(f);
  va_end(ap);
}

// ---- records handed to the caller -------------------------------------------------------------

struct TextList {
  std::vector<std::string> items;
  size_t cursor = 0;
};

}  // namespace

// A snapshot record: values by specification, child lists by their first/next numbers.
struct rm_record {
  Kind kind;
  std::map<int, int> ints;
  std::map<int, std::string> texts;
  std::map<int, std::array<int, 3>> triples;
  std::map<int, unsigned char> flags;
  struct List {
    std::vector<std::unique_ptr<rm_record>> items;
    size_t cursor = 0;
  };
  std::map<int, List> lists;        // keyed by the "first" specification
  std::map<int, TextList> textLists;  // keyed by the "first" specification
  std::map<int, std::unique_ptr<rm_record>> ends;  // wire ends (33, 34)
  std::vector<Conn> conns;
  std::vector<std::pair<std::string, int>> connParts;
  size_t connCursor = 0;
  bool writable = false;  // made by rm_new_*: rm_set_data accepted
  explicit rm_record(Kind k) : kind(k) {}
};

namespace {

// The first/next pairs and the count of each list.
struct ListDef {
  int count, first, next;
};
const ListDef kLists[] = {
    {RM_BPNum, RM_FirstBP, RM_NextBP},
    {RM_SwitchNum, RM_FirstSwitch, RM_NextSwitch},
    {RM_WireNum, RM_FirstWire, RM_NextWire},
    {RM_PartitionBPNum, RM_PartitionFirstBP, RM_PartitionNextBP},
    {RM_PartitionSwitchNum, RM_PartitionFirstSwitch, RM_PartitionNextSwitch},
    {RM_PartitionNodeCardNum, RM_PartitionFirstNodeCard, RM_PartitionNextNodeCard},
    {RM_PartitionUsersNum, RM_PartitionFirstUser, RM_PartitionNextUser},
    {RM_PartListSize, RM_PartListFirstPart, RM_PartListNextPart},
    {RM_JobListSize, RM_JobListFirstJob, RM_JobListNextJob},
    {RM_NodeCardListSize, RM_NodeCardListFirst, RM_NodeCardListNext},
};

const ListDef* listOf(int spec) {
  for (const ListDef& d : kLists)
    if (spec == d.count || spec == d.first || spec == d.next) return &d;
  return nullptr;
}

// ---- injected failures ------------------------------------------------------------------------

int injected(const char* call, int spec = -1) {
  const char* env = getenv("QV_FAKE_GF_FAIL");
  if (env == nullptr) return 0;
  std::string want = call;
  if (spec >= 0) want += "/" + std::to_string(spec);
  std::stringstream in(env);
  std::string item;
  while (std::getline(in, item, ',')) {
    size_t colon = item.rfind(':');
    if (colon == std::string::npos) continue;
    if (item.substr(0, colon) == want) return atoi(item.c_str() + colon + 1);
  }
  return 0;
}

// ---- the fixture ------------------------------------------------------------------------------

std::string bpName(int x, int y, int z, bool wide) {
  char b[32];
  snprintf(b, sizeof b, wide ? "R%02d%02d%02d" : "R%d%d%d", x, y, z);
  return b;
}

const char kDimChar[] = {'X', 'Y', 'Z'};

std::string switchName(int d, const std::string& bp) { return std::string("S") + kDimChar[d] + "_" + bp; }

void addWire(Db& m, const std::string& from, int fport, const std::string& to, int tport,
             const char* sep) {
  Wire w;
  w.id = from + sep + to;
  w.from = End{from, fport};
  w.to = End{to, tport};
  m.wires.push_back(w);
}

// Switch ports: 1 in from the BP, 2 out to the BP, 3 ring in, 4 ring out, 5 split in, 6 split
// out. BP ports: 2d+1 out to the switch of dimension d, 2d+2 in from it.
void buildTorus(Db& m, int X, int Y, int Z, int cards, bool splitx) {
  m.msize = {X, Y, Z};
  bool wide = X > 10 || Y > 10 || Z > 10;
  std::vector<std::string> ids;
  for (int z = 0; z < Z; z++)
    for (int y = 0; y < Y; y++)
      for (int x = 0; x < X; x++) {
        BP bp;
        bp.id = bpName(x, y, z, wide);
        bp.loc = {x, y, z};
        for (int i = 0; i < cards; i++) {
          char n[16];
          snprintf(n, sizeof n, "N%02d", i);
          NodeCard c;
          c.id = n;
          c.quarter = cards >= 4 ? i * 4 / cards : 4;
          bp.cards.push_back(c);
        }
        ids.push_back(bp.id);
        m.bps.push_back(bp);
      }
  auto at = [&](int x, int y, int z) { return ids[x + X * (y + Y * z)]; };
  for (const BP& bp : m.bps)
    for (int d = 0; d < 3; d++) {
      Switch s;
      s.id = switchName(d, bp.id);
      s.bp = bp.id;
      s.dim = d;
      m.switches.push_back(s);
    }
  for (const BP& bp : m.bps)
    for (int d = 0; d < 3; d++) {
      addWire(m, bp.id, 2 * d + 1, switchName(d, bp.id), 1, ">");
      addWire(m, switchName(d, bp.id), 2, bp.id, 2 * d + 2, ">");
    }
  const int size[3] = {X, Y, Z};
  for (const BP& bp : m.bps)
    for (int d = 0; d < 3; d++) {
      if (size[d] < 2) continue;
      std::array<int, 3> n = bp.loc;
      n[d] = (n[d] + 1) % size[d];
      addWire(m, switchName(d, bp.id), 4, switchName(d, at(n[0], n[1], n[2])), 3, ">");
    }
  if (splitx && X >= 4)
    for (const BP& bp : m.bps) {
      std::array<int, 3> n = bp.loc;
      n[0] = (n[0] + 2) % X;
      addWire(m, switchName(0, bp.id), 6, switchName(0, at(n[0], n[1], n[2])), 5, ">>");
    }
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

bool toInt(const std::string& s, int& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  long l = strtol(s.c_str(), &end, 10);
  if (*end != '\0' || l < -1000000000L || l > 1000000000L) return false;
  v = static_cast<int>(l);
  return true;
}

BP* findBP(Db& m, const std::string& id) {
  for (BP& b : m.bps)
    if (b.id == id) return &b;
  return nullptr;
}
NodeCard* findCard(BP* bp, const std::string& id) {
  if (bp == nullptr) return nullptr;
  for (NodeCard& c : bp->cards)
    if (c.id == id) return &c;
  return nullptr;
}
Partition* findPart(Db& m, const std::string& id) {
  for (Partition& p : m.parts)
    if (p.id == id) return &p;
  return nullptr;
}

// One fixture line; "" or the reason it is refused.
std::string fixtureLine(Db& m, const std::vector<std::string>& w) {
  const std::string& what = w[0];
  if (what == "torus") {
    int X, Y, Z;
    if (w.size() < 4 || !toInt(w[1], X) || !toInt(w[2], Y) || !toInt(w[3], Z) || X < 1 ||
        Y < 1 || Z < 1 || X * Y * Z > 4096)
      return "torus needs three sizes of at least 1";
    if (!m.bps.empty()) return "a second torus line";
    int cards = 16;
    bool splitx = false;
    for (size_t i = 4; i < w.size(); i++) {
      if (w[i] == "splitx") {
        splitx = true;
      } else if (w[i] == "nodecards" && i + 1 < w.size() && toInt(w[i + 1], cards) &&
                 cards >= 0 && cards <= 64) {
        i++;
      } else if (w[i] == "bpsize" && i + 3 < w.size() && toInt(w[i + 1], m.bpsize[0]) &&
                 toInt(w[i + 2], m.bpsize[1]) && toInt(w[i + 3], m.bpsize[2])) {
        i += 3;
      } else {
        return "bad torus option " + w[i];
      }
    }
    buildTorus(m, X, Y, Z, cards, splitx);
    return "";
  }
  if (m.bps.empty()) return "the torus line must come first";
  auto stateArg = [&](size_t i, int& v) { return i + 1 < w.size() && toInt(w[i + 1], v); };
  if (what == "bp" && w.size() == 4) {
    BP* bp = findBP(m, w[1]);
    if (bp == nullptr) return "no BP " + w[1];
    int v;
    if (!stateArg(2, v)) return "bad value";
    if (w[2] == "state") bp->state = v;
    else if (w[2] == "sdf") bp->sdf = v != 0;
    else if (w[2] == "sdb") bp->sdb = v != 0;
    else return "bad BP attribute " + w[2];
    return "";
  }
  if ((what == "switch" || what == "wire") && w.size() == 4 && w[2] == "state") {
    int v;
    if (!stateArg(2, v)) return "bad state";
    if (what == "switch") {
      for (Switch& s : m.switches)
        if (s.id == w[1]) return s.state = v, "";
    } else {
      for (Wire& x : m.wires)
        if (x.id == w[1]) return x.state = v, "";
    }
    return "no " + what + " " + w[1];
  }
  if (what == "nodecard" && w.size() == 5 && w[3] == "state") {
    NodeCard* c = findCard(findBP(m, w[1]), w[2]);
    int v;
    if (c == nullptr) return "no node card " + w[1] + " " + w[2];
    if (!stateArg(3, v)) return "bad state";
    c->state = v;
    return "";
  }
  if (what == "partition" && w.size() >= 2 && w.size() % 2 == 0) {
    Partition p;
    p.id = w[1];
    if (findPart(m, p.id) != nullptr) return "partition " + p.id + " twice";
    for (size_t i = 2; i + 1 < w.size(); i += 2) {
      const std::string& k = w[i];
      const std::string& v = w[i + 1];
      if (k == "state" || k == "connection" || k == "mode") {
        int n;
        if (!toInt(v, n)) return "bad " + k;
        (k == "state" ? p.state : k == "connection" ? p.connection : p.mode) = n;
      } else if (k == "owner") {
        p.owner = v;
      } else if (k == "bps") {
        p.bps = splitList(v);
        for (const std::string& b : p.bps)
          if (findBP(m, b) == nullptr) return "no BP " + b;
      } else if (k == "nodecards") {
        size_t colon = v.find(':');
        if (colon == std::string::npos) return "nodecards needs BP:list";
        BP* bp = findBP(m, v.substr(0, colon));
        if (bp == nullptr) return "no BP " + v.substr(0, colon);
        p.bps = {bp->id};
        p.nodecards = splitList(v.substr(colon + 1));
        for (const std::string& c : p.nodecards)
          if (findCard(bp, c) == nullptr) return "no node card " + c;
        p.small = 1;
      } else if (k == "users") {
        p.users = splitList(v);
      } else {
        return "bad partition attribute " + k;
      }
    }
    if (p.bps.empty()) return "partition " + p.id + " has no BPs";
    m.parts.push_back(p);
    return "";
  }
  if (what == "job" && w.size() == 5) {
    Job j;
    if (!toInt(w[1], j.number) || !toInt(w[4], j.state)) return "bad job number or state";
    j.name = w[2];
    j.partition = w[3] == "-" ? "" : w[3];
    m.jobs.push_back(j);
    return "";
  }
  return "unknown statement " + what;
}

// Loads the fixture once; false (with db.error set) when it is missing or bad.
bool ensureLoaded() {
  if (db.loaded) return db.error.empty();
  db = Db();
  db.loaded = true;
  const char* path = getenv("QV_FAKE_GF_DB");
  if (path == nullptr || *path == '\0') {
    db.error = "QV_FAKE_GF_DB is not set";
  } else {
    std::ifstream in(path);
    if (!in) db.error = std::string("cannot open ") + path;
    std::string line;
    int n = 0;
    while (db.error.empty() && std::getline(in, line)) {
      n++;
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      std::stringstream words(line);
      std::vector<std::string> w;
      std::string word;
      while (words >> word) w.push_back(word);
      if (w.empty()) continue;
      std::string why = fixtureLine(db, w);
      if (!why.empty()) db.error = std::string(path) + ", line " + std::to_string(n) + ": " + why;
    }
    if (db.error.empty() && db.bps.empty()) db.error = std::string(path) + ": no torus line";
  }
  if (!db.error.empty()) {
    say(0, "%s", db.error.c_str());
    return false;
  }
  return true;
}

// ---- snapshots --------------------------------------------------------------------------------

bool busy(const Partition& p) { return p.state != 0; }

// The partition shown on a BP (or node card): the first busy one holding it, else the first.
const Partition* partitionOn(const std::string& bp, const std::string* card) {
  const Partition* first = nullptr;
  for (const Partition& p : db.parts) {
    bool holds = false;
    for (const std::string& b : p.bps) holds = holds || b == bp;
    if (holds && card != nullptr) {
      holds = false;
      for (const std::string& c : p.nodecards) holds = holds || c == *card;
    }
    if (!holds) continue;
    if (busy(p)) return &p;
    if (first == nullptr) first = &p;
  }
  return first;
}

std::unique_ptr<rm_record> nodeCardRec(const BP& bp, const NodeCard& c) {
  auto r = std::make_unique<rm_record>(K_NODECARD);
  r->texts[RM_NodeCardID] = c.id;
  r->ints[RM_NodeCardQuarter] = c.quarter;
  r->ints[RM_NodeCardState] = c.state;
  r->ints[RM_NodeCardIONodes] = c.ioNodes;
  const Partition* p = partitionOn(bp.id, &c.id);
  r->texts[RM_NodeCardPartID] = p ? p->id : "";
  r->ints[RM_NodeCardPartState] = p ? p->state : 0;
  return r;
}

std::unique_ptr<rm_record> bpRec(const BP& bp) {
  auto r = std::make_unique<rm_record>(K_BP);
  r->texts[RM_BPID] = bp.id;
  r->ints[RM_BPState] = bp.state;
  r->triples[RM_BPLoc] = bp.loc;
  const Partition* p = partitionOn(bp.id, nullptr);
  r->texts[RM_BPPartID] = p ? p->id : "";
  r->ints[RM_BPPartState] = p ? p->state : 0;
  int sdb = 0;
  for (const Partition& q : db.parts)
    if (q.small && busy(q) && !q.bps.empty() && q.bps[0] == bp.id) sdb = 1;
  r->flags[RM_BPSDB] = static_cast<unsigned char>(bp.sdb >= 0 ? bp.sdb : sdb);
  r->flags[RM_BPSDF] = static_cast<unsigned char>(bp.sdf);
  return r;
}

std::unique_ptr<rm_record> switchRec(const Switch& s) {
  auto r = std::make_unique<rm_record>(K_SWITCH);
  r->texts[RM_SwitchID] = s.id;
  r->texts[RM_SwitchBPID] = s.bp;
  r->ints[RM_SwitchState] = s.state;
  r->ints[RM_SwitchDim] = s.dim;
  for (const Partition& p : db.parts)
    for (const SwitchSetting& set : p.switches)
      if (set.id == s.id)
        for (const Conn& c : set.conns) {
          r->conns.push_back(c);
          r->connParts.emplace_back(p.id, p.state);
        }
  r->ints[RM_SwitchConnNum] = static_cast<int>(r->conns.size());
  return r;
}

std::unique_ptr<rm_record> endRec(const End& e) {
  auto r = std::make_unique<rm_record>(K_PORT);
  r->texts[RM_PortCompID] = e.comp;
  r->ints[RM_PortID] = e.port;
  return r;
}

std::unique_ptr<rm_record> wireRec(const Wire& w) {
  auto r = std::make_unique<rm_record>(K_WIRE);
  r->texts[RM_WireID] = w.id;
  r->ints[RM_WireState] = w.state;
  r->ends[RM_WireFromPort] = endRec(w.from);
  r->ends[RM_WireToPort] = endRec(w.to);
  r->texts[RM_WirePartID] = "";
  r->ints[RM_WirePartState] = 0;
  return r;
}

void putList(rm_record& r, int first, std::vector<std::unique_ptr<rm_record>> items) {
  const ListDef* d = listOf(first);
  r.ints[d->count] = static_cast<int>(items.size());
  r.lists[first].items = std::move(items);
}

void putTexts(rm_record& r, int first, const std::vector<std::string>& items) {
  const ListDef* d = listOf(first);
  r.ints[d->count] = static_cast<int>(items.size());
  r.textLists[first].items = items;
}

std::unique_ptr<rm_record> partitionRec(const Partition& p) {
  auto r = std::make_unique<rm_record>(K_PARTITION);
  r->texts[RM_PartitionID] = p.id;
  r->ints[RM_PartitionState] = p.state;
  r->ints[RM_PartitionConnection] = p.connection;
  r->texts[RM_PartitionUserName] = p.owner;
  for (int i = 0; i < 4; i++) r->texts[RM_PartitionMloaderImg + i] = p.images[i];
  r->ints[RM_PartitionMode] = p.mode;
  r->texts[RM_PartitionDescription] = p.description;
  r->flags[RM_PartitionSmall] = static_cast<unsigned char>(p.small);
  std::vector<std::unique_ptr<rm_record>> bps, sws, cards;
  for (const std::string& b : p.bps)
    if (const BP* bp = findBP(db, b)) bps.push_back(bpRec(*bp));
  for (const SwitchSetting& s : p.switches) {
    auto sr = std::make_unique<rm_record>(K_SWITCH);
    sr->texts[RM_SwitchID] = s.id;
    sr->conns = s.conns;
    for (size_t i = 0; i < s.conns.size(); i++) sr->connParts.emplace_back(p.id, p.state);
    sr->ints[RM_SwitchConnNum] = static_cast<int>(s.conns.size());
    sws.push_back(std::move(sr));
  }
  BP* first = p.bps.empty() ? nullptr : findBP(db, p.bps[0]);
  for (const std::string& c : p.nodecards)
    if (NodeCard* nc = findCard(first, c)) cards.push_back(nodeCardRec(*first, *nc));
  putList(*r, RM_PartitionFirstBP, std::move(bps));
  putList(*r, RM_PartitionFirstSwitch, std::move(sws));
  putList(*r, RM_PartitionFirstNodeCard, std::move(cards));
  putTexts(*r, RM_PartitionFirstUser, p.users);
  return r;
}

std::unique_ptr<rm_record> jobRec(const Job& j) {
  auto r = std::make_unique<rm_record>(K_JOB);
  r->ints[RM_JobState] = j.state;
  r->texts[RM_JobID] = j.name;
  r->texts[RM_JobPartitionID] = j.partition;
  r->ints[RM_JobDBJobID] = j.number;
  return r;
}

bool filterSelects(int filter, int all, int state) {
  if (filter == all) return true;
  return state >= 0 && state < 31 && (filter & (1 << state)) != 0;
}

char* dupText(const std::string& s) { return strdup(s.c_str()); }

// Releases a record the caller was given; false when it is null or of another kind.
bool freeRec(rm_handle r, Kind k) {
  if (r == nullptr || r->kind != k) return false;
  delete r;
  return true;
}

// ---- reads and writes -------------------------------------------------------------------------

int getData(rm_handle r, int spec, void* out) {
  if (r == nullptr || out == nullptr) return 1;
  if (auto it = r->ints.find(spec); it != r->ints.end()) {
    *static_cast<int*>(out) = it->second;
    return 0;
  }
  if (auto it = r->texts.find(spec); it != r->texts.end()) {
    *static_cast<char**>(out) = dupText(it->second);
    return 0;
  }
  if (auto it = r->triples.find(spec); it != r->triples.end()) {
    memcpy(out, it->second.data(), sizeof(int) * 3);
    return 0;
  }
  if (auto it = r->flags.find(spec); it != r->flags.end()) {
    *static_cast<unsigned char*>(out) = it->second;
    return 0;
  }
  if (auto it = r->ends.find(spec); it != r->ends.end()) {
    *static_cast<rm_handle*>(out) = it->second.get();
    return 0;
  }
  if (spec == RM_SwitchFirstConnection || spec == RM_SwitchNextConnection) {
    if (spec == RM_SwitchFirstConnection) r->connCursor = 0;
    else r->connCursor++;
    if (r->connCursor >= r->conns.size()) return 1;
    rm_connection* c = static_cast<rm_connection*>(out);
    c->to_port = r->conns[r->connCursor].to;
    c->from_port = r->conns[r->connCursor].from;
    c->part_id = dupText(r->connParts[r->connCursor].first);
    c->part_state = r->connParts[r->connCursor].second;
    return 0;
  }
  const ListDef* d = listOf(spec);
  if (d == nullptr) return 1;
  if (auto it = r->lists.find(d->first); it != r->lists.end()) {
    rm_record::List& l = it->second;
    if (spec == d->first) l.cursor = 0;
    else l.cursor++;
    if (l.cursor >= l.items.size()) return 1;
    *static_cast<rm_handle*>(out) = l.items[l.cursor].get();
    return 0;
  }
  if (auto it = r->textLists.find(d->first); it != r->textLists.end()) {
    TextList& l = it->second;
    if (spec == d->first) l.cursor = 0;
    else l.cursor++;
    if (l.cursor >= l.items.size()) return 1;
    *static_cast<char**>(out) = dupText(l.items[l.cursor]);
    return 0;
  }
  return 1;
}

// The value types rm_set_data takes, per record kind.
int setData(rm_handle r, int spec, void* value) {
  if (r == nullptr || value == nullptr || !r->writable) return 1;
  auto text = [&]() -> std::string {
    const char* s = *static_cast<char**>(value);
    return s ? s : "";
  };
  auto appendChild = [&](int first, rm_handle child, Kind k) {
    if (child == nullptr || child->kind != k) return 1;
    auto copy = std::make_unique<rm_record>(k);
    copy->texts = child->texts;
    copy->ints = child->ints;
    copy->conns = child->conns;
    rm_record::List& l = r->lists[first];
    if (spec == first) l.items.clear();
    l.items.push_back(std::move(copy));
    return 0;
  };
  switch (r->kind) {
    case K_PARTITION:
      switch (spec) {
        case RM_PartitionUserName: case RM_PartitionMloaderImg: case RM_PartitionBlrtsImg:
        case RM_PartitionLinuxImg: case RM_PartitionRamdiskImg: case RM_PartitionDescription:
          r->texts[spec] = text();
          return 0;
        case RM_PartitionConnection: case RM_PartitionMode: case RM_PartitionBPNum:
        case RM_PartitionSwitchNum: case RM_PartitionNodeCardNum:
          r->ints[spec] = *static_cast<int*>(value);
          return 0;
        case RM_PartitionSmall:
          r->flags[spec] = *static_cast<unsigned char*>(value);
          return 0;
        case RM_PartitionFirstBP: case RM_PartitionNextBP:
          return appendChild(RM_PartitionFirstBP, *static_cast<rm_handle*>(value), K_BP);
        case RM_PartitionFirstSwitch: case RM_PartitionNextSwitch:
          return appendChild(RM_PartitionFirstSwitch, *static_cast<rm_handle*>(value), K_SWITCH);
        case RM_PartitionFirstNodeCard: case RM_PartitionNextNodeCard:
          return appendChild(RM_PartitionFirstNodeCard, *static_cast<rm_handle*>(value),
                             K_NODECARD);
      }
      return 1;
    case K_BP:
      if (spec != RM_BPID) return 1;
      r->texts[spec] = text();
      return 0;
    case K_NODECARD:
      if (spec != RM_NodeCardID) return 1;
      r->texts[spec] = text();
      return 0;
    case K_SWITCH:
      if (spec == RM_SwitchID) {
        r->texts[spec] = text();
        return 0;
      }
      if (spec == RM_SwitchConnNum) {
        r->ints[spec] = *static_cast<int*>(value);
        return 0;
      }
      if (spec == RM_SwitchFirstConnection || spec == RM_SwitchNextConnection) {
        const rm_connection* c = static_cast<const rm_connection*>(value);
        if (spec == RM_SwitchFirstConnection) r->conns.clear();
        r->conns.push_back(Conn{c->to_port, c->from_port});
        return 0;
      }
      return 1;
    default:
      return 1;
  }
}

// Checks a new partition record against the machine and stores it; "" or the reason.
std::string addPartition(rm_handle r) {
  Partition p;
  auto& bps = r->lists[RM_PartitionFirstBP].items;
  auto& sws = r->lists[RM_PartitionFirstSwitch].items;
  auto& cards = r->lists[RM_PartitionFirstNodeCard].items;
  if (bps.empty()) return "a partition needs at least one BP";
  if (r->ints.count(RM_PartitionBPNum) && r->ints[RM_PartitionBPNum] != static_cast<int>(bps.size()))
    return "BP count does not match the BPs given";
  for (auto& b : bps) {
    std::string id = b->texts[RM_BPID];
    if (findBP(db, id) == nullptr) return "no BP " + id;
    p.bps.push_back(id);
  }
  p.small = r->flags.count(RM_PartitionSmall) ? r->flags[RM_PartitionSmall] : 0;
  if (p.small) {
    if (p.bps.size() != 1) return "a small partition lies on one BP";
    for (auto& c : cards) {
      std::string id = c->texts[RM_NodeCardID];
      if (findCard(findBP(db, p.bps[0]), id) == nullptr) return "no node card " + id;
      p.nodecards.push_back(id);
    }
    if (p.nodecards.empty()) return "a small partition needs node cards";
  }
  for (auto& s : sws) {
    SwitchSetting set;
    set.id = s->texts[RM_SwitchID];
    bool known = false;
    for (const Switch& m : db.switches) known = known || m.id == set.id;
    if (!known) return "no switch " + set.id;
    set.conns = s->conns;
    p.switches.push_back(set);
  }
  p.owner = r->texts[RM_PartitionUserName];
  p.description = r->texts[RM_PartitionDescription];
  for (int i = 0; i < 4; i++) p.images[i] = r->texts[RM_PartitionMloaderImg + i];
  p.connection = r->ints.count(RM_PartitionConnection) ? r->ints[RM_PartitionConnection] : 0;
  p.mode = r->ints.count(RM_PartitionMode) ? r->ints[RM_PartitionMode] : 0;
  char id[32];
  do {
    snprintf(id, sizeof id, "GFP%d", db.nextPartition++);
  } while (findPart(db, id) != nullptr);
  p.id = id;
  db.parts.push_back(p);
  r->texts[RM_PartitionID] = p.id;
  r->ints[RM_PartitionState] = 0;
  return "";
}

int newRecord(rm_handle* out, Kind k, const char* call) {
  if (out == nullptr) return 1;
  if (int rc = injected(call)) return rc;
  auto* r = new rm_record(k);
  r->writable = true;
  *out = r;
  return 0;
}

int freeNew(rm_handle r, Kind k, const char* call) {
  if (int rc = injected(call)) return rc;
  return freeRec(r, k) ? 0 : 1;
}

}  // namespace

// ---- the bridge interface ---------------------------------------------------------------------

extern "C" {

__attribute__((visibility("default"))) void fake_gf_reset() {
  std::lock_guard<std::mutex> g(lock);
  db = Db();
}

__attribute__((visibility("default"))) int rm_get_GFK(rm_GFK* out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr) return 1;
  if (int rc = injected("rm_get_GFK")) return rc;
  if (!ensureLoaded()) return 1;
  auto m = std::make_unique<rm_record>(K_MACHINE);
  m->triples[RM_BPSize] = db.bpsize;
  m->triples[RM_Msize] = db.msize;
  std::vector<std::unique_ptr<rm_record>> bps, sws, wires;
  for (const BP& b : db.bps) bps.push_back(bpRec(b));
  for (const Switch& s : db.switches) sws.push_back(switchRec(s));
  for (const Wire& w : db.wires) wires.push_back(wireRec(w));
  putList(*m, RM_FirstBP, std::move(bps));
  putList(*m, RM_FirstSwitch, std::move(sws));
  putList(*m, RM_FirstWire, std::move(wires));
  *out = m.release();
  return 0;
}

__attribute__((visibility("default"))) int rm_free_GFK(rm_GFK m) {
  std::lock_guard<std::mutex> g(lock);
  if (int rc = injected("rm_free_GFK")) return rc;
  return freeRec(m, K_MACHINE) ? 0 : 1;
}

__attribute__((visibility("default"))) int rm_get_data(rm_handle r, int spec, void* out) {
  std::lock_guard<std::mutex> g(lock);
  if (int rc = injected("rm_get_data", spec)) return rc;
  if (int rc = injected("rm_get_data")) return rc;
  return getData(r, spec, out);
}

__attribute__((visibility("default"))) int rm_set_data(rm_handle r, int spec, void* value) {
  std::lock_guard<std::mutex> g(lock);
  if (int rc = injected("rm_set_data", spec)) return rc;
  if (int rc = injected("rm_set_data")) return rc;
  return setData(r, spec, value);
}

__attribute__((visibility("default"))) int rm_get_partition(const char* id, rm_partition* out) {
  std::lock_guard<std::mutex> g(lock);
  if (id == nullptr || out == nullptr) return 1;
  if (int rc = injected("rm_get_partition")) return rc;
  if (!ensureLoaded()) return 1;
  const Partition* p = findPart(db, id);
  if (p == nullptr) return 1;
  *out = partitionRec(*p).release();
  return 0;
}

__attribute__((visibility("default"))) int rm_free_partition(rm_partition p) {
  std::lock_guard<std::mutex> g(lock);
  if (int rc = injected("rm_free_partition")) return rc;
  return freeRec(p, K_PARTITION) ? 0 : 1;
}

__attribute__((visibility("default"))) int rm_get_partitions(int filter, rm_partition_list* out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr) return 1;
  if (int rc = injected("rm_get_partitions")) return rc;
  if (!ensureLoaded()) return 1;
  auto l = std::make_unique<rm_record>(K_PARTITION_LIST);
  std::vector<std::unique_ptr<rm_record>> items;
  for (const Partition& p : db.parts)
    if (filterSelects(filter, RM_PARTITION_ALL, p.state)) items.push_back(partitionRec(p));
  putList(*l, RM_PartListFirstPart, std::move(items));
  *out = l.release();
  return 0;
}

__attribute__((visibility("default"))) int rm_free_partition_list(rm_partition_list l) {
  std::lock_guard<std::mutex> g(lock);
  if (int rc = injected("rm_free_partition_list")) return rc;
  return freeRec(l, K_PARTITION_LIST) ? 0 : 1;
}

__attribute__((visibility("default"))) int rm_get_nodecards(const char* bp, rm_nodecard_list* out) {
  std::lock_guard<std::mutex> g(lock);
  if (bp == nullptr || out == nullptr) return 1;
  if (int rc = injected("rm_get_nodecards")) return rc;
  if (!ensureLoaded()) return 1;
  const BP* b = findBP(db, bp);
  if (b == nullptr) return 1;
  auto l = std::make_unique<rm_record>(K_NODECARD_LIST);
  std::vector<std::unique_ptr<rm_record>> items;
  for (const NodeCard& c : b->cards) items.push_back(nodeCardRec(*b, c));
  putList(*l, RM_NodeCardListFirst, std::move(items));
  *out = l.release();
  return 0;
}

__attribute__((visibility("default"))) int rm_free_nodecard_list(rm_nodecard_list l) {
  std::lock_guard<std::mutex> g(lock);
  if (int rc = injected("rm_free_nodecard_list")) return rc;
  return freeRec(l, K_NODECARD_LIST) ? 0 : 1;
}

__attribute__((visibility("default"))) int rm_get_job(int number, rm_job* out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr) return 1;
  if (int rc = injected("rm_get_job")) return rc;
  if (!ensureLoaded()) return 1;
  for (const Job& j : db.jobs)
    if (j.number == number) {
      *out = jobRec(j).release();
      return 0;
    }
  return 1;
}

__attribute__((visibility("default"))) int rm_free_job(rm_job j) {
  std::lock_guard<std::mutex> g(lock);
  if (int rc = injected("rm_free_job")) return rc;
  return freeRec(j, K_JOB) ? 0 : 1;
}

__attribute__((visibility("default"))) int rm_get_jobs(int filter, rm_job_list* out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr) return 1;
  if (int rc = injected("rm_get_jobs")) return rc;
  if (!ensureLoaded()) return 1;
  auto l = std::make_unique<rm_record>(K_JOB_LIST);
  std::vector<std::unique_ptr<rm_record>> items;
  for (const Job& j : db.jobs)
    if (filterSelects(filter, RM_JOB_ALL, j.state)) items.push_back(jobRec(j));
  putList(*l, RM_JobListFirstJob, std::move(items));
  *out = l.release();
  return 0;
}

__attribute__((visibility("default"))) int rm_free_job_list(rm_job_list l) {
  std::lock_guard<std::mutex> g(lock);
  if (int rc = injected("rm_free_job_list")) return rc;
  return freeRec(l, K_JOB_LIST) ? 0 : 1;
}

__attribute__((visibility("default"))) int rm_new_partition(rm_partition* out) {
  std::lock_guard<std::mutex> g(lock);
  return newRecord(out, K_PARTITION, "rm_new_partition");
}
__attribute__((visibility("default"))) int rm_new_BP(rm_BP* out) {
  std::lock_guard<std::mutex> g(lock);
  return newRecord(out, K_BP, "rm_new_BP");
}
__attribute__((visibility("default"))) int rm_new_nodecard(rm_nodecard* out) {
  std::lock_guard<std::mutex> g(lock);
  return newRecord(out, K_NODECARD, "rm_new_nodecard");
}
__attribute__((visibility("default"))) int rm_new_switch(rm_switch* out) {
  std::lock_guard<std::mutex> g(lock);
  return newRecord(out, K_SWITCH, "rm_new_switch");
}
__attribute__((visibility("default"))) int rm_free_BP(rm_BP r) {
  std::lock_guard<std::mutex> g(lock);
  return freeNew(r, K_BP, "rm_free_BP");
}
__attribute__((visibility("default"))) int rm_free_nodecard(rm_nodecard r) {
  std::lock_guard<std::mutex> g(lock);
  return freeNew(r, K_NODECARD, "rm_free_nodecard");
}
__attribute__((visibility("default"))) int rm_free_switch(rm_switch r) {
  std::lock_guard<std::mutex> g(lock);
  return freeNew(r, K_SWITCH, "rm_free_switch");
}

__attribute__((visibility("default"))) int rm_add_partition(rm_partition p) {
  std::lock_guard<std::mutex> g(lock);
  if (p == nullptr || p->kind != K_PARTITION || !p->writable) return 1;
  if (int rc = injected("rm_add_partition")) return rc;
  if (!ensureLoaded()) return 1;
  std::string why = addPartition(p);
  if (!why.empty()) {
    say(0, "rm_add_partition refused: %s", why.c_str());
    return 1;
  }
  say(1, "partition %s added", p->texts[RM_PartitionID].c_str());
  return 0;
}

__attribute__((visibility("default"))) int rm_remove_partition(const char* id) {
  std::lock_guard<std::mutex> g(lock);
  if (id == nullptr) return 1;
  if (int rc = injected("rm_remove_partition")) return rc;
  if (!ensureLoaded()) return 1;
  for (size_t i = 0; i < db.parts.size(); i++)
    if (db.parts[i].id == id) {
      db.parts.erase(db.parts.begin() + static_cast<long>(i));
      say(1, "partition %s removed", id);
      return 0;
    }
  return 1;
}

namespace {
int setPartitionState(const char* id, int state, const char* call) {
  std::lock_guard<std::mutex> g(lock);
  if (id == nullptr) return 1;
  if (int rc = injected(call)) return rc;
  if (!ensureLoaded()) return 1;
  Partition* p = findPart(db, id);
  if (p == nullptr) return 1;
  p->state = state;
  say(1, "%s %s: state %d", call, id, state);
  return 0;
}

int changeUser(const char* id, const char* user, bool add, const char* call) {
  std::lock_guard<std::mutex> g(lock);
  if (id == nullptr || user == nullptr || *user == '\0') return 1;
  if (int rc = injected(call)) return rc;
  if (!ensureLoaded()) return 1;
  Partition* p = findPart(db, id);
  if (p == nullptr) return 1;
  for (size_t i = 0; i < p->users.size(); i++)
    if (p->users[i] == user) {
      if (!add) p->users.erase(p->users.begin() + static_cast<long>(i));
      return 0;
    }
  if (!add) return 1;
  p->users.push_back(user);
  return 0;
}
}  // namespace

__attribute__((visibility("default"))) int pm_create_partition(const char* id) {
  return setPartitionState(id, 2, "pm_create_partition");
}
__attribute__((visibility("default"))) int pm_destroy_partition(const char* id) {
  return setPartitionState(id, 0, "pm_destroy_partition");
}
__attribute__((visibility("default"))) int rm_add_part_user(const char* id, const char* user) {
  return changeUser(id, user, true, "rm_add_part_user");
}
__attribute__((visibility("default"))) int rm_remove_part_user(const char* id, const char* user) {
  return changeUser(id, user, false, "rm_remove_part_user");
}

__attribute__((visibility("default"))) void setSayMessageParams(FILE* stream, int level) {
  std::lock_guard<std::mutex> g(lock);
  sayStream = stream;
  sayLevel = level;
}

}  // extern "C"
