/*
 * Carries the negotiator's side of fair share over the wire: it takes usage reports, answers
 * queries, and saves, clears or restores the table. Reports are decoded into a temporary table
 * that is then merged into the shared one, while queries and orders pass a chain of permission and
 * configuration checks first. A reset or restore clears the shared table and queues one outbound
 * order per schedd. The restored records come back into the shared table only when the schedd that
 * was sent them has acknowledged, so the inbound and outbound order transactions work as two
 * halves of one operation.
 */
#include "cm/core/CmFairShareTx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cm/core/cm.h"
#include "lib/Vector.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/param.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/model/FairShareHashtable.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/parms/QvFairShareParms.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// Guards the sink, which a test may replace from one thread while a transaction queues orders on
// another.
Mutex g_order_sink_mu;
FairShareOrderSink g_order_sink GUARDED_BY(g_order_sink_mu);

// Hands one order to the test sink if one is set, else to the schedd's queue. Ownership of table
// passes on either way, so the caller must not use or free it afterwards.
void queueOrder(cmMachine* schedd, int order, FairShareHashtable* table) {
  {
    // The sink runs with this lock held, so replacing it from another thread waits until a running
    // call has returned. The lock is dropped before the real queue is used.
    MutexLock g(g_order_sink_mu);
    if (g_order_sink) {
      g_order_sink(schedd->name(), order, table);
      return;
    }
  }
  queueSchedd(schedd, new FairShareOrderOutboundTransaction(schedd, order, table));
}

const char* orderName(int order) { return order == FairShareOrderOutboundTransaction::RESTORE ? "RESTORE" : "RESET"; }

// A negotiator without a scheduler yet counts as not BACKFILL, so early requests get
// kFsNotSupported rather than reaching the table.
bool backfill() {
  cm* c = cm::thecm;
  return c != nullptr && c->scheduler() != nullptr && c->scheduler()->kind() == Scheduler::BACKFILL;
}

const char* schedulerName() {
  cm* c = cm::thecm;
  if (c == nullptr || c->scheduler() == nullptr) return "unknown";
  switch (c->scheduler()->kind()) {
    case Scheduler::BACKFILL: return "BACKFILL";
    case Scheduler::API: return "API";
    case Scheduler::GANG: return "GANG";
    // Every kind not named above is reported under this one label; the text is used only in a log
    // message.
    default: return "HOLD_AND_DEFER";
  }
}

int configuredShares(const string& name, int type) { return cmFairShare::configuredShares(name, type); }

// Null until the negotiator object exists; the callers test the result before using it.
cmFairShareHashtable* table() { return cm::thecm != nullptr ? cm::thecm->fair_share_table() : nullptr; }

// The path a request names, if it lies inside the negotiator's save directory: the request's
// own directory is not trusted. "" (logged) otherwise.
string insideSaveDir(const string& requested, const char* what) {
  // An empty return value means refused, and the reason is already logged, so callers need only
  // test the length.
  string dir = param("FAIR_SHARE_SAVE_DIR");
  if (dir.length() == 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: %s: the negotiator has no FAIR_SHARE_SAVE_DIR.\n", what);
    return "";
  }
  char real[PATH_MAX];
  // The directory is resolved so that it can be compared below with the resolved directory of the
  // request: two spellings of one directory, through a symbolic link or a "..", then match.
  if (realpath(dir.c_str(), real) == nullptr) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: %s: the save directory %s cannot be resolved, errno=%d\n",
             what, dir.c_str(), errno);
    return "";
  }
  std::string base = real;
  // Only the last component is taken from the request: a plain file name in the directory.
  std::string name = requested.c_str();
  // With the save directory /var/fs, the request "day1" and the request "/var/fs/day1" both give
  // /var/fs/day1, while "/tmp/day1" is refused because /tmp resolves to another directory.
  size_t slash = name.rfind('/');
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  if (slash != std::string::npos) {
    char reqDir[PATH_MAX];
    std::string d = name.substr(0, slash);
    // An empty directory part comes from a request such as "/day1". A directory that does not
    // exist fails in realpath and is refused too.
    if (d.empty() || realpath(d.c_str(), reqDir) == nullptr || base != reqDir) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: %s: the file named is outside the save directory.\n",
               what);
      return "";
    }
  }
  // A request ending in a slash leaves an empty name, and "." or ".." would name a directory
  // instead of a file in it.
  if (file.empty() || file == "." || file == "..") {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: %s: no file name is given.\n", what);
    return "";
  }
  return string((base + "/" + file).c_str());
}

}  // namespace

// Passing an empty function removes the sink, and orders go to the schedds' queues again.
void TEST_setFairShareOrderSink(FairShareOrderSink sink) {
  MutexLock g(g_order_sink_mu);
  g_order_sink = std::move(sink);
}

