#include "qvapi/platform/SwitchStanzas.h"

#include <gtest/gtest.h>

#include <string>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/machine/QvSwitchAdapter.h"

namespace {

// The rcxt_blocks keyword of a switch stanza: absent is 0, a count is taken, and anything
// else keeps the adapter out (logged) while the machine's other stanzas are still read.
TEST(SwitchStanzas, RcxtBlocksAreReadAndABadCountLeavesTheAdapterOut) {
  struct Case {
    const char* what;
    const char* line;  // the keyword line of sw0's stanza, or empty
    bool taken;
    uint64_t blocks;
  } cases[] = {
      {"absent", "", true, 0},
      {"a count", "    rcxt_blocks = 96\n", true, 96},
      {"zero", "    rcxt_blocks = 0\n", true, 0},
      {"a large count", "    rcxt_blocks = 4294967296\n", true, 4294967296ull},
      {"negative", "    rcxt_blocks = -4\n", false, 0},
      {"not a number", "    rcxt_blocks = many\n", false, 0},
      {"a number with a tail", "    rcxt_blocks = 12k\n", false, 0},
      {"past 64 bits", "    rcxt_blocks = 99999999999999999999999\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigTestFiles files;
    const std::string admin =
        files.write("admin", std::string("node1: type = machine\n    adapter_stanzas = sw0 sw1\n"
                                         "sw0: type = adapter\n    adapter_name = sn0\n"
                                         "    network_type = qvswitch\n    switch_windows = 0 1\n") +
                                 c.line +
                                 "sw1: type = adapter\n    adapter_name = sn1\n"
                                 "    network_type = qvswitch\n    switch_windows = 4\n"
                                 "    rcxt_blocks = 7\n");
    const std::string cfg = files.write("Qorva_config", "ADMIN_FILE = " + admin + "\n");
    auto* set = new ConfigSet();
    set->get_ref("test");
    ASSERT_EQ(set->load(cfg.c_str()), 0);
    std::vector<QvSwitchAdapter*> adapters = switchAdaptersOf(set, string("node1"));
    ASSERT_EQ(adapters.size(), c.taken ? 2u : 1u);
    if (c.taken) {
      EXPECT_EQ(adapters[0]->adapterName(), "sn0");
      EXPECT_EQ(adapters[0]->rcxtBlocks(), c.blocks);
      EXPECT_EQ(adapters[0]->freeRcxtBlocks(), c.blocks);
    }
    EXPECT_EQ(adapters.back()->adapterName(), "sn1");
    EXPECT_EQ(adapters.back()->rcxtBlocks(), 7u);
    for (QvSwitchAdapter* a : adapters) a->rel_ref("test");
    ConfigSet::TEST_uninstall();
    set->rel_ref("test");
  }
}

// The other adapter stanzas are the machine's plain adapters: named by adapter_name (else the
// stanza), in the machine stanza's order; the switch stanzas, stanzas without a network type
// and stanzas the machine does not name are not among them.
TEST(SwitchStanzas, OtherNetworkTypesArePlainAdapters) {
  ConfigTestFiles files;
  const std::string admin =
      files.write("admin",
                  "node1: type = machine\n    adapter_stanzas = eth0 sw0 ib0 bare nosuch\n"
                  "eth0: type = adapter\n    adapter_name = en0\n    network_type = ethernet\n"
                  "    interface_name = eth0\n    interface_address = 192.0.2.7\n"
                  "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n    switch_windows = 0\n"
                  "ib0: type = adapter\n    network_type = infiniband\n"
                  "bare: type = adapter\n    adapter_name = xx0\n"
                  "eth9: type = adapter\n    adapter_name = en9\n    network_type = ethernet\n");
  const std::string cfg = files.write("Qorva_config", "ADMIN_FILE = " + admin + "\n");
  auto* set = new ConfigSet();
  set->get_ref("test");
  ASSERT_EQ(set->load(cfg.c_str()), 0);
  const std::vector<PlainAdapterStanza> plain = plainAdapterStanzas(set, string("node1"));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].stanza, "eth0");
  EXPECT_EQ(plain[0].adapter, "en0");
  EXPECT_EQ(plain[0].networkType, "ethernet");
  EXPECT_EQ(plain[0].interfaceName, "eth0");
  EXPECT_EQ(plain[0].interfaceAddress, "192.0.2.7");
  EXPECT_EQ(plain[1].adapter, "ib0");
  EXPECT_EQ(plain[1].networkType, "infiniband");
  EXPECT_EQ(plain[1].interfaceName, "");
  // The switch stanza is still the switch adapters' alone.
  const std::vector<SwitchStanza> sw = switchStanzas(set, string("node1"));
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(sw[0].adapter, "sn0");
  EXPECT_TRUE(plainAdapterStanzas(set, string("node2")).empty());
  ConfigSet::TEST_uninstall();
  set->rel_ref("test");
}

