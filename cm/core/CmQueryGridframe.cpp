/*
 * Reads one request, checks that it can be answered, and sends the yes-or-no integer and the
 * machine. Each check runs only while ok still holds, so a request logs just its first failure.
 * The layer loads the machine and hands it to a callback that writes it to the stream while the
 * layer still has it.
 */
#include "cm/core/CmQueryGridframe.h"

#include <vector>

#include "cm/core/CmGridframe.h"
#include "cm/core/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/parms/QueryParms.h"

void QueryGridframe::do_command() {
  const char* const kSig = QV_FUNC;
  dprintfx(D_FULLDEBUG, "Got Query Gridframe command\n");
  auto* p = new QueryParms;
  p->get_ref(kSig);
  stream_->decode();
  Element* e = p;
  bool ok = Element::route_decode(*stream_, e) && e == p;
  // Drops what is left of the request, decoded or not, before the stream turns to encoding.
  stream_->skiprecord();
  std::vector<string> names;
  int requestWord = 0;
  if (ok) {
    // Copied out because the parameters are released before the answer is made.
    names = p->lists[QueryParms::BASE_PARTITIONS];
    requestWord = p->option;
  } else {
    dprintfx(D_ALWAYS, "%s: Error found processing Query Gridframe command\n", kSig);
  }
  p->rel_ref(kSig);

  const QvCluster* cluster = QvConfig::this_cluster;
  const cm* c = cm::thecm;
  CmGridframe* gf = c != nullptr ? c->layers().gridframe.get() : nullptr;
  if (ok && (cluster == nullptr || !cluster->gridframe_enabled() || !cluster->gridframe_active())) {
    dprintfx(D_ALWAYS, "%s: Gridframe is not enabled or is not active\n", kSig);
    ok = false;
  } else if (ok && (gf == nullptr || !gf->hasManager())) {
    dprintfx(D_ALWAYS, "%s: Gridframe active but GfManager not initialized\n", kSig);
    ok = false;
  }

  stream_->encode();
  bool answered = false;
  bool sent = true;
  if (ok) {
    answered = gf->answerQuery(requestWord, names, kSig, [&](GfMachine& machine) {
      int one = 1;
      sent = stream_->route(one) && stream_->endofrecord(1);
      // Opened after the integer's record is closed, so the route word applies to the machine
      // alone.
      RouteWordScope scope(*stream_, kRouteWord);
      sent = sent && machine.routeFastPath(*stream_);
    });
  }
  if (!answered) {
    int zero = 0;
    sent = stream_->route(zero) && stream_->endofrecord(1);
  }
  // Closes the second record, which is empty when no machine was sent.
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Failed to send endofrecord\n", kSig);
    sent = false;
  }
  status_ = sent ? 1 : 0;
}