// ---- 153 -----------------------------------------------------------------------------------

SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() {
  // Clearing drops this table's hold on the records before the table goes. Entries that took a
  // record in the merge keep their own reference to it.
  if (received_ != nullptr) {
    received_->do_clear("SendFairShareDataInboundTransaction");
    delete received_;
  }
}

void SendFairShareDataInboundTransaction::do_command() {
  const char* me = "SendFairShareDataInboundTransaction";
  cmMachine* m = sender();
  const string from = m != nullptr ? m->name() : string("?");
  dprintfx(D_ALWAYS, "FAIRSHARE: Got SendFairShareDataCmd from %s\n", from.c_str());
  // A sender that is no known machine or no cluster daemon is answered before anything of its
  // report is decoded.
  if (m == nullptr || !fromDaemon("SendFairShareData")) {
    send_ack(*stream_, -1);
    status_ = 0;
    return;
  }
  const bool on = FairShare::isOn.load() != 0;
  // The answer doubles as a switch for the schedd: a positive interval says fair share is on, 0
  // says it is off.
  int ack = on ? FairShare::fair_share_interval.load() : 0;
  stream_->decode();
  string name;
  const bool named = stream_->route(name) != 0;
  // The table is made even when its name could not be read, because the messages and the merge
  // below use it in either case. The name sent serves only as a label.
  received_ = new FairShareHashtable((string("CM::") + name).c_str());
  // The records that arrived whole before a damaged one are still merged below.
  if (!named || !received_->decodeFastPathKeepingRead(*stream_, me)) {
    ack = -1;
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", me, received_->name().c_str(),
             from.c_str());
  } else {
    stream_->skiprecord();
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send ack=%d to %s\n", me, ack, from.c_str());
  // The answer goes out before the merge, so the schedd does not wait for the table's write lock.
  // The merge does not depend on whether the answer got through.
  status_ = send_ack(*stream_, ack);
  if (on) {
    // Contributions are filed under the sender's machine name, not the table name it sent, so a
    // later report from the same schedd replaces its earlier one.
    if (cmFairShareHashtable* t = table()) t->receiveNewData(from, received_, me);
  } else {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n",
             me, received_->name().c_str(), from.c_str());
  }
}

// ---- 154 -----------------------------------------------------------------------------------

void QueryFairShareInboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG | D_FAIRSHARE, "FAIRSHARE: Got QueryFairShareCmd from %s\n", peerName().c_str());
  auto* parms = new QueryParms();
  parms->get_ref("QueryFairShareInboundTransaction");
  const int decoded = decodeRequest(parms);
  const int flags = parms->flags;
  // The lists are copied out because the request may be gone once its reference is released.
  std::vector<string> users = parms->lists[QueryParms::USERS];
  std::vector<string> groups = parms->lists[QueryParms::GROUPS];
  parms->rel_ref("QueryFairShareInboundTransaction");
  const bool admin = decoded && requesterIsAdministrator();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: requestor=%s, isQVadmin=%s\n", requesterText(),
           admin ? "true" : "false");
  // Holds either a refusal code or the number of entries. The first check that fails decides: an
  // administrator asking a BACKFILL negotiator with fair share off gets -40.
  int entries = 0;
  if (!decoded || !admin) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Qorvane administrator.\n",
             requesterText());
    entries = kFsNoPermission;
  } else if (!backfill()) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
    entries = kFsNotSupported;
  } else if (!FairShare::isOn.load()) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
    entries = kFsNotEnabled;
  }
  std::vector<string> names;
  std::vector<int> types, allocated, used;
  if (entries == 0 && table() != nullptr) {
    // Bit 1 wins over the others, so flags 9 returns the whole table. Bits 8 and 16 select only
    // the log lines; both lists are passed on whatever they say.
    if (flags & 1) {
      dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
      entries = table()->getQueryData(names, types, allocated, used, &configuredShares);
    } else {
      if (flags & 8)
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n",
                 static_cast<int>(users.size()));
      if (flags & 16)
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
                 static_cast<int>(groups.size()));
      entries = table()->getQueryData(users, groups, names, types, allocated, used, &configuredShares);
    }
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n", entries);
  QvStream& s = *stream_;
  s.encode();
  // Stays in scope to the end of the method, so the ending integer is sent under the same route
  // word as the rest of the answer.
  RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryFairShare));
  if (!s.route(entries)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send number_of_entries\n");
    status_ = 0;
    return;
  }
  // A refusal such as -41 is followed by the ending integer alone. A count of 0 still sends all
  // the parts, with empty lists.
  if (entries >= 0) {
    int now = static_cast<int>(qv_time());
    int total = FairShare::fair_share_total_shares.load();
    int interval = FairShare::fair_share_interval.load();
    Vector<string> vNames;
    Vector<int> vTypes, vAllocated, vUsed;
    // One index runs over all four lists, so getQueryData must have filled them to equal length.
    for (size_t i = 0; i < names.size(); i++) {
      vNames.insert(names[i]);
      vTypes.insert(types[i]);
      vAllocated.insert(allocated[i]);
      vUsed.insert(used[i]);
    }
    // The order of this array is the order on the wire, which the reader depends on. Each send is
    // wrapped in a function so that it runs only in the loop below, where the first failure stops
    // the rest.
    struct Part {
      const char* what;
      std::function<int()> send;
    } parts[] = {
        {"current_time", [&] { return s.route(now); }},
        {"fair_share_total_shares", [&] { return s.route(total); }},
        {"fair_share_interval", [&] { return s.route(interval); }},
        {"entry_names", [&] { return s.route(vNames); }},
        {"entry_types", [&] { return s.route(vTypes); }},
        {"allocated_shares", [&] { return s.route(vAllocated); }},
        {"used_shares", [&] { return s.route(vUsed); }},
    };
    for (const Part& p : parts) {
      if (!p.send()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", p.what);
        status_ = 0;
        return;
      }
      dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: %s has been sent\n", p.what);
    }
  }
  status_ = send_ending_integer();
}

