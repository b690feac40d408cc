// The fake Gridframe bridge: a shared library with the bridge's C interface (GfBridge.h) over
// a simulated control system, for tests and for clusters without a Gridframe control system.
// (The .cc suffix keeps it out of the platform static library: it is built only as its own
// shared library.)
//
// The database (FakeGfStore.h) is the description named by QV_FAKE_GF_DB, what the
// administrator or a test writes, with the state file laid over it (QV_FAKE_GF_STATE, default
// the description's name plus ".state"), everything the bridge itself wrote. Every call that
// reads the database reads the description again when its modification time or size has
// changed and the state file when it has changed, so a test can change a component, add a
// bridge job or change the machine while a program runs, and partitions the bridge made
// outlive the program that made them, as on a real control system.
//
// Lines, blanks between words, "#" starts a comment; the torus line comes first:
//   torus X Y Z [bpsize A B C] [nodecards N] [splitx]
//       the machine: X*Y*Z BPs "R<x><y><z>" (each coordinate as wide as the largest needs),
//       one switch per BP and dimension "S<X|Y|Z>_<bp>", in each dimension a wire from the BP
//       into its switch and one back, a ring of switch wires per line (size > 1) "A>B". N node
//       cards per BP (default 16) "N00".. in four quarters. BP size default 8 8 8. splitx
//       joins, in every X line, the switches at ring positions j and n+1-j (j = 2 while
//       j < n/2) both ways ("A>>B"), the split cabling an X ring is unfolded by.
//   bp ID state S | sdf 0/1 | sdb 0/1          component overrides (bridge codes)
//   switch ID state S
//   wire ID state S
//   nodecard BP NC state S | ionodes N
//   cable FROM:PORT TO:PORT                    one more wire "FROM>TO", any components
//   uncable ID                                 takes a wire away
//   timing [boot S] [free S]                   a booted partition reads CONFIG (1) for S
//                                              seconds, then READY (2); a freed one DEALLOC
//                                              (4), then FREE (0); default 0
//   partition ID [state S] [owner U] [connection C] [mode M] [bps A,B]
//             [nodecards BP:N00,N01] [users U1,U2] [description qv|TEXT]
//             [switches SW:FROM>TO/FROM>TO,SW:...] [images M,B,L,R] [changed T]
//       a partition made outside Qorvane ("description qv": a left-over "Qorvane Partition")
//   job NUMBER NAME PARTITION STATE               PARTITION "-" for none
// The state file adds "next N" (the next "GFP<n>"), "status ID state S [changed T] users U,V"
// (a description partition the bridge booted, freed or gave users; "-" for no users) and
// "removed ID". Texts are single words, %XX for a blank, '%', '#' or ','.
// A bad or unreadable description or state file makes every call on the database fail with
// 1 until it is mended; the line-numbered reason goes to the message stream (or standard error
// before one is set) once.
//
// Writes: rm_add_partition stores a new partition (free, id "GFP<n>"); pm_create_partition
// boots it (state 2, through CONFIG with a boot time), pm_destroy_partition frees it (state 0,
// through DEALLOC); rm_remove_partition deletes it; users are added and removed by name. Each
// write replaces the state file or changes nothing. What components show derives from the
// partitions: a BP its first busy large partition (else the first large one listing it), a node
// card the small partition holding it, SDB a busy small partition on the BP, a wire the first
// busy partition whose switch settings use it (a connection leaving by the wire's from port of a
// switch, or entering by its to port), a switch the connections of every partition setting it.
// The timing reads the clock fake_gf_set_clock installs, else the system's wall clock: the
// programs that load a bridge do not export their own clock to it.
//
// Failures on request: QV_FAKE_GF_FAIL="call:rc[,call:rc...]", read at every call, where
// call is a function name (rm_get_GFK, pm_create_partition ...) or rm_get_data/N and
// rm_set_data/N for one specification. A failed call changes nothing.
//
// Thread safety: thread-safe (one lock around every call; the calls are serialized on
// purpose, files included: the files are small and the stand-in's answers must be consistent).
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/platform/GfBridge.h"
#include "qvapi/platform/fake_gfbridge/FakeGfStore.h"

