// qvrmres and qvbind: the two reservation commands that only hand a request to the central
// manager and say whether it was sent.
//
//   qvrmres  removes reservations chosen by id (or the word all), owner, owning group or
//            machine; every list given goes to the central manager, which decides.
//   qvbind   binds job steps to a reservation (-R id) or unbinds them (-r).
//
// Both exit 0 when the request was accepted, 1 on a refusal or a failed request.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_RESERVATIONCOMMANDS_H
#define QV_COMMANDS_RESERVATIONCOMMANDS_H

// Run the whole command and return its exit status (refusals exit at once).
int qvrmresMain(int argc, char** argv);
int qvbindMain(int argc, char** argv);

#endif
