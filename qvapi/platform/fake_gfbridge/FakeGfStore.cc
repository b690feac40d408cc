// The fake Gridframe bridge's database and its two files (see FakeGfStore.h).
#include "qvapi/platform/fake_gfbridge/FakeGfStore.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

namespace fakegf {

// Written to the state file as the short word "qv"; partitionLine and partitionAttributes
// translate between the two, so a change here also changes what an existing "description qv" reads
// back as.
const char kQorvaneDescription[] = "Qorvane Partition";

namespace {

// Null means the system clock; setClock puts a replacement here and now() asks it first.
long long (*g_clock)() = nullptr;

// ---- words and values -----------------------------------------------------------------------

std::vector<std::string> splitList(const std::string& s, char sep = ',') {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Accepts a decimal number that fills the whole string and lies within lo..hi. The empty string is
// refused first because strtoll would turn it into 0 with nothing left over, and errno is cleared
// because strtoll sets it on overflow but does not reset it. v is written only on success, so a
// caller's default survives a refusal.
bool toLong(const std::string& s, long long lo, long long hi, long long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long l = strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || l < lo || l > hi) return false;
  v = l;
  return true;
}

// The limit of 1000000000 either way lies inside a 32-bit int, so the cast cannot change the
// value.
bool toInt(const std::string& s, int& v) {
  long long l;
  if (!toLong(s, -1000000000LL, 1000000000LL, l)) return false;
  v = static_cast<int>(l);
  return true;
}

// Texts in the files are single words: blanks, '%', '#', ',' and control bytes are written
// as %XX so that an owner, user, image or description survives the round trip.
std::string encode(const std::string& s) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 text passes
  // through unchanged. "a b" becomes "a%20b"; the four-byte buffer holds the percent sign, two
  // digits and the terminator.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '%' || c == '#' || c == ',' || c == 0x7f) {
      char b[4];
      snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reverses encode. A percent sign without two hex digits after it is kept as it stands, so a
// hand-written "100%" reads as "100%".
std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lineError(const std::string& path, int n, const std::string& why) {
  return path + ", line " + std::to_string(n) + ": " + why;
}

// ---- the machine ----------------------------------------------------------------------------

const char kDimChar[] = {'X', 'Y', 'Z'};

// For dimension 0 and BP "R010" this gives "SX_R010". Wire ids and the switches attribute are
// built on these names, so the form is part of the files' syntax.
std::string switchName(int d, const std::string& bp) { return std::string("S") + kDimChar[d] + "_" + bp; }

// The id is made of the two component names and the separator, without the ports. The ">>" of the
// split cables thus marks them off from the ring wires, which use ">".
void addWire(Db& m, const std::string& from, int fport, const std::string& to, int tport, const char* sep) {
  Wire w;
  w.id = from + sep + to;
  w.from = End{from, fport};
  w.to = End{to, tport};
  m.wires.push_back(w);
}

// BPs "R<x><y><z>", each coordinate as wide as the largest one needs. Switch ports: 1 in
// from the BP, 2 out to the BP, 3 ring in, 4 ring out, 5 split in, 6 split out. BP ports: 2d+1
// out to the switch of dimension d, 2d+2 in from it.
void buildTorus(Db& m, int X, int Y, int Z, int cards, bool splitx) {
  m.msize = {X, Y, Z};
  int widest = X > Y ? X : Y;
  widest = widest > Z ? widest : Z;
  // A largest size of 10 has 9 as its highest coordinate and needs one digit; a size of 11 needs
  // two, and then all three coordinates are padded to two, as in "R000000".
  int digits = static_cast<int>(std::to_string(widest - 1).size());
  std::vector<std::string> ids;
  for (int z = 0; z < Z; z++)
    for (int y = 0; y < Y; y++)
      for (int x = 0; x < X; x++) {
        BP bp;
        char b[48];
        snprintf(b, sizeof b, "R%0*d%0*d%0*d", digits, x, digits, y, digits, z);
        bp.id = b;
        bp.loc = {x, y, z};
        for (int i = 0; i < cards; i++) {
          char n[16];
          snprintf(n, sizeof n, "N%02d", i);
          NodeCard c;
          c.id = n;
          // Spreads the cards evenly over quarters 0 to 3: with 16 cards, card 5 gives 5 * 4 / 16
          // = 1. Fewer than four cards cannot fill the quarters, so they get the value 4, outside
          // that range.
          c.quarter = cards >= 4 ? i * 4 / cards : 4;
          bp.cards.push_back(c);
        }
        ids.push_back(bp.id);
        m.bps.push_back(bp);
      }
  // Relies on the loop order above, with x running fastest and z slowest. In a torus with X = 4
  // and Y = 2, at(1, 1, 0) is index 1 + 4 * 1 = 5. Reordering those loops would make the wires
  // join the wrong BPs.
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
      // A dimension of size 1 has no neighbour; without this test the switch would be wired to
      // itself.
      if (size[d] < 2) continue;
      std::array<int, 3> n = bp.loc;
      // The remainder closes the ring: with size 4, coordinate 3 is followed by 0.
      n[d] = (n[d] + 1) % size[d];
      addWire(m, switchName(d, bp.id), 4, switchName(d, at(n[0], n[1], n[2])), 3, ">");
    }
  // Split X cabling: in every X line, the switches at ring positions j and n+1-j (j from 2
  // while j < n/2) are joined both ways, which is what unfolding an X ring needs.
  if (splitx)
    for (int z = 0; z < Z; z++)
      for (int y = 0; y < Y; y++)
        for (int j = 2; j < X / 2; j++) {
          // With X = 8, j takes 2 and 3 and pairs them with 7 and 6. As j starts at 2, k is at
          // most X - 1 and stays a valid coordinate.
          int k = X + 1 - j;
          addWire(m, switchName(0, at(j, y, z)), 6, switchName(0, at(k, y, z)), 5, ">>");
          addWire(m, switchName(0, at(k, y, z)), 6, switchName(0, at(j, y, z)), 5, ">>");
        }
}

// Splits at the last colon, so the component name may itself contain colons: "SX_R000:4" gives
// component "SX_R000" and port 4. An empty name is refused.
bool parseEnd(const std::string& s, End& e) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  long long port;
  if (!toLong(s.substr(colon + 1), 0, 1000000, port)) return false;
  e.comp = s.substr(0, colon);
  e.port = static_cast<int>(port);
  return true;
}

