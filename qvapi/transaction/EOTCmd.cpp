/*
 * Closes a queue's outgoing conversation by flushing the final record before ending the
 * descriptor's session, which that record still has to cross.
 */
#include "qvapi/transaction/EOTCmd.h"

#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/thread/Thread.h"

int EOTCmd::set_thread_control() { return Thread::loseControl(); }

void EOTCmd::do_command() {
  status_ = stream_->endofrecord(1);
  NetStream* net = dynamic_cast<NetStream*>(stream_);
  if (net != nullptr && net->fileDesc() != nullptr) net->fileDesc()->endSession();
}