namespace {

using fakegf::BP;
using fakegf::Conn;
using fakegf::Db;
using fakegf::End;
using fakegf::Job;
using fakegf::NodeCard;
using fakegf::Partition;
using fakegf::Switch;
using fakegf::SwitchSetting;
using fakegf::Wire;

enum Kind {
  K_MACHINE,
  K_BP,
  K_SWITCH,
  K_WIRE,
  K_PORT,
  K_NODECARD,
  K_NODECARD_LIST,
  K_PARTITION,
  K_PARTITION_LIST,
  K_JOB,
  K_JOB_LIST,
};

std::mutex lock;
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

// The database; never destroyed, so a call during the process's exit still finds it.
fakegf::Store& store() {
  static fakegf::Store* s = [] {
    auto* st = new fakegf::Store;
    st->say = [](const std::string& why) { say(0, "%s", why.c_str()); };
    return st;
  }();
  return *s;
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
  std::map<int, List> lists;                       // keyed by the "first" specification
  std::map<int, TextList> textLists;               // keyed by the "first" specification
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

// ---- snapshots --------------------------------------------------------------------------------

// The database as one call sees it: its contents and the time the states are read at.
struct View {
  const Db& m;
  long long t;
  int state(const Partition& p) const { return fakegf::shownState(m, p, t); }
  bool busy(const Partition& p) const { return state(p) != 0; }
};

// The partition shown on a BP (large ones only) or on a node card (the small ones listing
// it): the first busy one, else the first.
const Partition* partitionOn(const View& v, const std::string& bp, const std::string* card) {
  const Partition* first = nullptr;
  for (const Partition& p : v.m.parts) {
    if (card == nullptr && p.small) continue;
    bool holds = false;
    for (const std::string& b : p.bps) holds = holds || b == bp;
    if (holds && card != nullptr) {
      holds = false;
      for (const std::string& c : p.nodecards) holds = holds || c == *card;
    }
    if (!holds) continue;
    if (v.busy(p)) return &p;
    if (first == nullptr) first = &p;
  }
  return first;
}

// Whether p's switch settings carry traffic over w: a connection of the switch at w's from
// end leaving by w's port, or one of the switch at its to end entering by w's port.
bool usesWire(const Partition& p, const Wire& w) {
  for (const SwitchSetting& s : p.switches)
    for (const Conn& c : s.conns)
      if ((s.id == w.from.comp && c.to == w.from.port) || (s.id == w.to.comp && c.from == w.to.port)) return true;
  return false;
}

std::unique_ptr<rm_record> nodeCardRec(const View& v, const BP& bp, const NodeCard& c) {
  auto r = std::make_unique<rm_record>(K_NODECARD);
  r->texts[RM_NodeCardID] = c.id;
  r->ints[RM_NodeCardQuarter] = c.quarter;
  r->ints[RM_NodeCardState] = c.state;
  r->ints[RM_NodeCardIONodes] = c.ioNodes;
  const Partition* p = partitionOn(v, bp.id, &c.id);
  r->texts[RM_NodeCardPartID] = p ? p->id : "";
  r->ints[RM_NodeCardPartState] = p ? v.state(*p) : 0;
  return r;
}

std::unique_ptr<rm_record> bpRec(const View& v, const BP& bp) {
  auto r = std::make_unique<rm_record>(K_BP);
  r->texts[RM_BPID] = bp.id;
  r->ints[RM_BPState] = bp.state;
  r->triples[RM_BPLoc] = bp.loc;
  const Partition* p = partitionOn(v, bp.id, nullptr);
  r->texts[RM_BPPartID] = p ? p->id : "";
  r->ints[RM_BPPartState] = p ? v.state(*p) : 0;
  int sdb = 0;
  for (const Partition& q : v.m.parts)
    if (q.small && v.busy(q) && !q.bps.empty() && q.bps[0] == bp.id) sdb = 1;
  r->flags[RM_BPSDB] = static_cast<unsigned char>(bp.sdb >= 0 ? bp.sdb : sdb);
  r->flags[RM_BPSDF] = static_cast<unsigned char>(bp.sdf);
  return r;
}

std::unique_ptr<rm_record> switchRec(const View& v, const Switch& s) {
  auto r = std::make_unique<rm_record>(K_SWITCH);
  r->texts[RM_SwitchID] = s.id;
  r->texts[RM_SwitchBPID] = s.bp;
  r->ints[RM_SwitchState] = s.state;
  r->ints[RM_SwitchDim] = s.dim;
  for (const Partition& p : v.m.parts)
    for (const SwitchSetting& set : p.switches)
      if (set.id == s.id)
        for (const Conn& c : set.conns) {
          r->conns.push_back(c);
          r->connParts.emplace_back(p.id, v.state(p));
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

std::unique_ptr<rm_record> wireRec(const View& v, const Wire& w) {
  auto r = std::make_unique<rm_record>(K_WIRE);
  r->texts[RM_WireID] = w.id;
  r->ints[RM_WireState] = w.state;
  r->ends[RM_WireFromPort] = endRec(w.from);
  r->ends[RM_WireToPort] = endRec(w.to);
  const Partition* on = nullptr;
  for (const Partition& p : v.m.parts)
    if (on == nullptr && v.busy(p) && usesWire(p, w)) on = &p;
  r->texts[RM_WirePartID] = on ? on->id : "";
  r->ints[RM_WirePartState] = on ? v.state(*on) : 0;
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

std::unique_ptr<rm_record> partitionRec(const View& v, const Partition& p) {
  auto r = std::make_unique<rm_record>(K_PARTITION);
  r->texts[RM_PartitionID] = p.id;
  r->ints[RM_PartitionState] = v.state(p);
  r->ints[RM_PartitionConnection] = p.connection;
  r->texts[RM_PartitionUserName] = p.owner;
  for (int i = 0; i < 4; i++) r->texts[RM_PartitionMloaderImg + i] = p.images[i];
  r->ints[RM_PartitionMode] = p.mode;
  r->texts[RM_PartitionDescription] = p.description;
  r->flags[RM_PartitionSmall] = static_cast<unsigned char>(p.small);
  std::vector<std::unique_ptr<rm_record>> bps, sws, cards;
  for (const std::string& b : p.bps)
    if (const BP* bp = fakegf::findBP(v.m, b)) bps.push_back(bpRec(v, *bp));
  for (const SwitchSetting& s : p.switches) {
    auto sr = std::make_unique<rm_record>(K_SWITCH);
    sr->texts[RM_SwitchID] = s.id;
    // A setting names a switch of the machine (the reader refuses others): its record answers
    // the switch's BP, state and dimension as the machine's own switch record does.
    for (const Switch& m : v.m.switches)
      if (m.id == s.id) {
        sr->texts[RM_SwitchBPID] = m.bp;
        sr->ints[RM_SwitchState] = m.state;
        sr->ints[RM_SwitchDim] = m.dim;
      }
    sr->conns = s.conns;
    for (size_t i = 0; i < s.conns.size(); i++) sr->connParts.emplace_back(p.id, v.state(p));
    sr->ints[RM_SwitchConnNum] = static_cast<int>(s.conns.size());
    sws.push_back(std::move(sr));
  }
  const BP* first = p.bps.empty() ? nullptr : fakegf::findBP(v.m, p.bps[0]);
  if (first != nullptr)
    for (const std::string& c : p.nodecards)
      for (const NodeCard& nc : first->cards)
        if (nc.id == c) cards.push_back(nodeCardRec(v, *first, nc));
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
    if (spec == RM_SwitchFirstConnection)
      r->connCursor = 0;
    else
      r->connCursor++;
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
    if (spec == d->first)
      l.cursor = 0;
    else
      l.cursor++;
    if (l.cursor >= l.items.size()) return 1;
    *static_cast<rm_handle*>(out) = l.items[l.cursor].get();
    return 0;
  }
  if (auto it = r->textLists.find(d->first); it != r->textLists.end()) {
    TextList& l = it->second;
    if (spec == d->first)
      l.cursor = 0;
    else
      l.cursor++;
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
        case RM_PartitionUserName:
        case RM_PartitionMloaderImg:
        case RM_PartitionBlrtsImg:
        case RM_PartitionLinuxImg:
        case RM_PartitionRamdiskImg:
        case RM_PartitionDescription: r->texts[spec] = text(); return 0;
        case RM_PartitionConnection:
        case RM_PartitionMode:
        case RM_PartitionBPNum:
        case RM_PartitionSwitchNum:
        case RM_PartitionNodeCardNum: r->ints[spec] = *static_cast<int*>(value); return 0;
        case RM_PartitionSmall: r->flags[spec] = *static_cast<unsigned char*>(value); return 0;
        case RM_PartitionFirstBP:
        case RM_PartitionNextBP: return appendChild(RM_PartitionFirstBP, *static_cast<rm_handle*>(value), K_BP);
        case RM_PartitionFirstSwitch:
        case RM_PartitionNextSwitch:
          return appendChild(RM_PartitionFirstSwitch, *static_cast<rm_handle*>(value), K_SWITCH);
        case RM_PartitionFirstNodeCard:
        case RM_PartitionNextNodeCard:
          return appendChild(RM_PartitionFirstNodeCard, *static_cast<rm_handle*>(value), K_NODECARD);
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
    default: return 1;
  }
}

// Checks a new partition record against the machine and stores it in m under the next free
// "GFP<n>", which goes to id; "" or the reason.
std::string addPartition(Db& m, rm_handle r, std::string& id) {
  Partition p;
  auto& bps = r->lists[RM_PartitionFirstBP].items;
  auto& sws = r->lists[RM_PartitionFirstSwitch].items;
  auto& cards = r->lists[RM_PartitionFirstNodeCard].items;
  if (bps.empty()) return "a partition needs at least one BP";
  if (r->ints.count(RM_PartitionBPNum) && r->ints[RM_PartitionBPNum] != static_cast<int>(bps.size()))
    return "BP count does not match the BPs given";
  for (auto& b : bps) {
    std::string bp = b->texts[RM_BPID];
    if (fakegf::findBP(m, bp) == nullptr) return "no BP " + bp;
    p.bps.push_back(bp);
  }
  p.small = r->flags.count(RM_PartitionSmall) ? r->flags[RM_PartitionSmall] : 0;
  if (p.small) {
    if (p.bps.size() != 1) return "a small partition lies on one BP";
    for (auto& c : cards) {
      std::string card = c->texts[RM_NodeCardID];
      if (fakegf::findCard(fakegf::findBP(m, p.bps[0]), card) == nullptr) return "no node card " + card;
      p.nodecards.push_back(card);
    }
    if (p.nodecards.empty()) return "a small partition needs node cards";
  }
  for (auto& s : sws) {
    SwitchSetting set;
    set.id = s->texts[RM_SwitchID];
    if (!fakegf::hasSwitch(m, set.id)) return "no switch " + set.id;
    set.conns = s->conns;
    p.switches.push_back(set);
  }
  p.owner = r->texts[RM_PartitionUserName];
  p.description = r->texts[RM_PartitionDescription];
  for (int i = 0; i < 4; i++) p.images[i] = r->texts[RM_PartitionMloaderImg + i];
  p.connection = r->ints.count(RM_PartitionConnection) ? r->ints[RM_PartitionConnection] : 0;
  p.mode = r->ints.count(RM_PartitionMode) ? r->ints[RM_PartitionMode] : 0;
  char name[32];
  do {
    snprintf(name, sizeof name, "GFP%d", m.nextPartition++);
  } while (fakegf::findPart(m, name) != nullptr);
  p.id = name;
  m.parts.push_back(p);
  id = p.id;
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

// Makes the bridge forget what it read; the next call reads both files afresh.
__attribute__((visibility("default"))) void fake_gf_reset() {
  std::lock_guard<std::mutex> g(lock);
  store().reset();
}

// Installs the clock the timing reads (seconds); null = the system's wall clock.
__attribute__((visibility("default"))) void fake_gf_set_clock(long long (*clock)()) {
  std::lock_guard<std::mutex> g(lock);
  fakegf::setClock(clock);
}

// Test hook: on, the next state file write kills the process between writing the temporary
// file and renaming it over the state file.
__attribute__((visibility("default"))) void TEST_fake_gf_crash_before_rename(int on) {
  std::lock_guard<std::mutex> g(lock);
  store().TEST_crashBeforeRename = on != 0;
}

__attribute__((visibility("default"))) int rm_get_GFK(rm_GFK* out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr) return 1;
  if (int rc = injected("rm_get_GFK")) return rc;
  if (!store().refresh()) return 1;
  View v{store().db(), fakegf::now()};
  auto m = std::make_unique<rm_record>(K_MACHINE);
  m->triples[RM_BPSize] = v.m.bpsize;
  m->triples[RM_Msize] = v.m.msize;
  std::vector<std::unique_ptr<rm_record>> bps, sws, wires;
  for (const BP& b : v.m.bps) bps.push_back(bpRec(v, b));
  for (const Switch& s : v.m.switches) sws.push_back(switchRec(v, s));
  for (const Wire& w : v.m.wires) wires.push_back(wireRec(v, w));
  putList(*m, RM_FirstBP, std::move(bps));
  putList(*m, RM_FirstSwitch, std::move(sws));
  putList(*m, RM_FirstWire, std::move(wires));
  *out = m.release();
  return 0;
}

__attribute__((visibility("default"))) int rm_free_GFK(rm_GFK m) {
  std::lock_guard<std::mutex> g(lock);
  // A failure on request is reported, but the record goes all the same: the caller lets go
  // of it either way.
  const int rc = injected("rm_free_GFK");
  const bool freed = freeRec(m, K_MACHINE);
  return rc != 0 ? rc : (freed ? 0 : 1);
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
  if (!store().refresh()) return 1;
  View v{store().db(), fakegf::now()};
  for (const Partition& p : v.m.parts)
    if (p.id == id) {
      *out = partitionRec(v, p).release();
      return 0;
    }
  return 1;
}

__attribute__((visibility("default"))) int rm_free_partition(rm_partition p) {
  std::lock_guard<std::mutex> g(lock);
  const int rc = injected("rm_free_partition");
  const bool freed = freeRec(p, K_PARTITION);
  return rc != 0 ? rc : (freed ? 0 : 1);
}

__attribute__((visibility("default"))) int rm_get_partitions(int filter, rm_partition_list* out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr) return 1;
  if (int rc = injected("rm_get_partitions")) return rc;
  if (!store().refresh()) return 1;
  View v{store().db(), fakegf::now()};
  auto l = std::make_unique<rm_record>(K_PARTITION_LIST);
  std::vector<std::unique_ptr<rm_record>> items;
  for (const Partition& p : v.m.parts)
    if (filterSelects(filter, RM_PARTITION_ALL, v.state(p))) items.push_back(partitionRec(v, p));
  putList(*l, RM_PartListFirstPart, std::move(items));
  *out = l.release();
  return 0;
}

__attribute__((visibility("default"))) int rm_free_partition_list(rm_partition_list l) {
  std::lock_guard<std::mutex> g(lock);
  const int rc = injected("rm_free_partition_list");
  const bool freed = freeRec(l, K_PARTITION_LIST);
  return rc != 0 ? rc : (freed ? 0 : 1);
}

__attribute__((visibility("default"))) int rm_get_nodecards(const char* bp, rm_nodecard_list* out) {
  std::lock_guard<std::mutex> g(lock);
  if (bp == nullptr || out == nullptr) return 1;
  if (int rc = injected("rm_get_nodecards")) return rc;
  if (!store().refresh()) return 1;
  View v{store().db(), fakegf::now()};
  const BP* b = fakegf::findBP(v.m, bp);
  if (b == nullptr) return 1;
  auto l = std::make_unique<rm_record>(K_NODECARD_LIST);
  std::vector<std::unique_ptr<rm_record>> items;
  for (const NodeCard& c : b->cards) items.push_back(nodeCardRec(v, *b, c));
  putList(*l, RM_NodeCardListFirst, std::move(items));
  *out = l.release();
  return 0;
}

__attribute__((visibility("default"))) int rm_free_nodecard_list(rm_nodecard_list l) {
  std::lock_guard<std::mutex> g(lock);
  const int rc = injected("rm_free_nodecard_list");
  const bool freed = freeRec(l, K_NODECARD_LIST);
  return rc != 0 ? rc : (freed ? 0 : 1);
}

__attribute__((visibility("default"))) int rm_get_job(int number, rm_job* out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr) return 1;
  if (int rc = injected("rm_get_job")) return rc;
  if (!store().refresh()) return 1;
  for (const Job& j : store().db().jobs)
    if (j.number == number) {
      *out = jobRec(j).release();
      return 0;
    }
  return 1;
}

__attribute__((visibility("default"))) int rm_free_job(rm_job j) {
  std::lock_guard<std::mutex> g(lock);
  const int rc = injected("rm_free_job");
  const bool freed = freeRec(j, K_JOB);
  return rc != 0 ? rc : (freed ? 0 : 1);
}

__attribute__((visibility("default"))) int rm_get_jobs(int filter, rm_job_list* out) {
  std::lock_guard<std::mutex> g(lock);
  if (out == nullptr) return 1;
  if (int rc = injected("rm_get_jobs")) return rc;
  if (!store().refresh()) return 1;
  auto l = std::make_unique<rm_record>(K_JOB_LIST);
  std::vector<std::unique_ptr<rm_record>> items;
  for (const Job& j : store().db().jobs)
    if (filterSelects(filter, RM_JOB_ALL, j.state)) items.push_back(jobRec(j));
  putList(*l, RM_JobListFirstJob, std::move(items));
  *out = l.release();
  return 0;
}

__attribute__((visibility("default"))) int rm_free_job_list(rm_job_list l) {
  std::lock_guard<std::mutex> g(lock);
  const int rc = injected("rm_free_job_list");
  const bool freed = freeRec(l, K_JOB_LIST);
  return rc != 0 ? rc : (freed ? 0 : 1);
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
  std::string id, refusal;
  std::string why = store().write([&](Db& m) { return refusal = addPartition(m, p, id); });
  if (!refusal.empty()) say(0, "rm_add_partition refused: %s", refusal.c_str());
  if (!why.empty()) return 1;
  p->texts[RM_PartitionID] = id;
  p->ints[RM_PartitionState] = 0;
  say(1, "partition %s added", id.c_str());
  return 0;
}

__attribute__((visibility("default"))) int rm_remove_partition(const char* id) {
  std::lock_guard<std::mutex> g(lock);
  if (id == nullptr) return 1;
  if (int rc = injected("rm_remove_partition")) return rc;
  std::string why = store().write([&](Db& m) -> std::string {
    for (size_t i = 0; i < m.parts.size(); i++)
      if (m.parts[i].id == id) {
        if (m.parts[i].described) m.removed.push_back(id);
        m.parts.erase(m.parts.begin() + static_cast<long>(i));
        return "";
      }
    return std::string("no partition ") + id;
  });
  if (!why.empty()) return 1;
  say(1, "partition %s removed", id);
  return 0;
}

namespace {
int setPartitionState(const char* id, int state, const char* call) {
  std::lock_guard<std::mutex> g(lock);
  if (id == nullptr) return 1;
  if (int rc = injected(call)) return rc;
  long long t = fakegf::now();
  std::string why = store().write([&](Db& m) -> std::string {
    Partition* p = fakegf::findPart(m, id);
    if (p == nullptr) return std::string("no partition ") + id;
    if (p->state != state) {
      p->state = state;
      p->changed = t;
    }
    p->touched = true;
    return "";
  });
  if (!why.empty()) return 1;
  say(1, "%s %s: state %d", call, id, fakegf::shownState(store().db(), *fakegf::findPart(store().db(), id), t));
  return 0;
}

int changeUser(const char* id, const char* user, bool add, const char* call) {
  std::lock_guard<std::mutex> g(lock);
  if (id == nullptr || user == nullptr || *user == '\0') return 1;
  if (int rc = injected(call)) return rc;
  std::string why = store().write([&](Db& m) -> std::string {
    Partition* p = fakegf::findPart(m, id);
    if (p == nullptr) return std::string("no partition ") + id;
    for (size_t i = 0; i < p->users.size(); i++)
      if (p->users[i] == user) {
        if (!add) p->users.erase(p->users.begin() + static_cast<long>(i));
        p->touched = true;
        return "";
      }
    if (!add) return std::string(user) + " is not a user of " + id;
    p->users.push_back(user);
    p->touched = true;
    return "";
  });
  return why.empty() ? 0 : 1;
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