// "ID:F>T/F>T,ID:..." into switch settings of known switches; "" or the reason.
std::string parseSwitches(const Db& m, const std::string& v, std::vector<SwitchSetting>& out) {
  for (const std::string& item : splitList(v)) {
    size_t colon = item.find(':');
    SwitchSetting s;
    // Without a colon, substr takes the whole item, which makes a switch setting with no
    // connections. "ID:" with nothing after it gives the same result, and that is the form
    // partitionLine writes for such a switch.
    s.id = item.substr(0, colon);
    if (!hasSwitch(m, s.id)) return "no switch " + s.id;
    if (colon != std::string::npos)
      for (const std::string& c : splitList(item.substr(colon + 1), '/')) {
        size_t gt = c.find('>');
        long long from, to;
        if (gt == std::string::npos || !toLong(c.substr(0, gt), 0, 1000000, from) ||
            !toLong(c.substr(gt + 1), 0, 1000000, to))
          return "bad connection " + c + " (FROM>TO ports)";
        // The text puts the source port first while this initializer takes the destination first.
        // For "3>2", from is 3 and to is 2; partitionLine writes the same order back.
        s.conns.push_back(Conn{static_cast<int>(to), static_cast<int>(from)});
      }
    out.push_back(s);
  }
  return "";
}

// A lone "-" stands for no users, since an attribute must have a value word and an empty one would
// vanish when the line is split into words.
std::vector<std::string> userList(const std::string& v) {
  std::vector<std::string> out;
  if (v == "-") return out;
  for (const std::string& u : splitList(v)) out.push_back(decode(u));
  return out;
}

