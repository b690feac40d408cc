// The reservation checks of qvq -s: whether the reservation a waiting step asks for or is bound
// to keeps it from starting, and whether the machines are held by reservations the step cannot
// share, would overrun, or would run into. The three machine tests are also asked machine by
// machine by the pseudo-assignment.
//
// The checks read the analysis's reservation list (global_vec_qvqds_reservation) and the
// cluster setting qvqds_reservation_can_be_exceeded; without a list every identifier counts as
// unknown and no machine as held. Results follow the analysis's convention (kExplained,
// kUndecided, kPassed).
//
// Thread safety: the command's main thread only.
#ifndef QV_COMMANDS_RESERVATIONCHECKS_H
#define QV_COMMANDS_RESERVATIONCHECKS_H

#include "commands/lib/AnalysisPicture.h"

class QvMachine;

// The reservation the step asks for or is bound to.
int BasicReservationCheck(const QVQ_STEP* step);
// Every machine of the host list held by a reservation incompatible with the step.
int BasicReservationCheck2(const QVQ_STEP* step);

// 1 when the reservation is known and may be used by user, else 0.
int IsAllowedToUseReservationID(const char* reservationId, const char* user);
// The first reservation of the machine's own list that the analysis knows and that is active
// (state 2 or 3), respectively waiting (state 0); null when none.
QVQDS_RESERVATION* MachineHasActiveReservation(QvMachine* machine);
QVQDS_RESERVATION* MachineHasWaitingReservation(QvMachine* machine);

// Machine tests: 1 compatible; 0 not, with the reason line in *message; -1 for a null argument,
// a listed reservation without its object (test 1) or no present time (tests 2 and 3).
// 1: an active not-shared reservation of another step holds the machine.
int MachinesReservationTest1(QvMachine* machine, const QVQ_STEP* step, string* message);
// 2: the step would run past the end of its own active reservation.
int MachinesReservationTest2(QvMachine* machine, const QVQ_STEP* step, string* message);
// 3: the step would run into a waiting reservation.
int MachinesReservationTest3(QvMachine* machine, const QVQ_STEP* step, string* message);

#endif
