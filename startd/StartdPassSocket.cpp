// Handing a launcher's connection to a step's starter: PassOpenSocketStartd (76) and
// SpawnParallelTaskManager (130). A parallel launcher connects to the startd of a machine of
// the step and names the step; the startd passes the open connection to that step's starter
// over the starter's COMM/.<starterPid>_pos_sun socket (the order word, then the descriptor),
// and the starter talks to the launcher from then on.
//
// Who may: the MUNGE identity of the connection is the step's owner, root or the
// administrative account, and a TCP peer is one of the step's machines. Anything else is
// answered as an unknown step is (-8), with a log line naming the identity; the step id is
// checked before any lookup.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "qvapi/base/hostname.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Status.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "startd/Startd.h"
#include "startd/StartdCommands.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/StepIdCheck.h"

namespace {
// Each wait for the starter's socket.
constexpr int kStarterConnectMs = 5000;
}  // namespace

UnixSocket* StartdStep::contact_starter() {
  string comm = QvNetProcess::theQvNetProcess != nullptr ? QvNetProcess::theQvNetProcess->commDirectory() : string();
  string path = comm + "/." + string(std::to_string(static_cast<long>(starterPid())).c_str()) + "_pos_sun";
  UnixSocket* s = starterPid() > 0 ? UnixSocket::connect(path.c_str(), kStarterConnectMs) : nullptr;
  if (s == nullptr)
    dprintfx(D_ALWAYS, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", stepId().c_str(), errno);
  return s;
}

void StartdStep::pass_open_socket(QvStream& stream, int order) {
  auto* ns = dynamic_cast<NetStream*>(&stream);
  int fd = ns != nullptr && ns->fileDesc() != nullptr ? ns->fileDesc()->detach() : -1;
  if (ns != nullptr) ns->closeSocket();
  if (fd < 0) {
    dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s has no connection to pass.\n", stepId().c_str());
    return;
  }
  int off = 0;
  ioctl(fd, FIONBIO, &off);
  UnixSocket* s = contact_starter();
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", stepId().c_str(), errno);
    ::close(fd);
    return;
  }
  int word = order;
  if (s->write(&word, sizeof word, kStarterConnectMs) != static_cast<int>(sizeof word)) {
    dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n", stepId().c_str(),
             errno);
  } else if (s->sendDescriptor(fd) != 0) {
    dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n", stepId().c_str(), errno);
  }
  delete s;
  ::close(fd);
}

bool StartdStep::passSocketAllowed(const Identity* id, const char* order) const {
  bool who = false, where = false;
  if (id != nullptr && id->authenticated() && id->uid() != Identity::kNoUid) {
    const uid_t uid = id->uid();
    who = uid == 0 || (TovlanUid != static_cast<uid_t>(-1) && uid == TovlanUid) ||
          (userId() >= 0 && uid == static_cast<uid_t>(userId()));
    if (id->transport() == Transport::Unix) {
      where = true;
    } else if (id->transport() == Transport::Tcp && !id->peerMachine().failedValidation()) {
      for (Status* m : machineStatusList)
        if (m != nullptr && nameCompare(m->machine().c_str(), id->peerMachine().name.c_str()) == 0) where = true;
    }
  }
  if (who && where) return true;
  dprintfx(D_ALWAYS, "%s: Job %s refused: %s may not reach its starter.\n", order, stepId().c_str(),
           id != nullptr ? id->getIdentity().c_str() : "an unauthenticated peer");
  return false;
}

int StarterTable::pass_open_socket(QvStream& stream, const string& id, int order, const Identity* peer) {
  const char* tag =
      order == UnixSocket::SPAWN_PARALLEL_TASK_MANAGER ? "SPAWN_PARALLEL_TASKMANAGER" : "PASS_OPEN_SOCKET";
  StartdStep* s = nullptr;
  if (!isValidStepId(id.c_str()))
    dprintfx(D_ALWAYS, "%s: \"%s\" is not a step identifier; the order is refused.\n", tag, id.c_str());
  else
    s = getEntry(id);
  if (s != nullptr && !s->passSocketAllowed(peer, tag)) {
    s->rel_ref(__PRETTY_FUNCTION__);
    s = nullptr;
  } else if (s == nullptr && isValidStepId(id.c_str())) {
    dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", id.c_str());
  }
  if (s == nullptr) {
    stream.decode();
    stream.skiprecord();
    send_ack(stream, -8);
    return -8;
  }
  s->pass_open_socket(stream, order);
  s->rel_ref(__PRETTY_FUNCTION__);
  return 0;
}

// 76 and 130: the step id, then (76 only) the answer 1, then the hand-over.
template <int kOrder>
class PassSocketOrder : public InboundUserCmd {
 public:
  using InboundUserCmd::InboundUserCmd;
  void do_command() override {
    stream_->decode();
    string id;
    status_ = stream_->route(id);
    if (!status_) {
      dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
      return;
    }
    status_ = stream_->skiprecord();
    if (!status_) return;
    if (kOrder == UnixSocket::PASS_OPEN_SOCKET) {
      dprintfx(D_STARTD, "PASS_SOCKET: received PASS_OPEN_SOCKET for job step %s.\n", id.c_str());
      send_ack(*stream_, 1);
    } else {
      dprintfx(D_STARTD, "PASS_SOCKET: received SPAWN_PARALLEL_TASKMANAGER for job step %s.\n", id.c_str());
    }
    Startd::theStartd->starterTable().pass_open_socket(*stream_, id, kOrder, identity());
    // The connection is the starter's now (or answered -8): nothing more on it here.
    status_ = 0;
  }
};

class PassOpenSocketCommand : public PassSocketOrder<UnixSocket::PASS_OPEN_SOCKET> {
 public:
  using PassSocketOrder::PassSocketOrder;
};
class SpawnParallelTaskManagerInboundTransaction : public PassSocketOrder<UnixSocket::SPAWN_PARALLEL_TASK_MANAGER> {
 public:
  using PassSocketOrder::PassSocketOrder;
};

QV_COMMAND_DRIVER(PassOpenSocketCommand)
QV_COMMAND_DRIVER(SpawnParallelTaskManagerInboundTransaction)