// The attributes of a "partition" statement from word `from` on; "" or the reason.
std::string partitionAttributes(Db& m, const std::vector<std::string>& w, size_t from, Partition& p) {
  if ((w.size() - from) % 2 != 0) return "partition " + p.id + ": attribute " + w.back() + " has no value";
  for (size_t i = from; i + 1 < w.size(); i += 2) {
    const std::string& k = w[i];
    const std::string& v = w[i + 1];
    if (k == "state" || k == "connection" || k == "mode") {
      int n;
      if (!toInt(v, n)) return "bad " + k;
      (k == "state" ? p.state : k == "connection" ? p.connection : p.mode) = n;
    } else if (k == "changed") {
      if (!toLong(v, 0, 1LL << 50, p.changed)) return "bad changed";
    } else if (k == "owner") {
      p.owner = decode(v);
    } else if (k == "bps") {
      p.bps = splitList(v);
      for (const std::string& b : p.bps)
        if (findBP(m, b) == nullptr) return "no BP " + b;
    } else if (k == "nodecards") {
      size_t colon = v.find(':');
      if (colon == std::string::npos) return "nodecards needs BP:list";
      BP* bp = findBP(m, v.substr(0, colon));
      if (bp == nullptr) return "no BP " + v.substr(0, colon);
      // Node cards belong to one BP, so naming them also settles the BP list, and the check for a
      // partition without BPs passes with no separate bps attribute.
      p.bps = {bp->id};
      p.nodecards = splitList(v.substr(colon + 1));
      for (const std::string& c : p.nodecards)
        if (findCard(bp, c) == nullptr) return "no node card " + c;
      p.small = 1;
    } else if (k == "users") {
      p.users = userList(v);
    } else if (k == "description") {
      // The comparison is made before decoding, so a description whose real text is "qv" can still
      // be written as "%71v", 0x71 being the letter q.
      p.description = v == "qv" ? kQorvaneDescription : decode(v);
    } else if (k == "images") {
      std::vector<std::string> im = splitList(v);
      // splitList drops empty items, so an unset image has to be written as "-" to keep the others
      // in their places. "a,-,-,b" sets the first and the last.
      if (im.size() != 4) return "images needs four names (- for none)";
      for (int j = 0; j < 4; j++) p.images[j] = im[j] == "-" ? "" : decode(im[j]);
    } else if (k == "switches") {
      p.switches.clear();
      std::string why = parseSwitches(m, v, p.switches);
      if (!why.empty()) return why;
    } else {
      return "bad partition attribute " + k;
    }
  }
  if (p.bps.empty()) return "partition " + p.id + " has no BPs";
  return "";
}

std::string torusLine(Db& m, const std::vector<std::string>& w) {
  long long X, Y, Z;
  if (w.size() < 4 || !toLong(w[1], 1, 4096, X) || !toLong(w[2], 1, 4096, Y) || !toLong(w[3], 1, 4096, Z))
    return "torus needs three sizes of at least 1";
  // Each size alone may reach 4096, and their product, at most 2 to the power 36, fits in a long
  // long. 64 64 1 is just accepted; 64 65 1 makes 4160 and is refused.
  if (X * Y * Z > 4096) return "torus of more than 4096 BPs";
  // Everything else in a description refers to the BPs made here, so a second torus would add to a
  // machine already built.
  if (!m.bps.empty()) return "a second torus line";
  int cards = 16;
  bool splitx = false;
  for (size_t i = 4; i < w.size(); i++) {
    if (w[i] == "splitx") {
      // Options may come in either order and are collected first; the torus is built only after
      // the last of them has been accepted.
      splitx = true;
    } else if (w[i] == "nodecards" && i + 1 < w.size() && toInt(w[i + 1], cards) && cards >= 0 && cards <= 64) {
      i++;
    } else if (w[i] == "bpsize" && i + 3 < w.size() && toInt(w[i + 1], m.bpsize[0]) && toInt(w[i + 2], m.bpsize[1]) &&
               toInt(w[i + 3], m.bpsize[2])) {
      i += 3;
    } else {
      return "bad torus option " + w[i];
    }
  }
  buildTorus(m, static_cast<int>(X), static_cast<int>(Y), static_cast<int>(Z), cards, splitx);
  return "";
}

