/*
 * Turns a filled GfMachine into text, written line by line through dprintfx. The Display functions
 * are separate entry points that keep nothing between calls. Those that list components first
 * collect record pointers with items, then print them in list order, apart from the wires, which
 * are sorted, and the picture, which goes by position. Whether a partition holds a component is
 * decided by holds alone, so the picture, the connections, the wires and the node cards agree.
 * printPicture makes two passes: it files the base partitions by position while measuring the
 * widest text, then draws each plane from that grid.
 */
#include "commands/lib/GridframeListing.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/MachineStatus.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfMachine.h"

namespace {

// Mask for text printed without a message set and number: table rows, the picture, blank lines and
// wrapped lists.
constexpr uint64_t kPlain = D_ALWAYS | D_NOHEADER;
// Message set of the numbered lines; the number after it in each call picks the message within the
// set.
constexpr int kSet = 15;

// The list's records in their order (the lists are walked with a cursor of their own).
template <class T>
std::vector<T*> items(ContextList<T>& l) {
  // Holds borrowed pointers: no reference is taken here, so the vector must not outlive the
  // records in the list.
  std::vector<T*> out;
  // A null cursor starts the walk at the head; next moves it on and gives null at the end, so an
  // empty list yields an empty vector.
  typename UiList<T>::cursor_t c = nullptr;
  while (T* e = l.list().next(c)) out.push_back(e);
  return out;
}

// Both tests are needed: a name can remain on a component whose state is already FREE, and such a
// name must not be shown.
bool holds(const string& name, int state) { return name.length() > 0 && state != GF_PARTITION_FREE; }

// The model stores states as plain int; the cast tells enum_to_string which enumeration's names to
// use.
const char* partitionStateText(int state) { return enum_to_string(static_cast<gf_partition_state_t>(state)); }

// The state and name of the partition that holds a component, or "NONE" and "NONE".
struct Holder {
  const char* state;
  // Points into the string given to holder, so use it only while that record is alive and
  // unchanged.
  const char* name;
};
Holder holder(const string& name, int state) {
  if (!holds(name, state)) return {"NONE", "NONE"};
  return {partitionStateText(state), name.c_str()};
}

const char* trueFalse(int flag) { return flag ? "True" : "False"; }

// Shared by the machine's switch list and a partition's switch list; a switch without connections
// prints nothing here.
void printConnections(GfSwitch& sw) {
  for (GfPortConnection* pc : items(sw.connections)) {
    Holder h = holder(pc->partId, pc->partState);
    dprintfx(kMsgMask, kSet, 174, "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n",
             enum_to_string(static_cast<gf_port_t>(pc->fromPort)), enum_to_string(static_cast<gf_port_t>(pc->toPort)),
             h.state, h.name);
  }
}

// One row of the picture: blanks with "|" at position 0 and at every multiple of width.
std::string emptyRow(int width, int columns) {
  // The extra character is the closing bar: width 13 and 2 columns give 27 characters with bars at
  // 0, 13 and 26.
  std::string row(static_cast<size_t>(width) * columns + 1, ' ');
  for (int k = 0; k <= columns; k++) row[static_cast<size_t>(k) * width] = '|';
  return row;
}

// Puts text into cell x so that it ends just before the "|" that closes the cell.
void placeInCell(std::string& row, int width, int x, const char* text) {
  // At most width - 1 characters fit without touching the cell's opening bar; a longer text loses
  // its beginning and keeps its end. With width 13 and x = 1, "R100" has end = 26 and fills
  // positions 22 to 25, leaving the bar at 26. Replacing n characters by n keeps the row length
  // fixed.
  size_t n = std::min(strlen(text), static_cast<size_t>(width - 1));
  size_t end = static_cast<size_t>(x + 1) * width;
  row.replace(end - n, n, text + strlen(text) - n, n);
}

void printPicture(GfMachine& m, const std::vector<GfBP*>& bps) {
  const int X = m.machineSize.x, Y = m.machineSize.y, Z = m.machineSize.z;
  // Besides having nothing to draw, a zero X would make the unsigned w * X - 1 below wrap round to
  // a huge string length.
  if (X < 1 || Y < 1 || Z < 1) return;
  // Position index of the topology order; a BP outside the machine or on a position already
  // taken has no cell.
  std::map<long long, GfBP*> grid;
  size_t longest = 0;
  for (GfBP* bp : bps) {
    // Widths are taken before the position check, so a base partition left out of the picture can
    // still widen its cells. A partition name counts only when it will be shown.
    longest = std::max(longest, static_cast<size_t>(bp->id.length()));
    if (holds(bp->partId, bp->partState)) longest = std::max(longest, static_cast<size_t>(bp->partId.length()));
    const Size3D& p = bp->loc;
    if (p.x < 0 || p.x >= X || p.y < 0 || p.y >= Y || p.z < 0 || p.z >= Z) {
      if (Cmd_Debug) dprintfx(kPlain, "Base partition %s lies outside the machine.\n", bp->id.c_str());
      continue;
    }
    // x varies fastest, then y, then z: in a 2x2x4 machine (1,0,2) gets 1 + 2 * (0 + 2 * 2) = 9.
    // emplace does not overwrite, which is what lets the first base partition on a position keep
    // it.
    grid.emplace(p.x + static_cast<long long>(X) * (p.y + static_cast<long long>(Y) * p.z), bp);
  }
  // The 3 covers the bar and at least two blanks before the longest identifier or partition name:
  // 10 characters give the minimum of 13, 11 give 14.
  const int w = std::max(13, static_cast<int>(longest) + 3);
  const std::string top = "+" + std::string(static_cast<size_t>(w) * X - 1, '-') + "+";
  // Planes run from the highest Z down and rows from the highest Y down, so y = 0 is the bottom
  // row of its plane, with x growing to the right.
  for (int z = Z - 1; z >= 0; z--) {
    const std::string head = "Z = " + std::to_string(z);
    dprintfx(kPlain, "%s\n", head.c_str());
    dprintfx(kPlain, "%s\n", std::string(head.size(), '=').c_str());
    dprintfx(kPlain, "   %s\n", top.c_str());
    for (int y = Y - 1; y >= 0; y--) {
      std::string ids = emptyRow(w, X), states = emptyRow(w, X), names = emptyRow(w, X);
      for (int x = 0; x < X; x++) {
        // Must be the same formula as the one that filled the grid, or base partitions would
        // appear in the wrong cells.
        auto at = grid.find(x + static_cast<long long>(X) * (y + static_cast<long long>(Y) * z));
        if (at == grid.end()) {
          // Only the identifier row gets text; the state and name rows of this cell stay blank.
          placeInCell(ids, w, x, "<missing>");
          continue;
        }
        const GfBP* bp = at->second;
        placeInCell(ids, w, x, bp->id.c_str());
        // A holding partition takes precedence over sdb, as in DisplayGridframeBasePartitions.
        if (holds(bp->partId, bp->partState)) {
          placeInCell(states, w, x, partitionStateText(bp->partState));
          placeInCell(names, w, x, bp->partId.c_str());
        } else {
          placeInCell(states, w, x, bp->sdb ? "<sdb>" : "<none>");
          placeInCell(names, w, x, bp->sdb ? " * " : "<none>");
        }
      }
      // As long as a row, w * X + 1. Its ends are "|" between rows, continuing the sides, and "+"
      // under y = 0, where the plane closes.
      std::string border(static_cast<size_t>(w) * X + 1, '-');
      border.front() = border.back() = y == 0 ? '+' : '|';
      dprintfx(kPlain, "   %s\n", ids.c_str());
      // The row number with its blank takes three columns, matching the three blanks before the
      // other lines, for y up to 99.
      dprintfx(kPlain, "%2d %s\n", y, states.c_str());
      dprintfx(kPlain, "   %s\n", names.c_str());
      dprintfx(kPlain, "   %s\n", border.c_str());
    }
    dprintfx(kPlain, "\n");
  }
}

}  // namespace

