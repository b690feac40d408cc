// qvstatus's listings of the Gridframe machine the central manager answers with: one line of
// its sizes and jobs (-b), the full description with a picture of its base partitions by
// position, its switches and its wires (-b -l), the base partitions asked for with their node
// cards (-B), and the partitions asked for with their settings, base partitions and switches
// or node cards (-P). Every line goes to the default printer.
//
// A partition "holds" a component only when its name is not empty and its state is not FREE;
// otherwise the listings show NONE (or the picture's markers). A position of the picture
// that no base partition of the answer occupies shows "<missing>"; a base partition whose
// position lies outside the machine, or on a position another one took first, is left out
// of the picture (it still appears in the -B listing).
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_GRIDFRAMELISTING_H
#define QV_COMMANDS_GRIDFRAMELISTING_H

#include <vector>

#include "lib/string.h"

class GfMachine;
class GfWire;

// -b: the heading (15/183) and the machine's line.
void DisplayGridframeShortFormat(GfMachine& m);
// -b -l: totals and sizes, the picture, the switches, the wires (sorted by wireCompare).
void DisplayGridframeLongFormat(GfMachine& m);
// -B: every base partition of the answer, in its order; 15/184 when there is none.
void DisplayGridframeBasePartitions(GfMachine& m);
// -P: every partition of the answer, in its order; 15/185 when there is none.
void DisplayGridframePartitions(GfMachine& m);
// Prints heading, a blank and the names, wrapping before a name would pass column 80;
// continuation lines start under the first name.
void FormatGfList(const std::vector<string>& names, const string& heading);
// The wires' order: by the name of the partition that uses them, descending byte order (so
// wires of no partition come last), ties by wire identifier ascending. true when a goes
// before b.
bool wireCompare(const GfWire* a, const GfWire* b);

#endif
