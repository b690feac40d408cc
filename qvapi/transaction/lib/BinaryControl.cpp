/*
 * Sends and receives on/off orders and keeps the state they switch. An incoming order passes
 * commandFilter, then do_command reads the value, updates the matching switch, runs the handler
 * installed for its number and acknowledges. The handler table is shared by the whole process
 * under g_handlerMu; the two switches are atomics and need no lock. An outgoing order takes its
 * result from the ack.
 */
#include "qvapi/transaction/lib/BinaryControl.h"

#include <atomic>

#include "qvapi/base/TransactionNames.h"
#include "qvapi/config/param.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/security/Filters.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandTable.h"

namespace {
std::atomic<bool> g_logging{true};
std::atomic<bool> g_saveLogs{true};
Mutex g_handlerMu;
BinaryControlHandler g_handlers[CommandTable::kSize] GUARDED_BY(g_handlerMu) = {};
}  // namespace

bool loggingEnabled() { return g_logging.load(); }
bool saveLogsEnabled() { return g_saveLogs.load(); }

int setBinaryControlHandler(int number, BinaryControlHandler handler) {
  if (number < 0 || number >= CommandTable::kSize) return -1;
  MutexLock g(g_handlerMu);
  g_handlers[number] = handler;
  return 0;
}

namespace {
void logSwitch(int number, int on) {
  if (number == tx::ControlLogging) {
    Printer::switchPrinting(on);
  } else if (number == tx::ControlSavelogs) {
    const string dir = on ? param("SAVELOGS") : string();
    Printer::defPrinter()->setLogSaveDir(dir.c_str());
  }
}
}  // namespace

BinaryControlHandler binaryControlHandler(int number) {
  if (number < 0 || number >= CommandTable::kSize) return nullptr;
  MutexLock g(g_handlerMu);
  return g_handlers[number];
}

void installLogSwitches() {
  setBinaryControlHandler(tx::ControlLogging, logSwitch);
  setBinaryControlHandler(tx::ControlSavelogs, logSwitch);
}

int BinaryControlCommandIn::commandFilter() {
  const Identity* id = identity();
  return id == nullptr ? kFilterNotAuthenticated : peerIsLocalDaemon(*id);
}

void BinaryControlCommandIn::do_command() {
  int number = transactionNumber();
  stream_->decode();
  int v = 0;
  const ElementPtr e = Element::route_decode(*stream_);
  status_ = e != nullptr && e->to_int(v);
  if (status_) status_ = stream_->skiprecord();
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot read the value of %s\n", dprintf_command(), transaction_name(number));
    return;
  }
  // Any integer other than 1 counts as off: a 2 gives value_ 0.
  value_ = v == 1 ? 1 : 0;
  dprintfx(D_FULLDEBUG, "Turning %s %s.\n", transaction_name(number), value_ ? "on" : "off");
  // The switches change before the handler runs, so a handler that asks loggingEnabled() or
  // saveLogsEnabled() sees the new state.
  if (number == tx::ControlLogging) g_logging.store(value_ == 1);
  if (number == tx::ControlSavelogs) g_saveLogs.store(value_ == 1);
  BinaryControlHandler h = nullptr;
  if (number >= 0 && number < CommandTable::kSize) {
    // Only the pointer is copied under the lock. The handler runs after the release, so it may
    // call setBinaryControlHandler itself; one replaced in the meantime can still run once more.
    MutexLock g(g_handlerMu);
    h = g_handlers[number];
  }
  if (h != nullptr) h(number, value_);
  status_ = send_ack(*stream_, 1) > 0;
}

BinaryControlCommand::BinaryControlCommand(int number, int value, int retries)
    : OutboundTransAction(number, SOCKET_STREAM), value_(value), retries_(retries) {}

void BinaryControlCommand::do_command() {
  const char* name = transaction_name(number());
  dprintfx(D_FULLDEBUG, "Turning %s %s.\n", name, value_ == 1 ? "on" : "off");
  stream_->encode();
  Element* e = Element::allocate_int(value_ == 1 ? 1 : 0);
  if (!stream_->route(e)) dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
  e->deallocate();
  if (!stream_->endofrecord(1)) dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
  int ack = 0;
  // Send failures above are only logged; the order counts as done or failed by whether an ack can
  // be read.
  status_ = recv_ack(*stream_, ack);
}

int BinaryControlCommand::reInit(int /*attempts*/) {
  // The count is tested before it is decremented: with retries 2 the calls return 1, 1, 0. The
  // attempts argument plays no part.
  _reinit_rc = retries_-- > 0 ? 1 : 0;
  return _reinit_rc;
}
