// qvqres: the advance reservations the central manager holds, one line a reservation in the
// standard listing, a block of labelled lines with -l, or one line of "!"-separated fields with
// -r; chosen by owner (-u), owning group (-g), machine (-h) and time window (-b, -e), or named
// one by one (-R).
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_RESERVATIONQUERYCOMMAND_H
#define QV_COMMANDS_RESERVATIONQUERYCOMMAND_H

#include <cstdint>

#include "lib/string.h"

// The kinds of list the long and raw listings print.
enum ReservationListType { RES_LIST_USERS = 1, RES_LIST_GROUPS = 2, RES_LIST_NODES = 4, RES_LIST_STEPS = 8 };

// The short form of a list entry for -s: a node is cut at its first "."; a step id
// "host.job.step" keeps its job and step and its host loses the domain. Other kinds, and step
// ids without two dots, come back whole.
string chop_domain(const char* name, int listType);

// Whether a reservation from start lasting minutes lies in the window: with hasBegin its end
// (start + 60 * minutes) lies after begin, with hasEnd its start lies before end.
bool reservationInWindow(int64_t start, int64_t minutes, bool hasBegin, int64_t begin, bool hasEnd, int64_t end);

// Runs the whole command and returns its exit status (refusals exit at once).
int qvqresMain(int argc, char** argv);

#endif
