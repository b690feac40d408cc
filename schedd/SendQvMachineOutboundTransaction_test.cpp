#include "schedd/SendQvMachineOutboundTransaction.h"

#include <gtest/gtest.h>

#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/datum.h"

namespace {

// The schedd's report reaches the central manager as one counted opaque holding the machine
// routed on its own: read back exactly as the negotiator reads it.
TEST(SendQvMachineTest, TheMachineTravelsAsOneDatumTheNegotiatorDecodes) {
  model_register_allocators();
  auto* machine = new QvMachine();
  machine->get_ref("test");
  machine->init("sched.example.com");
  SendQvMachineOutboundTransaction tx(machine);
  ASSERT_TRUE(tx.buffered());
  MemoryStream wire;
  tx.setStream(&wire);
  tx.do_command();  // the answer cannot be read from a memory stream; the body is written first

  MemoryStream in(wire.bytes(), wire.size());
  in.decode();
  datum body;
  ASSERT_TRUE(in.route(body));
  MemoryStream inner(&body, QvStream::DECODE);
  inner.decode();
  auto* got = new QvMachine();
  got->get_ref("test");
  Element* e = got;
  ASSERT_TRUE(Element::route_decode(inner, e));
  EXPECT_STREQ(got->name().c_str(), "sched.example.com");
  got->rel_ref("test");
  machine->rel_ref("test");
}

}  // namespace