bool wireCompare(const GfWire* a, const GfWire* b) {
  int byPartition = strcmp(a->partId.c_str(), b->partId.c_str());
  // Reversing the sign gives the descending order, so an empty name, the smallest string, sorts
  // last.
  if (byPartition != 0) return byPartition > 0;
  // Strictly less: two wires equal in both keys must compare false both ways, as std::sort
  // requires.
  return strcmp(a->id.c_str(), b->id.c_str()) < 0;
}

void DisplayGridframeShortFormat(GfMachine& m) {
  dprintfx(kMsgMask, kSet, 183, "Name          Base Partitions  c-nodes    InQ    Run\n");
  const Size3D& s = m.machineSize;
  const Size3D& b = m.bpSize;
  const std::string bps = std::to_string(s.x) + "x" + std::to_string(s.y) + "x" + std::to_string(s.z);
  // Widened before multiplying so that the product is not computed in int.
  const std::string nodes = std::to_string(static_cast<long long>(s.x) * b.x) + "x" +
                            std::to_string(static_cast<long long>(s.y) * b.y) + "x" +
                            std::to_string(static_cast<long long>(s.z) * b.z);
  // The precisions cut as well as pad, keeping the columns in place: "gf-of-a-long-name" prints as
  // "gf-of-a-long".
  dprintfx(kPlain, "%-12.12s    %-13.13s  %-10.10s %3d    %3d  \n", m.name.c_str(), bps.c_str(), nodes.c_str(),
           m.jobsInQueue, m.jobsRunning);
}

