// Where outbound transactions go: the central manager's negotiator and collector, a
// machine's schedd, startd and master (stream and datagram), its in-process local queue, the
// local startd from a starter, a step's starter, and any named service at a port.
//
// Each call finds (or makes) the one queue for that machine and service, queues tx on it
// (MachineQueue::enQueue: the queue takes its own reference) and answers what enQueue
// answers. When there is no destination (no central manager, no machine, a refused step id)
// tx is not queued: it is released as enQueue releases a refused transaction (so one nobody
// else holds is destroyed) and the answer is -1.
//
// The central manager is the one cmChange last accepted; only names of CENTRAL_MANAGER_LIST
// are accepted, so a peer cannot redirect this process's negotiator traffic to a host of its
// choosing. queueNegotiator and queueCollector look the current one up at each call, so they
// follow a change at once; transactions already queued to the old one stay there.
//
// Thread safety: thread-safe.
#ifndef QV_TRANSACTION_DESTINATIONS_H
#define QV_TRANSACTION_DESTINATIONS_H

#include <functional>
#include <vector>

#include "lib/string.h"
#include "qvapi/config/Ports.h"
#include "qvapi/transaction/OutboundTransAction.h"

class Machine;

// Ports, paths and names the destinations use; the process framework fills it at each
// configuration (loadDestinationSettings for what the configuration file holds).
struct DestinationSettings {
  int negotiatorPort = Port::kNegotiatorStream;    // NEGOTIATOR_STREAM_PORT
  int collectorPort = Port::kNegotiatorCollector;  // NEGOTIATOR_COLLECTOR_PORT
  int scheddPort = Port::kScheddStream;            // SCHEDD_STREAM_PORT
  int startdPort = Port::kStartdStream;            // STARTD_STREAM_PORT
  int startdDgramPort = Port::kStartdDgram;        // STARTD_DGRAM_PORT
  int masterPort = Port::kMasterStream;            // MASTER_STREAM_PORT
  int masterDgramPort = Port::kMasterDgram;        // MASTER_DGRAM_PORT
  string localMachine;                             // this machine's name (LOCAL_MACHINE, else the host's name)
  std::vector<string> centralManagers;             // CENTRAL_MANAGER_LIST, in order
  string startdUnixPath;                           // the local startd's Unix socket; "" = TCP only
  string starterPathPrefix;                        // the communication directory: a starter listens at
                                                   // <dir>/.<starter pid>_startd_sun; "" = no starter queues
};

// Reads the ports, LOCAL_MACHINE and CENTRAL_MANAGER_LIST from the configuration in force into
// out (the paths are the framework's and stay as they are). Returns 0, or -1 when a port
// keyword is not a port number (that port keeps its value in out).
int loadDestinationSettings(DestinationSettings& out);
// Installs s. When the current central manager is no longer listed, the first listed one
// becomes current (or none).
void setDestinationSettings(const DestinationSettings& s);
DestinationSettings destinationSettings();

// Makes name the current central manager. 0 when it is (or already was) current, -1 when it
// is not in the central-manager list (nothing changes; logged).
int cmChange(const char* name);
// The current central manager's name; "" when none.
string currentCentralManager();
// Called (outside any lock) after each change with the old and the new name; one hook, set
// by the framework, null to remove.
void setCmChangeHook(std::function<void(const string& from, const string& to)> hook);

// The current central manager's negotiator (stream) and collector (stream) queues.
int queueNegotiator(OutboundTransAction* tx);
int queueCollector(OutboundTransAction* tx);
// machine's daemons (machine null = -1).
int queueSchedd(Machine* machine, OutboundTransAction* tx);
int queueStartd(Machine* machine, OutboundTransAction* tx);
int queueStartdDgram(Machine* machine, OutboundTransAction* tx);
int queueStreamMaster(Machine* machine, OutboundTransAction* tx);
int queueDgramMaster(Machine* machine, OutboundTransAction* tx);
// machine's in-process queue: tx runs there without a stream, after the ones before it.
int queueLocal(Machine* machine, OutboundTransAction* tx);
// The named service of machine at port (queue names such as "API", "Qorva_schedd"); flags is
// reserved and must be 0.
int queueTransaction(Machine* machine, const char* service, int port, OutboundTransAction* tx, SocketType type,
                     int flags = 0);

// The local startd, from a starter: over its Unix socket while that is enabled, else over
// TCP to this machine's startd port. In a single-threaded process the answer comes when the
// transaction has ended: 0 sent, 1 failed over TCP, 2 failed over the Unix socket (the caller
// then disables the Unix queue and queues once more).
int queueLocalStartd(OutboundTransAction* tx);
void disableLocalStartdQueue();
bool localStartdQueueEnabled();

// The starter (process starterPid) of step stepId on this machine, over its Unix socket in the
// communication directory. One queue per step; a new pid for the step (a recovery starter)
// replaces it. A step id with "/" or "..", an empty one, or a pid below 1 names no socket (-1).
int queueStarter(const char* stepId, int starterPid, OutboundTransAction* tx);
// Deletes the step's starter queue (its unsent transactions are let go). 0, or -1 if none.
int removeStarterQueue(const char* stepId);

// Tries a stream connection to service at host:port: connects, sends the auth record and the
// end of transmission. 1 when that worked, 0 when not.
int attemptConnection(const char* host, int port, const char* service, SocketType type);

// Deletes the local startd and starter queues and forgets the current central manager
// (shutdown and tests). Machine queues go with their machines.
void resetDestinations();

#endif
