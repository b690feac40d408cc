/*
 * Sends an empty record: the transaction number alone carries the message.
 */
#include "qvapi/transaction/lib/DisableSavelog.h"

#include "qvapi/stream/QvStream.h"

void DisableSavelogCommandOut::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
}
