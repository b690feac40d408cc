/*
 * Takes a report that the SAVELOG directory cannot be written, has the Master switch log saving
 * off, and passes the news on to the log and the administrators' mail.
 */
#include "master/DisableSavelog.h"

#include "master/Master.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/strformat.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/security/Filters.h"
#include "qvapi/stream/QvStream.h"

int DisableSavelogCommandIn::commandFilter() {
  const Identity* id = identity();
  return id == nullptr ? kFilterNotAuthenticated : peerIsLocalDaemon(*id);
}

void DisableSavelogCommandIn::do_command() {
  stream_->skiprecord();
  Master* m = Master::theMaster;
  // Without a Master, or when disableSavelogs() yields a false value, the command ends here with
  // nothing logged or mailed.
  if (m == nullptr || !m->disableSavelogs()) return;
  string text = formatText(
      "%1$s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
      "disabled.\n",
      m->myName());
  dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", QV_FUNC);
  dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", QV_FUNC);
  m->mail_to_admin("Qorvane Problem\n", text.c_str(), 0);
}