// The lists of an aggregate stanza (aggregate_members) and of a multilink adapter's stanza
// (multilink_list) name the machine's switch adapters. A list that is empty, has a character
// no adapter name has, names what is no switch adapter of the machine (a plain adapter, a
// switch stanza that was not taken, an unknown name) or names one twice is logged and keeps
// its adapter out; the machine's other stanzas are still read.
TEST(SwitchStanzas, AggregateAndMultilinkListsNameTheMachinesSwitchAdapters) {
  struct Case {
    const char* what;
    const char* list;
    bool taken;
    std::vector<std::string> members;  // when taken
  } cases[] = {
      {"blanks", "sn0 sn1", true, {"sn0", "sn1"}},
      {"commas", "sn1,sn0", true, {"sn1", "sn0"}},
      {"commas and blanks", "sn0 , sn1", true, {"sn0", "sn1"}},
      {"one member", "sn1", true, {"sn1"}},
      {"only separators", ", ,", false, {}},
      {"an unknown name", "sn0 sn7", false, {}},
      {"a plain adapter", "sn0 en0", false, {}},
      {"a switch stanza that was not taken", "sn0 sn2", false, {}},
      {"a name twice", "sn0 sn0", false, {}},
      {"a character no name has", "sn0;sn1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigTestFiles files;
    const std::string admin = files.write(
        "admin", std::string("node1: type = machine\n    adapter_stanzas = sw0 sw1 sw2 eth0 ag0 ml0 eth1\n"
                             "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                             "    switch_windows = 0\n    network_id = 77\n"
                             "sw1: type = adapter\n    adapter_name = sn1\n    network_type = qvswitch\n"
                             "    switch_windows = 1\n    network_id = 78\n"
                             "sw2: type = adapter\n    adapter_name = sn2\n    network_type = qvswitch\n"
                             "    switch_windows = many\n"
                             "eth0: type = adapter\n    adapter_name = en0\n    network_type = ethernet\n"
                             "ag0: type = adapter\n    adapter_name = agg0\n    aggregate_members = ") +
                     c.list +
                     "\nml0: type = adapter\n    adapter_name = ml0\n    network_type = multilink\n"
                     "    multilink_list = " +
                     c.list + "\neth1: type = adapter\n    adapter_name = en1\n    network_type = ethernet\n");
    const std::string cfg = files.write("Qorva_config", "ADMIN_FILE = " + admin + "\n");
    auto* set = new ConfigSet();
    set->get_ref("test");
    ASSERT_EQ(set->load(cfg.c_str()), 0);
    element_test::LogCapture log;
    const std::vector<AggregateStanza> aggregates = aggregateStanzas(set, string("node1"));
    const std::vector<PlainAdapterStanza> plain = plainAdapterStanzas(set, string("node1"));
    if (c.taken) {
      ASSERT_EQ(aggregates.size(), 1u);
      EXPECT_EQ(aggregates[0].adapter, "agg0");
      EXPECT_EQ(aggregates[0].networkType, "aggregate");
      std::vector<std::string> members;
      for (const string& m : aggregates[0].members) members.emplace_back(m.c_str());
      EXPECT_EQ(members, c.members);
      ASSERT_EQ(plain.size(), 3u);
      EXPECT_EQ(plain[1].adapter, "ml0");
      std::string joined;
      for (const std::string& m : c.members) joined += (joined.empty() ? "" : ",") + m;
      EXPECT_EQ(plain[1].multilinkList, joined.c_str());
      EXPECT_EQ(plain[0].multilinkList, "");
      EXPECT_EQ(log.count("is not a list of the machine's switch adapters"), 0);
    } else {
      EXPECT_TRUE(aggregates.empty());
      ASSERT_EQ(plain.size(), 2u);
      EXPECT_EQ(plain[0].adapter, "en0");
      EXPECT_EQ(plain[1].adapter, "en1");
      EXPECT_EQ(log.count("Adapter stanza ag0: aggregate_members"), 1);
      EXPECT_EQ(log.count("Adapter stanza ml0: multilink_list"), 1);
    }
    // The aggregate's stanza is neither a switch nor a plain adapter.
    const std::vector<SwitchStanza> sw = switchStanzas(set, string("node1"));
    ASSERT_EQ(sw.size(), 2u);
    ConfigSet::TEST_uninstall();
    set->rel_ref("test");
  }
}

}  // namespace
