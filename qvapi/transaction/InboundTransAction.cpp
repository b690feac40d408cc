/*
 * Answers questions about the peer from the stream the command was built on, so stream_ must not
 * be null.
 */
#include "qvapi/transaction/InboundTransAction.h"

#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"

unsigned InboundTransAction::routeFlag() { return stream_->controlWord(); }

const Identity* InboundTransAction::identity() const { return stream_->identity().get(); }

int InboundTransAction::admin_match(Vector<string>* administrators) {
  const Identity* id = identity();
  // A peer that is not authenticated gets 0 even if its name is listed.
  if (administrators == nullptr || id == nullptr || !id->authenticated()) return 0;
  for (int i = 0; i < administrators->size(); i++)
    if ((*administrators)[i] == id->userName()) return 1;
  return 0;
}

int InboundTransAction::remoteVersion() { return stream_->peerVersion(); }