// One description line; "" or the reason it is refused.
std::string descriptionLine(Db& m, const std::vector<std::string>& w) {
  const std::string& what = w[0];
  if (what == "torus") return torusLine(m, w);
  if (m.bps.empty()) return "the torus line must come first";
  auto valueAt = [&](size_t i, int& v) { return i < w.size() && toInt(w[i], v); };
  if (what == "bp" && w.size() == 4) {
    BP* bp = findBP(m, w[1]);
    if (bp == nullptr) return "no BP " + w[1];
    int v;
    if (!valueAt(3, v)) return "bad value";
    if (w[2] == "state")
      bp->state = v;
    else if (w[2] == "sdf")
      bp->sdf = v != 0;
    else if (w[2] == "sdb")
      bp->sdb = v != 0;
    else
      return "bad BP attribute " + w[2];
    return "";
  }
  if ((what == "switch" || what == "wire") && w.size() == 4 && w[2] == "state") {
    int v;
    if (!valueAt(3, v)) return "bad state";
    if (what == "switch") {
      for (Switch& s : m.switches)
        if (s.id == w[1]) return s.state = v, "";
    } else {
      for (Wire& x : m.wires)
        if (x.id == w[1]) return x.state = v, "";
    }
    return "no " + what + " " + w[1];
  }
  if (what == "nodecard" && w.size() == 5) {
    // findCard accepts a null BP, so an unknown BP and an unknown card end in the same message.
    NodeCard* c = findCard(findBP(m, w[1]), w[2]);
    int v;
    if (c == nullptr) return "no node card " + w[1] + " " + w[2];
    if (w[3] != "state" && w[3] != "ionodes") return "bad node card attribute " + w[3];
    if (!valueAt(4, v) || (w[3] == "ionodes" && v < 0)) return "bad " + w[3];
    (w[3] == "state" ? c->state : c->ioNodes) = v;
    return "";
  }
  if (what == "cable") {
    Wire x;
    if (w.size() != 3 || !parseEnd(w[1], x.from) || !parseEnd(w[2], x.to)) return "cable needs FROM:PORT TO:PORT";
    x.id = x.from.comp + ">" + x.to.comp;
    // The ports are not part of the id, so a second cable between the same two components in the
    // same direction is refused even on other ports. To move a cable to other ports, uncable it
    // first.
    for (const Wire& o : m.wires)
      if (o.id == x.id) return "wire " + x.id + " exists already";
    m.wires.push_back(x);
    return "";
  }
  if (what == "uncable") {
    if (w.size() != 2) return "uncable needs one wire id";
    for (size_t i = 0; i < m.wires.size(); i++)
      if (m.wires[i].id == w[1]) {
        // erase shifts the later wires down, so the function returns at once instead of going on
        // with the loop.
        m.wires.erase(m.wires.begin() + static_cast<long>(i));
        return "";
      }
    return "no wire " + w[1];
  }
  if (what == "timing") {
    // The keyword plus whole pairs makes an odd number of words: "timing boot 60 free 30" has
    // five. A time not named keeps its earlier value.
    if (w.size() < 3 || w.size() % 2 == 0) return "timing needs boot SECONDS and/or free SECONDS";
    for (size_t i = 1; i + 1 < w.size(); i += 2) {
      long long s;
      if ((w[i] != "boot" && w[i] != "free") || !toLong(w[i + 1], 0, 1000000, s))
        return "timing needs boot SECONDS and/or free SECONDS";
      (w[i] == "boot" ? m.bootSeconds : m.freeSeconds) = static_cast<int>(s);
    }
    return "";
  }
  if (what == "partition" && w.size() >= 2) {
    Partition p;
    p.id = w[1];
    // Marks the partition as coming from the description. stateText then writes at most a status
    // line for it, while a partition without this mark is written out in full.
    p.described = true;
    if (findPart(m, p.id) != nullptr) return "partition " + p.id + " twice";
    std::string why = partitionAttributes(m, w, 2, p);
    if (!why.empty()) return why;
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

// One state file line over the description's database; "" or the reason.
std::string stateLine(Db& m, const std::vector<std::string>& w) {
  const std::string& what = w[0];
  if (what == "next" && w.size() == 2) {
    long long n;
    if (!toLong(w[1], 1, 1000000000LL, n)) return "bad next";
    m.nextPartition = static_cast<int>(n);
    return "";
  }
  if (what == "partition" && w.size() >= 2) {
    Partition p;
    p.id = w[1];
    if (findPart(m, p.id) != nullptr) return "partition " + p.id + " is in the description as well";
    std::string why = partitionAttributes(m, w, 2, p);
    if (!why.empty()) return why;
    m.parts.push_back(p);
    return "";
  }
  if (what == "status" && w.size() >= 2 && w.size() % 2 == 0) {
    Partition* p = findPart(m, w[1]);
    // The description no longer has it: what the bridge did to it no longer matters.
    if (p == nullptr || !p->described) return "";
    for (size_t i = 2; i + 1 < w.size(); i += 2) {
      // A name that matches with a value that does not parse falls through to the error below, so
      // a bad number is reported as a bad status attribute.
      if (w[i] == "state" && toInt(w[i + 1], p->state)) continue;
      if (w[i] == "changed" && toLong(w[i + 1], 0, 1LL << 50, p->changed)) continue;
      if (w[i] == "users") {
        p->users = userList(w[i + 1]);
        continue;
      }
      return "bad status attribute " + w[i];
    }
    // Without this the next stateText would leave the partition out, and its state, time and users
    // would fall back to the description's at the reading after that.
    p->touched = true;
    return "";
  }
  if (what == "removed" && w.size() == 2) {
    for (size_t i = 0; i < m.parts.size(); i++)
      if (m.parts[i].id == w[1] && m.parts[i].described) {
        m.parts.erase(m.parts.begin() + static_cast<long>(i));
        // Remembered so that stateText writes the line again; otherwise the partition would come
        // back from the description after the next write. An id the description no longer has is
        // not remembered, so its line disappears at that write.
        m.removed.push_back(w[1]);
      }
    return "";
  }
  return "unknown state statement " + what;
}

// Runs fn on each line's words (comments and blank lines skipped); the first reason.
std::string eachLine(const std::string& path, const std::string& text,
                     const std::function<std::string(const std::vector<std::string>&)>& fn) {
  std::stringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    // The cut is made wherever '#' stands, even inside a word, which is why encode escapes it.
    // Line numbers count skipped lines too, so an error points at the line an editor shows.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::stringstream words(line);
    std::vector<std::string> w;
    std::string word;
    while (words >> word) w.push_back(word);
    if (w.empty()) continue;
    std::string why = fn(w);
    if (!why.empty()) return lineError(path, n, why);
  }
  return "";
}

// Pass true for free text such as user names, which must be escaped to keep the commas between
// items unambiguous; ids go in as they are.
std::string joined(const std::vector<std::string>& v, bool texts) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + (texts ? encode(s) : s);
  return out;
}