// ---- 155 in --------------------------------------------------------------------------------

void FairShareOrderInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "FAIRSHARE: Got FairShareOrderCmd from API\n");
  auto* parms = new QvFairShareParms();
  parms->get_ref("FairShareOrderInboundTransaction");
  const int decoded = decodeRequest(parms);
  const int order = parms->operation;
  const string file = parms->file;
  parms->rel_ref("FairShareOrderInboundTransaction");
  const bool admin = decoded && requesterIsAdministrator();
  dprintfx(D_ALWAYS, "FAIRSHARE: FairShareOrderCmd: requestor=%s, isQVadmin=%s\n", requesterText(),
           admin ? "true" : "false");
  int rc = kFsDone;
  // Only a request that broke off before giving a user name is reported as a transmission error.
  // One that failed later has admin false and falls to the permission refusal.
  if (!decoded && userName().length() == 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive fair_share_request.\n");
    rc = kFsCantTransmit;
  } else if (!admin) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Qorvane administrator.\n",
             requesterText());
    rc = kFsNoPermission;
  } else if (!backfill()) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not support the %s "
             "scheduler.\n",
             schedulerName());
    rc = kFsNotSupported;
  } else if (!FairShare::isOn.load()) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned on.\n");
    rc = kFsNotEnabled;
  } else if (order == QvFairShareParms::SAVE) {
    rc = save(file);
  } else if (order == QvFairShareParms::RESET) {
    rc = reset(file);
  }
  status_ = reply(rc);
}

int FairShareOrderInboundTransaction::save(const string& requested) {
  if (requested.length() == 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
    return kFsCantWrite;
  }
  const string path = insideSaveDir(requested, "SAVE");
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
    return kFsCantWrite;
  }
  // O_EXCL makes an existing file an error, so a save never overwrites an earlier one, and the
  // unlink below can only remove a file created here.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (fp == nullptr) {
    // errno is copied first because close may change it before it is logged.
    const int e = errno;
    if (fd >= 0) close(fd);
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for write, errno=%d\n",
             path.c_str(), e);
    return kFsCantWrite;
  }
  dprintfx(D_ALWAYS, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n", path.c_str());
  int result = table() != nullptr ? table()->saveToFile(fp) : -1;
  // Buffered data may reach the disk only at fclose, so a full disk can show up here after
  // saveToFile returned 0. An earlier error is kept in preference to this one.
  if (fclose(fp) != 0 && result == 0) result = errno != 0 ? errno : EIO;
  if (result != 0) {
    // A partly written file is removed, which also frees the name for another attempt under
    // O_EXCL.
    unlink(path.c_str());
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s, errno=%d\n",
             path.c_str(), result);
    return kFsCantWrite;
  }
  return kFsDone;
}

