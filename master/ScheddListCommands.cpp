/*
 * Fetches the active schedds from the negotiator and serves the public ones to clients. The
 * outbound command reads names, drops those of unknown machines, tags the rest with their public
 * flag and replaces the shared ActiveSchedds; the inbound command sends that object's public
 * rotation, reached through the Master.
 */
#include "master/ScheddListCommands.h"

#include "master/Master.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/element/QvType.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/stream/QvStream.h"

int readActiveSchedds(QvStream& s, const std::function<bool(const string&)>& known, std::vector<string>* out) {
  out->clear();
  s.decode();
  // Names are gathered here and copied out at the end, so a failure after several good names still
  // leaves *out empty.
  std::vector<string> got;
  for (;;) {
    const ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return 0;
    const int type = e->type();
    // The integer's type alone ends the list; its value is not looked at.
    if (type == QV_INTEGER) break;
    if (type != QV_STRING) return 0;
    string name;
    e->to_string(name);
    if (known(name)) got.push_back(name);
  }
  s.skiprecord();
  *out = got;
  return 1;
}

int sendScheddList(QvStream& s, const std::vector<string>& names) {
  s.encode();
  ArrayElement* a = new ArrayElement(QV_STRING);
  for (const string& n : names) a->appendValue(n);
  Element* e = a;
  int rc = s.route(e);
  // Released whether or not routing worked; rc carries the outcome on.
  e->deallocate();
  if (rc) rc = s.endofrecord(1);
  return rc ? 1 : 0;
}

bool scheddIsPublic(const string& name) {
  bool yes = false;
  if (ConfigSet* set = ConfigSet::acquireCurrent()) {
    if (QvConfig* m = set->findStanza(name.c_str(), STANZA_MACHINE)) {
      yes = m->boolValue("schedd_host");
      // The stanza and the set each hold a reference of their own, so each found object needs its
      // own rel_ref.
      m->rel_ref("scheddIsPublic");
    }
    set->rel_ref("scheddIsPublic");
  }
  return yes;
}

namespace {

// A schedd name the negotiator reports counts when this process knows the machine.
bool knownMachine(const string& name) {
  // The Machine objects are asked first; a machine that has just a configuration stanza counts as
  // known too.
  Machine* m = Machine::find_machine(name.c_str());
  if (m != nullptr) {
    m->rel_ref("knownMachine");
    return true;
  }
  bool stanza = false;
  if (ConfigSet* set = ConfigSet::acquireCurrent()) {
    if (QvConfig* c = set->findStanza(name.c_str(), STANZA_MACHINE)) {
      stanza = true;
      c->rel_ref("knownMachine");
    }
    set->rel_ref("knownMachine");
  }
  return stanza;
}

}  // namespace

void GetActiveScheddsOutboundTransaction::do_command() {
  stream_->encode();
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
    status_ = 0;
    return;
  }
  dprintfx(D_ALWAYS, "Requesting list of active schedds from central manager.\n");
  std::vector<string> names;
  if (!readActiveSchedds(*stream_, &knownMachine, &names)) {
    dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
    status_ = 0;
    return;
  }
  std::vector<ActiveSchedd> list;
  for (const string& n : names) list.push_back({n, scheddIsPublic(n)});
  if (!list.empty())
    dprintfx(D_ALWAYS, "Received %d active schedds from central manager.\n", static_cast<int>(list.size()));
  // An empty answer is the negotiator knowing no active schedd: none is handed out then.
  into_.set(list);
  status_ = 1;
}

void GetScheddListInboundTransaction::do_command() {
  stream_->skiprecord();
  Master* m = Master::theMaster;
  std::vector<string> names;
  // Without a Master object the client still gets a well-formed answer, an empty array.
  if (m != nullptr) names = m->activeSchedds().publicRotation();
  status_ = sendScheddList(*stream_, names);
}
