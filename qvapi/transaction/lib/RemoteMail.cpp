/*
 * Delivers a mail by trying candidate schedds one after another. queueToCandidate puts the
 * transaction on the current candidate's queue, do_command sends the mail from there, and reInit
 * advances candidate_ when the attempts are used up and queues again.
 */
#include "qvapi/transaction/lib/RemoteMail.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"

MailOutboundTransaction::MailOutboundTransaction(int number, const MailMessage& mail,
                                                 const std::vector<string>& candidates)
    : OutboundTransAction(number, SOCKET_STREAM), mail_(mail), candidates_(candidates) {
  RetryLimit(0);
}

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(const MailMessage& mail,
                                                             const std::vector<string>& candidates)
    : MailOutboundTransaction(tx::RemoteMailCmd, mail, candidates) {
  dprintfx(D_CONVOY,
           "(CONVOY) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and "
           "subject = %s\n",
           mail.user.c_str(), mail.submitHost.c_str(), mail.message.c_str(), mail.subject.c_str());
}

void MailOutboundTransaction::do_command() {
  stream_->encode();
  string fields[] = {mail_.cluster, mail_.user, mail_.submitHost, mail_.subject, mail_.message};
  status_ = 1;
  for (string& f : fields)
    if (status_) status_ = stream_->route(f);
  if (status_) status_ = stream_->endofrecord(1);
  int ack = 0;
  // Writing the record is not yet success: status_ ends as the result of reading the answer.
  if (status_) status_ = recv_ack(*stream_, ack);
}

int MailOutboundTransaction::reInit(int attempts) {
  // 1 from the base keeps the transaction with the current candidate, so candidate_ must not move
  // yet.
  if (OutboundTransAction::reInit(attempts) == 1) return 1;
  candidate_++;
  // Held across the move, so this queue letting go does not end the transaction.
  get_ref(nullptr);
  int rc = queueToCandidate();
  rel_ref(nullptr);
  // With two candidates, the first move makes candidate_ 1 and gives 2 if queued; the next makes
  // it 2, past the end, and gives 0.
  _reinit_rc = rc >= 0 ? 2 : 0;
  return _reinit_rc;
}

int MailOutboundTransaction::queueToCandidate() {
  if (candidate_ >= static_cast<int>(candidates_.size())) {
    dprintfx(D_ALWAYS, "%s: mail for %s could not be delivered to any schedd\n", dprintf_command(), mail_.user.c_str());
    // Taking and dropping a reference ends a transaction that nobody else holds. Under reInit its
    // own reference keeps the object alive through this pair.
    get_ref(nullptr);
    rel_ref(nullptr);
    return -1;
  }
  Machine* m = Machine::get_machine(candidates_[candidate_].c_str());
  int rc = queuer_ ? queuer_(m, this) : queueSchedd(m, this);
  if (m != nullptr) m->rel_ref("MailOutboundTransaction");
  return rc;
}