// Everything that can refuse the request comes before clearAll: the state of the schedds, then
// opening and parsing the file. A refusal therefore leaves the table as it was.
int FairShareOrderInboundTransaction::reset(const string& requested) {
  const char* me = "virtual void FairShareOrderInboundTransaction::do_command()";
  cmFairShareHashtable* t = table();
  if (t == nullptr) return kFsDone;
  std::vector<cmMachine*> up;
  std::vector<string> down;
  t->checkSchedds(up, down);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", me,
           static_cast<int>(up.size()), static_cast<int>(down.size()));
  // checkSchedds returned these machines referenced, so each return from here on has to call this
  // first.
  auto releaseUp = [&] {
    for (cmMachine* m : up) m->rel_ref("FairShareOrderInboundTransaction");
  };
  if (!down.empty()) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The request can't be "
             "processed.\n",
             static_cast<int>(down.size()));
    releaseUp();
    return kFsScheddDown;
  }
  if (up.empty()) {
    // Nothing was reset: the answer says so rather than passing for success.
    dprintfx(
        D_ALWAYS,
        "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. The request can't be "
        "processed.\n");
    return kFsScheddDown;
  }
  // Counts the schedds at the front of up that already have their order. With three up, a restore
  // sends RESTORE to the first and RESET to the other two; a plain reset sends RESET to all three.
  size_t served = 0;
  if (requested.length() > 0) {
    const string path = insideSaveDir(requested, "RESTORE");
    FairShareHashtable* restored = nullptr;
    int fd = path.length() > 0 ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat st {};
    // The check is made on the open descriptor, so it concerns the very file that will be read. A
    // directory can be opened read-only and is turned away here.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      fd = -1;
      errno = EINVAL;
    }
    FILE* fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
    // Reached with null for a refused path, a failed open, a file that is not regular and a failed
    // fdopen; only the last still has a descriptor to close.
    if (fp == nullptr) {
      const int e = errno;
      if (fd >= 0) close(fd);
      dprintfx(D_ALWAYS,
               "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s for read, errno=%d\n",
               path.length() > 0 ? path.c_str() : "the file named", e);
      releaseUp();
      return kFsCantRead;
    }
    dprintfx(D_ALWAYS, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n", path.c_str());
    restored = cmFairShareHashtable::restoreFromFile(fp, string("FairShareHashtableWithDataRestoredFrom") + path);
    fclose(fp);
    if (restored == nullptr) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
               path.c_str());
      releaseUp();
      return kFsCantRead;
    }
    dprintfx(D_ALWAYS, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESTORE.\n");
    // Must come before the order is queued: the outbound transaction merges the restored records
    // into this same table, and a later clear could wipe them.
    t->clearAll(me);
    // Only one schedd gets the records because an entry sums its contributions: 100 CPU seconds
    // restored through three schedds would count as 300. The table now belongs to the order.
    queueOrder(up[0], FairShareOrderOutboundTransaction::RESTORE, restored);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: RESTORE order has been sent to Schedd %s\n", me, up[0]->name().c_str());
    served = 1;
  } else {
    dprintfx(D_ALWAYS, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET.\n");
    t->clearAll(me);
  }
  for (size_t i = served; i < up.size(); i++) {
    queueOrder(up[i], FairShareOrderOutboundTransaction::RESET, nullptr);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: RESET order has been sent to Schedd %s\n", me, up[i]->name().c_str());
  }
  releaseUp();
  return kFsDone;
}

// ---- 155 out -------------------------------------------------------------------------------

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(cmMachine* schedd, int order,
                                                                     FairShareHashtable* table)
    : OutboundTransAction(tx::FairShareOrder, SOCKET_STREAM), schedd_(schedd), order_(order), table_(table) {}

// The table is freed whether or not the order got through; records merged on success live on
// through the references their entries hold.
FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() {
  if (table_ != nullptr) {
    table_->do_clear("FairShareOrderOutboundTransaction");
    delete table_;
  }
}

void FairShareOrderOutboundTransaction::do_command() {
  const char* me = "FairShareOrderOutboundTransaction";
  const char* to = schedd_->name().c_str();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", me, orderName(order_), to);
  QvStream& s = *stream_;
  s.encode();
  // route serves both directions and works on a variable, so it is given a local copy, as with the
  // name below.
  int order = order_;
  if (!(status_ = s.route(order))) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", me,
             orderName(order_), to);
    return;
  }
  if (order_ == RESTORE && table_ != nullptr) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", me, table_->name().c_str(), to);
    string name = table_->name();
    // status_ takes the result of both sends together; when the name fails, the table is not
    // attempted.
    if (!(status_ = s.route(name) && table_->routeFastPath(s, me))) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", me,
               table_->name().c_str(), to);
      return;
    }
  }
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", me, to);
    return;
  }
  int ack = -1;
  if (!(status_ = recv_ack(s, ack))) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", me, to);
    return;
  }
  // The exchange itself succeeded, so status_ stays set, but the schedd did not carry out the
  // order and nothing is merged.
  if (ack != 0) return;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order received by Schedd %s.\n", me, orderName(order_), to);
  // The restored records are filed under this schedd's name, so its next report replaces them as
  // its contribution instead of adding to them.
  if (order_ == RESTORE && table_ != nullptr)
    if (cmFairShareHashtable* t = table()) t->receiveNewData(schedd_->name(), table_, me);
}
