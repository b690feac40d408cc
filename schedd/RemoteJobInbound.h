// RemoteJobInboundTransaction (137, "RemoteJobCmd"): an inbound schedd takes a job from an
// outbound schedd of another cluster, in the order RemoteJob's sender keeps
// (RemoteJobOutbound.h): the job record; the first acknowledgement (1 accepted, 2 no cluster
// information, 3 not inserted, 4 not found, 5 not an inbound schedd for the sending cluster,
// 6 drained or draining); the executables and the job command file; the second
// acknowledgement (1 success, 0 a failure the submitter has been told of); the cluster input
// files.
//
// Who may send: only a gateway of another cluster over mutual TLS (its pinned certificate,
// from one of that cluster's gateway addresses: ScheddGateway). The sending cluster is the TLS
// peer's cluster: a job whose cluster information names another gets acknowledgement 5. Any
// other peer, and every peer while multicluster work is off here, is refused with
// acknowledgement 0 and the reason logged; nothing of the job is kept.
//
// The job keeps the id it was submitted under; this schedd gives it a local queue key (its
// spool files go by that key), maps its owner to a local user (QmConvoy: the local password
// database, never the peer's numbers), has the user proxy re-parse its job command file as
// that user, becomes its schedd host (the job and its steps keep their names: Job::moveScheddHost),
// receives its cluster input files through that proxy child as the owner, and admits it
// (QmConvoy::processRemoteJob). Every refusal
// after insertion removes the job from the spool, the trees and the job queue without a
// history record. The refusal texts go to the submitter through the schedd that sent the job.
//
// Thread safety: runs on the connection's thread; the job is locked while its record is
// checked and changed, not while the user mapper or the user proxy runs.
#ifndef QV_SCHEDD_REMOTEJOBINBOUND_H
#define QV_SCHEDD_REMOTEJOBINBOUND_H

#include <vector>

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"

class ClusterInfo;
class QmDaemon;
class QmJob;
class ScheddJob;
class UserProxyProcess;

class RemoteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

 private:
  // Writes one acknowledgement in a record of its own; its result becomes the status.
  bool ack(int value);
  // message_ to the submitter as a refusal (data type 1, status -1) with command.
  void refuseToSubmitter(int command);
  // message_ to the submitter as information (data type 0, status 0), then emptied.
  void informSubmitter();
  // Removes the job copy (spool, trees, job queue) without a history record.
  void cleanupJob();
  // Logs message_ under this transaction's name.
  void logMessage();
  // Decodes the job and checks its sender (a gateway of another cluster over TLS, the
  // sending cluster its record names); false, answered and released, when refused.
  bool receiveJob(QvStream& s);
  // Receives the executables and the user's job command file into the spool under key,
  // naming each file written in spooled; false with message_ set when they do not arrive.
  bool receiveFiles(QvStream& s, int key, std::vector<string>& spooled);
  // Whether the job's local user may run here (the cluster's include and exclude lists);
  // false, answered, with message_ set and logged.
  bool userIncluded();
  // Receives the cluster input files through proxy (the re-parse child), the job locked, and
  // tells the submitter what the proxy gathered. False when they did not all arrive: the
  // submitter is answered unless the sender does it (it was not ready to send), and *spoiled
  // says whether the stream may hold unread content.
  bool inputFilesReceived(QvStream& s, UserProxyProcess* proxy, bool* spoiled);
  // Syncs the spooled files; false (answered, message_ set) when they cannot be made durable.
  bool spoolSynced(const std::vector<string>& spooled);
  // Whether every cluster file's remote name, resolved for the local owner, is a full path
  // name; false, answered (second acknowledgement 0), with message_ naming the first that is
  // not.
  bool clusterFileNamesUsable();
  // Whether this schedd takes the job now: not drained, and an inbound schedd for the
  // sending cluster; false, answered, with message_ set and logged.
  bool acceptsHere();

  QmDaemon* d_ = nullptr;
  QmJob* job_ = nullptr;         // the decoded job; one reference
  ScheddJob* record_ = nullptr;  // from findJob; one reference
  ClusterInfo* info_ = nullptr;  // the job's
  string jobId_;
  string localSchedd_;
  string prefix_ = "qvsubmit: ";
  int replyCommand_ = 34;
  string message_;
};

#endif
