#include "cm/core/CMnotifyTxOut.h"

#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"

void CMnotifyTxOut::do_command() {
  // Nothing here touches the daemon's shared state, so the send runs without thread control.
  Thread::loseControl();
  stream_->encode();
  status_ = stream_->endofrecord(1);
}