void DisplayGridframeLongFormat(GfMachine& m) {
  const Size3D& s = m.machineSize;
  const Size3D& b = m.bpSize;
  // Totals come from the machine's dimensions, not from the number of records received: 2x2x4 base
  // partitions of 8x8x8 give 16 and 16 * 512 = 8192 even when some are missing from the list.
  const long long bpCount = s.volume();
  dprintfx(kMsgMask, kSet, 162, "\tTotal Gridframe Base Partitions  %1$d\n", static_cast<int>(bpCount));
  dprintfx(kMsgMask, kSet, 163, "\tTotal Gridframe Compute Nodes    %1$d\n", static_cast<int>(bpCount * b.volume()));
  dprintfx(kMsgMask, kSet, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n", s.x, s.y, s.z);
  dprintfx(kMsgMask, kSet, 165, "\tMachine Size in Compute Nodes    X=%1$d Y=%2$d Z=%3$d\n", s.x * b.x, s.y * b.y,
           s.z * b.z);
  dprintfx(kPlain, "\n");
  dprintfx(kMsgMask, kSet, 166, "\t-- list of base partitions --\n");
  printPicture(m, items(m.bps));

  dprintfx(kMsgMask, kSet, 167, "\t-- list of switches --\n");
  std::vector<GfSwitch*> switches = items(m.switches);
  for (GfSwitch* sw : switches) {
    dprintfx(kMsgMask, kSet, 169, "Switch ID: %1$s\n", sw->id.c_str());
    dprintfx(kMsgMask, kSet, 170, "  Switch State: %1$s\n", enum_to_string(static_cast<gf_switch_state_t>(sw->state)));
    dprintfx(kMsgMask, kSet, 171, "  Base Partition: %1$s\n", sw->bpId.c_str());
    dprintfx(kMsgMask, kSet, 172, "  Switch Dimension: %1$s\n",
             enum_to_string(static_cast<gf_switch_dimension_t>(sw->dim)));
    // With connections the line ends after the colon and printConnections adds them below.
    dprintfx(kMsgMask, kSet, 173, "  Switch Connections: %s\n", sw->connections.count() == 0 ? "NONE" : "");
    printConnections(*sw);
  }
  if (!switches.empty()) dprintfx(kPlain, "\n");

  dprintfx(kMsgMask, kSet, 168, "\t-- list of wires --\n");
  std::vector<GfWire*> wires = items(m.wires);
  // Sorts the local pointers only; the machine's own wire list keeps its order.
  std::sort(wires.begin(), wires.end(), wireCompare);
  for (GfWire* wire : wires) {
    Holder h = holder(wire->partId, wire->partState);
    dprintfx(kMsgMask, kSet, 175, "Wire Id: %1$s\n", wire->id.c_str());
    dprintfx(kMsgMask, kSet, 176, "  Wire State: %1$s\n", enum_to_string(static_cast<gf_wire_state_t>(wire->state)));
    dprintfx(kMsgMask, kSet, 177, "  FromComponent=%1$s FromPort=%2$s\n", wire->fromComponentId.c_str(),
             enum_to_string(static_cast<gf_port_t>(wire->fromPort)));
    dprintfx(kMsgMask, kSet, 178, "  ToComponent=%1$s ToPort=%2$s\n", wire->toComponentId.c_str(),
             enum_to_string(static_cast<gf_port_t>(wire->toPort)));
    dprintfx(kMsgMask, kSet, 179, "  PartitionState=%1$s Partition=%2$s\n", h.state, h.name);
  }
}

void DisplayGridframeBasePartitions(GfMachine& m) {
  std::vector<GfBP*> bps = items(m.bps);
  if (bps.empty()) {
    dprintfx(kMsgMask, kSet, 184, "%1$s: There is currently no base partition status to report.\n", MyName.c_str());
    return;
  }
  for (GfBP* bp : bps) {
    dprintfx(kMsgMask, kSet, 186, "Base Partition Id: %1$s\n", bp->id.c_str());
    dprintfx(kMsgMask, kSet, 187, "  Base Partition State: %1$s\n",
             enum_to_string(static_cast<gf_bp_state_t>(bp->state)));
    dprintfx(kMsgMask, kSet, 188, "  Location: (%1$d,%2$d,%3$d)\n", bp->loc.x, bp->loc.y, bp->loc.z);
    dprintfx(kMsgMask, kSet, 189, "  Sub Divided Busy: %1$s\n", trueFalse(bp->sdb));
    // Three exclusive cases: held by a partition, sub-divided busy, or free. Node cards are listed
    // only in the second, where each card can have a different holder.
    if (holds(bp->partId, bp->partState)) {
      dprintfx(kMsgMask, kSet, 179, "  PartitionState=%1$s Partition=%2$s\n", partitionStateText(bp->partState),
               bp->partId.c_str());
    } else if (bp->sdb) {
      dprintfx(kMsgMask, kSet, 190, "  Node Card List:\n");
      for (GfNodeCard* nc : items(bp->nodeCards)) {
        Holder h = holder(nc->partId, nc->partState);
        dprintfx(kMsgMask, kSet, 191,
                 "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s PartitionState=%4$-5s Partition=%5$s\n",
                 nc->id.c_str(), enum_to_string(static_cast<gf_node_card_state_t>(nc->state)),
                 enum_to_string(static_cast<gf_quarter_t>(nc->quarter)), h.state, h.name);
      }
    } else {
      dprintfx(kMsgMask, kSet, 179, "  PartitionState=%1$s Partition=%2$s\n", "NONE", "NONE");
    }
    dprintfx(kPlain, "\n");
  }
}

void DisplayGridframePartitions(GfMachine& m) {
  std::vector<GfPartition*> partitions = items(m.partitions);
  if (partitions.empty()) {
    dprintfx(kMsgMask, kSet, 185, "%1$s: There is currently no partition status to report.\n", MyName.c_str());
    return;
  }
  for (GfPartition* p : partitions) {
    dprintfx(kMsgMask, kSet, 192, "Partition Id: %1$s\n", p->id.c_str());
    dprintfx(kMsgMask, kSet, 193, "  Partition State: %1$s\n", partitionStateText(p->state));
    dprintfx(kMsgMask, kSet, 194, "  Description: %1$s\n", p->description.c_str());
    dprintfx(kMsgMask, kSet, 195, "  Owner: %1$s\n", p->owner.c_str());
    dprintfx(kMsgMask, kSet, 196, "  Connection: %1$s\n", enum_to_string(static_cast<gf_connection_t>(p->connection)));
    dprintfx(kMsgMask, kSet, 197, "  Mode: %1$s\n", enum_to_string(static_cast<gf_node_mode_t>(p->nodeMode)));
    dprintfx(kMsgMask, kSet, 198, "  MloaderImage: %1$s\n", p->mloaderImage.c_str());
    dprintfx(kMsgMask, kSet, 199, "  TavexImage: %1$s\n", p->tavexImage.c_str());
    dprintfx(kMsgMask, kSet, 200, "  LinuxImage: %1$s\n", p->linuxImage.c_str());
    dprintfx(kMsgMask, kSet, 201, "  RamDiskImage: %1$s\n", p->ramDiskImage.c_str());
    dprintfx(kMsgMask, kSet, 202, "  Small Partitions: %1$s\n", trueFalse(p->smallPartition));
    string heading;
    // Formatted into a buffer rather than printed, because FormatGfList needs the heading's length
    // to indent continuation lines.
    dprintfToBuf(heading, kMsgMask, kSet, 203, "  Base Partition List:");
    FormatGfList(p->bpIds, heading);
    // A small partition is described by node cards, any other by its switches; the list not chosen
    // is not printed even if it has entries.
    if (p->smallPartition) {
      dprintfToBuf(heading, kMsgMask, kSet, 206, "  Node Card List:");
      FormatGfList(p->nodeCardIds, heading);
    } else {
      dprintfx(kMsgMask, kSet, 205, "  Switch List: \n");
      for (GfSwitch* sw : items(p->switches)) {
        dprintfx(kMsgMask, kSet, 169, "  Switch ID: %1$s\n", sw->id.c_str());
        dprintfx(kMsgMask, kSet, 170, "    Switch State: %1$s\n",
                 enum_to_string(static_cast<gf_switch_state_t>(sw->state)));
        dprintfx(kMsgMask, kSet, 171, "    Base Partition: %1$s\n", sw->bpId.c_str());
        dprintfx(kMsgMask, kSet, 172, "    Switch Dimension: %1$s\n",
                 enum_to_string(static_cast<gf_switch_dimension_t>(sw->dim)));
        dprintfx(kMsgMask, kSet, 173, "    Switch Connections:\n");
        printConnections(*sw);
      }
    }
    dprintfx(kPlain, "\n");
  }
}

void FormatGfList(const std::vector<string>& names, const string& heading) {
  dprintfx(kPlain, "%s ", heading.c_str());
  // The heading and the blank after it. column counts the characters already on the line: the 22
  // characters of "  Base Partition List:" give a start of 23, and six names of eight characters
  // fit before the seventh, at 77 + 8 = 85, wraps.
  const int start = heading.length() + 1;
  int column = start;
  for (const string& name : names) {
    const int n = name.length();
    // The second test stops a break before the first name of a line, so a name too long for any
    // line is printed whole past column 80 instead of leaving an empty line.
    if (column + n > 80 && column > start) {
      dprintfx(kPlain, "\n%s", std::string(static_cast<size_t>(start), ' ').c_str());
      column = start;
    }
    dprintfx(kPlain, "%s", name.c_str());
    column += n;
    // A full line gets no separating blank, which would pass column 80; the next name wraps
    // anyway.
    if (column < 80) {
      dprintfx(kPlain, " ");
      column++;
    }
  }
  dprintfx(kPlain, "\n");
}