// Must stay the mirror of partitionAttributes: a name or format changed in one of them makes the
// state file unreadable for the other.
std::string partitionLine(const Partition& p) {
  std::string l = "partition " + p.id + " state " + std::to_string(p.state);
  if (p.changed != 0) l += " changed " + std::to_string(p.changed);
  if (!p.owner.empty()) l += " owner " + encode(p.owner);
  l += " connection " + std::to_string(p.connection) + " mode " + std::to_string(p.mode);
  // The order of the tests matters: the fixed text becomes "qv", and a text that really is "qv" is
  // escaped so that it is not read back as the fixed one.
  if (p.description == kQorvaneDescription)
    l += " description qv";
  else if (p.description == "qv")
    l += " description %71v";
  else if (!p.description.empty())
    l += " description " + encode(p.description);
  // bps[0] exists for a small partition read from a file, since the nodecards attribute sets both
  // together. Code that sets small itself must give the partition a BP as well.
  if (p.small)
    l += " nodecards " + p.bps[0] + ":" + joined(p.nodecards, false);
  else
    l += " bps " + joined(p.bps, false);
  if (!p.switches.empty()) {
    l += " switches ";
    for (size_t i = 0; i < p.switches.size(); i++) {
      l += (i ? "," : "") + p.switches[i].id + ":";
      for (size_t j = 0; j < p.switches[i].conns.size(); j++)
        l += (j ? "/" : "") + std::to_string(p.switches[i].conns[j].from) + ">" +
             std::to_string(p.switches[i].conns[j].to);
    }
  }
  // With no image set the attribute is left out; with at least one, all four places are written.
  bool images = false;
  for (const std::string& im : p.images) images = images || !im.empty();
  if (images) {
    l += " images ";
    for (int j = 0; j < 4; j++) l += (j ? "," : "") + (p.images[j].empty() ? "-" : encode(p.images[j]));
  }
  if (!p.users.empty()) l += " users " + joined(p.users, true);
  return l + "\n";
}

