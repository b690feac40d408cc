/*
 * Ties each reservation transaction number to its name and the inbound class that serves it, and
 * hands these rows to the negotiator's layers.
 */
#include "cm/reservations/CmReservationLayer.h"

#include <iterator>

#include "cm/reservations/CmReservationCmds.h"
#include "cm/reservations/CmReservationSync.h"
#include "qvapi/transaction/CommandDriver.h"

namespace {

const CommandRow kRows[] = {
    QV_COMMAND(tx::MakeReservationCmd, "MakeReservation", MakeReservationInboundTransaction),
    QV_COMMAND(tx::ChangeReservation, "ChangeReservation", ChangeReservationInboundTransaction),
    QV_COMMAND(tx::RemoveReservation, "RemoveReservation", RemoveReservationInboundTransaction),
    QV_COMMAND(tx::JobBind, "JobBind", JobBindInboundTransaction),
    QV_COMMAND(tx::QueryReservations, "QueryReservations", QueryReservationsInboundTransaction),
    QV_COMMAND(tx::ReservationSync, "ReservationSync", ReservationSyncInboundTransaction),
};

}  // namespace

// Appends without looking for duplicates: rows already there stay in front, and a second call
// would list these again.
void addReservationLayer(CmLayers& layers) {
  layers.rows.insert(layers.rows.end(), std::begin(kRows), std::end(kRows));
}