// Returns "" at the end of the file, or the system's text for the error. A read interrupted by a
// signal is tried again.
std::string readAll(int fd, std::string& out) {
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return strerror(errno);
    if (n == 0) return "";
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads path whole; "" or the reason. missing is set (and "" returned) when it does not exist.
std::string readFile(const std::string& path, std::string& out, bool* missing, struct stat* st) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing != nullptr && errno == ENOENT) {
      *missing = true;
      return "";
    }
    return std::string("cannot open ") + path + ": " + strerror(errno);
  }
  if (missing != nullptr) *missing = false;
  std::string why;
  if (st != nullptr && fstat(fd, st) != 0) why = strerror(errno);
  if (why.empty()) why = readAll(fd, out);
  close(fd);
  return why.empty() ? "" : "cannot read " + path + ": " + why;
}

// "db.state" gives ".", "/db.state" gives "/" and "/a/db.state" gives "/a".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary files of the state file at path: ".<name>.XXXXXX" beside it.
std::string tempPrefix(const std::string& path) { return "." + baseOf(path) + "."; }

// Deletes the temporary files a crashed writer left; called with the directory lock held,
// so no other writer is between its write and its rename.
void removeLeftovers(const std::string& path) {
  DIR* d = opendir(dirOf(path).c_str());
  if (d == nullptr) return;
  const std::string prefix = tempPrefix(path);
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // mkostemp replaces exactly six characters, so the length test spares files that merely begin
    // with the same prefix.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
      unlink((dirOf(path) + "/" + name).c_str());
  }
  closedir(d);
}

// The exclusive lock of the state file's directory for one write; released on destruction.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) {
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      why_ = "cannot open " + dir + ": " + strerror(errno);
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      why_ = "cannot lock " + dir + ": " + strerror(errno);
      break;
    }
  }
  ~DirLock() {
    if (fd_ >= 0) close(fd_);  // closing the only descriptor releases the lock
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  std::string why_;
};

}  // namespace

// ---- look-ups -------------------------------------------------------------------------------

BP* findBP(Db& m, const std::string& id) {
  for (BP& b : m.bps)
    if (b.id == id) return &b;
  return nullptr;
}
// The cast only reuses the search above; nothing is modified, and the result is const again.
const BP* findBP(const Db& m, const std::string& id) { return findBP(const_cast<Db&>(m), id); }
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
bool hasSwitch(const Db& m, const std::string& id) {
  for (const Switch& s : m.switches)
    if (s.id == id) return true;
  return false;
}

// The stored state takes its final value at once, and the delay exists only in this view. With
// changed at 1000 and bootSeconds 60, a stored 2 shows as 1 up to time 1059 and as 2 from 1060. A
// stored 0 shows as 4 in the same way during freeSeconds, unless changed is 0, which means no
// change was recorded.
int shownState(const Db& m, const Partition& p, long long t) {
  if (p.state == 2 && m.bootSeconds > 0 && t < p.changed + m.bootSeconds) return 1;
  if (p.state == 0 && m.freeSeconds > 0 && p.changed != 0 && t < p.changed + m.freeSeconds) return 4;
  return p.state;
}

long long now() {
  if (g_clock != nullptr) return g_clock();
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

void setClock(long long (*clock)()) { g_clock = clock; }

// ---- the files' syntax ----------------------------------------------------------------------

std::string parseDescription(const std::string& path, const std::string& text, Db& out) {
  out = Db();
  std::string why = eachLine(path, text, [&](const std::vector<std::string>& w) { return descriptionLine(out, w); });
  if (why.empty() && out.bps.empty()) why = path + ": no torus line";
  return why;
}

std::string applyState(const std::string& path, const std::string& text, Db& db) {
  return eachLine(path, text, [&](const std::vector<std::string>& w) { return stateLine(db, w); });
}

// Holds only what differs from the description: partitions added by the bridge, the status of
// described ones that were touched, and the removed ids. stateLine has to understand each line
// written here.
std::string stateText(const Db& db) {
  std::string t =
      "# What the fake Gridframe bridge wrote, laid over its description. Rewritten whole at\n"
      "# every change; edit it only while no program uses the bridge.\n";
  t += "next " + std::to_string(db.nextPartition) + "\n";
  for (const Partition& p : db.parts) {
    if (!p.described) {
      t += partitionLine(p);
    } else if (p.touched) {
      t += "status " + p.id + " state " + std::to_string(p.state);
      if (p.changed != 0) t += " changed " + std::to_string(p.changed);
      // Written even when there are no users, so that an emptied list overrides the users named in
      // the description.
      t += " users " + (p.users.empty() ? std::string("-") : joined(p.users, true)) + "\n";
    }
  }
  for (const std::string& r : db.removed) t += "removed " + r + "\n";
  return t;
}

// ---- the store ------------------------------------------------------------------------------

bool Store::fail(const std::string& why) {
  error_ = why;
  if (why != said_ && say) say(why);
  said_ = why;
  return false;
}

// Both texts are parsed into a separate database that replaces db_ only when they are both
// accepted. The state goes second because it is laid over the description.
bool Store::rebuild(const std::string& descText, const std::string& state) {
  Db next;
  std::string why = parseDescription(descPath_, descText, next);
  if (why.empty()) why = applyState(statePath_, state, next);
  if (!why.empty()) {
    // The files as they stand are bad: until one of them changes, every call reads them again
    // and fails, rather than answer from the database the last good reading left.
    loaded_ = false;
    return fail(why);
  }
  db_ = std::move(next);
  error_.clear();
  said_.clear();
  loaded_ = true;
  return true;
}

bool Store::refresh() { return refresh(false); }

// locked tells whether the caller already holds the directory lock. Plain reading needs none,
// because the state file is replaced by a rename and so is seen either old or new, but whole.
bool Store::refresh(bool locked) {
  // The environment is read at each call, so a program can switch databases while it runs. An
  // empty variable counts as unset.
  const char* d = getenv("QV_FAKE_GF_DB");
  if (d == nullptr || *d == '\0') {
    loaded_ = false;
    return fail("QV_FAKE_GF_DB is not set");
  }
  const char* s = getenv("QV_FAKE_GF_STATE");
  std::string statePath = s != nullptr && *s != '\0' ? s : std::string(d) + ".state";
  if (descPath_ != d || statePath_ != statePath) {
    // Another database: nothing read from the old one carries over.
    reset();
    descPath_ = d;
    statePath_ = statePath;
  }

  // The description is read whole only when its key says it changed.
  auto keyOf = [](const struct stat& st) {
    return FileKey{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  };
  struct stat dst;
  if (stat(descPath_.c_str(), &dst) != 0) {
    loaded_ = false;
    return fail("cannot open " + descPath_ + ": " + strerror(errno));
  }
  FileKey key = keyOf(dst);

  std::string state;
  bool missing = false;
  std::string why = readFile(statePath_, state, &missing, nullptr);
  if (why.empty() && missing && haveState_ && stateText_ == goodState_) {
    // The file has gone while this process knows what the control system holds (booted
    // partitions among it): write it again rather than forget them. A state file that was
    // bad when last read is not brought back: deleting it is how it is mended.
    if (!locked) {
      DirLock lock(dirOf(statePath_));
      if (!lock.why().empty()) return fail(lock.why());
      // Starts over under the lock, since another process may have put the file back while this
      // one waited. The lock is held until the inner call returns.
      return refresh(true);
    }
    why = replaceStateFile(goodState_);
    if (why.empty()) {
      if (say) say(statePath_ + ": the state file had gone; written again from memory");
      state = goodState_;
      missing = false;
    }
  }
  if (!why.empty()) {
    loaded_ = false;
    return fail(why);
  }
  // The state is compared by its full text and the description by its key. A failed rebuild leaves
  // loaded_ false, so unchanged bad files do not pass here.
  if (loaded_ && key == descKey_ && state == stateText_) return true;
  std::string descText;
  why = readFile(descPath_, descText, nullptr, &dst);
  if (!why.empty()) {
    loaded_ = false;
    return fail(why);
  }
  // Taken from the file actually read, not from the earlier stat, so a description replaced
  // between the two is stored under its own key.
  descKey_ = keyOf(dst);
  // Recorded before parsing, while goodState_ follows only after success. The two differ after a
  // bad state file, and that difference is what stops such a file from being written back once it
  // is deleted.
  stateText_ = state;
  haveState_ = !missing;
  if (!rebuild(descText, state)) return false;
  goodState_ = state;
  return true;
}

void Store::reset() {
  loaded_ = false;
  descPath_.clear();
  statePath_.clear();
  descKey_ = FileKey();
  stateText_.clear();
  goodState_.clear();
  haveState_ = false;
  db_ = Db();
  error_.clear();
  said_.clear();
}

// The caller must hold the directory lock, or removeLeftovers could delete another writer's
// unfinished file. The text goes to a temporary file in the same directory, so that the rename
// stays within one file system and replaces the old file in one step.
std::string Store::replaceStateFile(const std::string& text) {
  const std::string dir = dirOf(statePath_);
  removeLeftovers(statePath_);
  std::string tmp = dir + "/" + tempPrefix(statePath_) + "XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);  // mode 0600: private until it is complete
  if (fd < 0) return "cannot write the state file " + statePath_ + ": " + strerror(errno);
  std::string why;
  // write may take fewer bytes than offered, so the loop continues from where it stopped.
  for (size_t done = 0; why.empty() && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      why = strerror(errno);
    else
      done += static_cast<size_t>(n);
  }
  // The data is forced to disk before the rename; otherwise a system crash could leave the final
  // name on an incomplete file.
  if (why.empty() && fsync(fd) != 0) why = strerror(errno);
  if (close(fd) != 0 && why.empty()) why = strerror(errno);
  // Lets a test die at the worst moment, with a finished temporary file and the old state still in
  // place. The next write removes that leftover.
  if (why.empty() && TEST_crashBeforeRename) kill(getpid(), SIGKILL);
  if (why.empty() && rename(tmp.c_str(), statePath_.c_str()) != 0) why = strerror(errno);
  if (!why.empty()) {
    unlink(tmp.c_str());
    return "cannot write the state file " + statePath_ + ": " + why;
  }
  haveState_ = true;
  return "";
}

// change works on a copy under the lock, and a reason returned from it leaves both file and memory
// as they were. It must not call write itself, because the second lock would wait for the first
// without end.
std::string Store::write(const std::function<std::string(Db&)>& change) {
  if (!refresh()) return error_;
  DirLock lock(dirOf(statePath_));
  if (!lock.why().empty()) return lock.why();
  // Another process may have written between the refresh and the lock: change what the files
  // hold now, not what this process last saw.
  if (!refresh(true)) return error_;
  Db next = db_;
  std::string why = change(next);
  if (!why.empty()) return why;
  std::string text = stateText(next);
  why = replaceStateFile(text);
  if (!why.empty()) {
    if (say) say(why);
    return why;
  }
  // Memory follows only after the file has been replaced, so the two do not part when writing
  // fails. Storing the text as well lets the next refresh recognise this process's own write and
  // skip parsing it.
  db_ = std::move(next);
  stateText_ = text;
  goodState_ = text;
  return "";
}

}  // namespace fakegf
