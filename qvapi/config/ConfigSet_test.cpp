/*
 * The fixture writes an administration file and a one-line configuration file that names it, loads
 * both into a ConfigSet and installs the set. The static QvConfig look-ups in the fixture's tests
 * therefore answer from the text in kAdmin, and tables of rows say which value each look-up must
 * give. The AdminFile tests work without a ConfigSet: they feed text straight to a reader, which
 * fills tables the test owns, so those tests release the stanzas themselves.
 */
#include "qvapi/config/ConfigSet.h"

#include <gtest/gtest.h>

#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/Keyword.h"

namespace {

// The rows of kFallbacks and kSubs and the machine-name test take their expected values from this
// text, so a change here has to be matched there. Names such as "nobody", "big" and "elsewhere"
// have no stanza here, and their rows rely on that.
const char* kAdmin =
    "default: type = user\n"
    "    max_steps_queued = 7\n"
    "alice: type = user\n"
    "    max_steps_running = 2\n"
    "default: type = group\n"
    "    max_steps_idle = 3\n"
    "staff: type = group\n"
    "    fair_shares = 10\n"
    "default: type = class\n"
    "    max_total_tasks = 64\n"
    "    default = { max_steps_queued = 9 }\n"
    "    carol = { max_steps_idle = 4 }\n"
    "small: type = class\n"
    "    max_steps_running = 4\n"
    "    alice = { max_steps_running = 1\n"
    "              max_steps_queued = 2 }   # spans two lines\n"
    "    default = { max_steps_idle = 5 }\n"
    "default: type = machine\n"
    "    max_jobs_scheduled = 8\n"
    "Node1: type = machine\n"
    "    alias = n1 node1-ib\n"
    "    adapter_stanzas = node1-eth\n"
    "    submit_only = true\n"
    "node1-eth: type = adapter\n"
    "    interface_address = 10.0.0.1\n"
    "    interface_name = node1-eth0\n"
    "gw: type = cluster\n"
    "    inbound_hosts = gw1\n";

class ConfigSetTest : public ::testing::Test {
 protected:
  // The administration file is written first because its path goes into the text of the
  // configuration file.
  void SetUp() override {
    std::string admin = files_.write("admin", kAdmin);
    std::string cfg = files_.write("Qorva_config", "ADMIN_FILE = " + admin + "\n");
    set_ = new ConfigSet();
    // This reference belongs to the fixture. It keeps set_ valid for the tests that read it
    // directly, and beyond the point where TearDown drops the library's own reference.
    set_->get_ref("test");
    // A failed load leaves SetUp at once, so a set with errors is not installed, and gtest then
    // skips the test body. The message looks at errors() before indexing it, since an empty list
    // has no first entry.
    ASSERT_EQ(set_->load(cfg.c_str()), 0) << (set_->errors().empty() ? "" : set_->errors()[0].text.c_str());
    ConfigSet::install(set_);
  }
  // The set is taken out of force before the fixture gives up its own reference, the reverse of
  // the order in SetUp.
  void TearDown() override {
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
  }
  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
};

// One look-up and its expected result. A null expected value is replaced by Keyword::defaultOf in
// the test, so the rows hold no copies of built-in defaults.
struct Fallback {
  int type;
  const char* stanza;  // asked for
  const char* keyword;
  const char* expected;  // null: the built-in default
  // The origin is relative to the stanza returned, not to the name asked for. "alice" inherits
  // max_steps_queued = 7 and reports FROM_DEFAULT, while "nobody" is given the "default" stanza
  // itself, where the same 7 is OWN.
  QvConfig::Origin origin;
};

// Named value, else the type's "default" stanza, else the built-in default; for every type.
const Fallback kFallbacks[] = {
    {STANZA_USER, "alice", "max_steps_running", "2", QvConfig::OWN},
    {STANZA_USER, "alice", "max_steps_queued", "7", QvConfig::FROM_DEFAULT},
    {STANZA_USER, "alice", "fair_shares", nullptr, QvConfig::BUILT_IN},
    {STANZA_USER, "nobody", "max_steps_queued", "7", QvConfig::OWN},
    {STANZA_GROUP, "staff", "fair_shares", "10", QvConfig::OWN},
    {STANZA_GROUP, "staff", "max_steps_idle", "3", QvConfig::FROM_DEFAULT},
    {STANZA_GROUP, "other", "max_total_tasks", nullptr, QvConfig::BUILT_IN},
    {STANZA_CLASS, "small", "max_steps_running", "4", QvConfig::OWN},
    {STANZA_CLASS, "small", "max_total_tasks", "64", QvConfig::FROM_DEFAULT},
    {STANZA_CLASS, "big", "max_steps_running", nullptr, QvConfig::BUILT_IN},
    {STANZA_MACHINE, "node1", "max_jobs_scheduled", "8", QvConfig::FROM_DEFAULT},
    {STANZA_MACHINE, "NODE1", "submit_only", "true", QvConfig::OWN},
    {STANZA_MACHINE, "unknown", "schedd_fenced", nullptr, QvConfig::BUILT_IN},
    {STANZA_ADAPTER, "node1-eth", "interface_address", "10.0.0.1", QvConfig::OWN},
    {STANZA_ADAPTER, "none", "network_type", nullptr, QvConfig::BUILT_IN},
    {STANZA_CLUSTER, "gw", "inbound_hosts", "gw1", QvConfig::OWN},
    {STANZA_CLUSTER, "gw", "inbound_schedd_port", nullptr, QvConfig::BUILT_IN},
    {STANZA_CLUSTER, "elsewhere", "secure_schedd_port", nullptr, QvConfig::BUILT_IN},
    {STANZA_FEATURE, "fast", "max_steps_running", nullptr, QvConfig::BUILT_IN},
    {STANZA_POOL, "3", "max_steps_running", nullptr, QvConfig::BUILT_IN},
};

// The rows include types with no stanza in kAdmin at all (feature and pool), which must still give
// an object that answers with built-in defaults. The rows "node1" and "NODE1" both have to reach
// the stanza written as Node1, so machine names match in any case.
TEST_F(ConfigSetTest, StanzaLookupFallsBackAndNeverGivesNull) {
  for (const Fallback& f : kFallbacks) {
    SCOPED_TRACE(string(stanzaTypeName(f.type)) + " " + f.stanza + " " + f.keyword);
    QvConfigRef s(QvConfig::get_stanza(f.stanza, f.type), "test");
    ASSERT_TRUE(s);
    const char* expected = f.expected ? f.expected : Keyword::defaultOf(f.keyword);
    EXPECT_STREQ(s->value(f.keyword).c_str(), expected);
    EXPECT_EQ(s->origin(f.keyword), f.origin);
  }
}

TEST_F(ConfigSetTest, FindStanzaIsNullForUnknownNamesAndReferences) {
  EXPECT_EQ(QvConfig::find_stanza("nobody", STANZA_USER), nullptr);
  QvConfig* alice = QvConfig::find_stanza("alice", STANZA_USER);
  // The assertion ends the test here on null, before the pointer is used below.
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->display_ref(), 2);  // the table's and ours
  // inUse() leaves out the table's reference: it is 1 while display_ref() is 2, and falls to 0
  // after the release although the stanza stays in its table.
  EXPECT_EQ(alice->inUse(), 1);
  alice->rel_ref("test");
  EXPECT_EQ(alice->inUse(), 0);
}

// One value read through a class and a user. Two rows show the less obvious order. For
// small/carol, small's "default" substanza says 5, but carol's substanza in the default class wins
// with 4. For big/bob, the default class sets max_total_tasks = 64, yet the substanza reads -1, so
// a limit of the class itself does not pass into its user substanzas.
struct SubCase {
  const char* cls;
  const char* user;
  const char* keyword;
  int64_t expected;
};

// Inside a class a user's substanza falls back to the class's "default" substanza, then to the
// default class's; a user without one gets a "default" substanza, never null.
const SubCase kSubs[] = {
    {"small", "alice", "max_steps_running", 1}, {"small", "alice", "max_steps_queued", 2},
    {"small", "alice", "max_steps_idle", 5},    {"small", "bob", "max_steps_idle", 5},
    {"small", "bob", "max_steps_queued", 9},    {"small", "carol", "max_steps_idle", 4},
    {"big", "alice", "max_steps_queued", 9},    {"big", "carol", "max_steps_idle", 4},
    {"big", "bob", "max_total_tasks", -1},
};

TEST_F(ConfigSetTest, SubstanzaFallsBackToDefault) {
  for (const SubCase& c : kSubs) {
    SCOPED_TRACE(string(c.cls) + "/" + c.user + " " + c.keyword);
    // "big" has no stanza, so its rows get the default class here and search that class's
    // substanzas.
    QvConfigRef cls(QvConfig::get_stanza(c.cls, STANZA_CLASS), "test");
    ASSERT_TRUE(cls);
    QvConfigRef sub(QvConfig::find_substanza(cls.get(), c.user, STANZA_CLASS_USER), "test");
    ASSERT_TRUE(sub);
    // The type must be the class-user one even when the user has no substanza and a "default" one
    // is returned.
    EXPECT_EQ(sub->stanzaType(), STANZA_CLASS_USER);
    EXPECT_EQ(sub->intValue(c.keyword), c.expected);
  }
}

TEST_F(ConfigSetTest, MachineNamesForThePeerBinding) {
  std::vector<ClusterMachineNames> names = set_->clusterMachineNames();
  // One entry is expected because the "default" machine stanza is not listed as a machine.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_STREQ(names[0].name.c_str(), "Node1");
  std::vector<std::string> others;
  for (const string& o : names[0].others) others.emplace_back(o.c_str());
  // The order matters in this comparison: first the aliases as written, then the adapter's
  // interface name and its address. The adapter's stanza name, node1-eth, is not among them.
  EXPECT_EQ(others, (std::vector<std::string>{"n1", "node1-ib", "node1-eth0", "10.0.0.1"}));
  EXPECT_EQ(set_->cluster().submit_only_machines().size(), 1u);
}

// The second call must find the stanza the first one made and return the same pointer. Each call
// hands out a reference of its own, hence the two releases.
TEST_F(ConfigSetTest, AddStanzaRegistersOnceWithTheDefaults) {
  QvConfig* a = QvConfig::add_stanza("fast", STANZA_FEATURE);
  QvConfig* b = QvConfig::add_stanza("fast", STANZA_FEATURE);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // A stanza made after install() must carry the generation in force, or it would look outdated
  // from the start.
  EXPECT_EQ(a->isCurrent(), 1);
  a->rel_ref("test");
  b->rel_ref("test");
  // Each number becomes a stanza named by its decimal text, so 5 is found as "5" below.
  EXPECT_EQ(QvConfig::add_intlist({3, 5}, STANZA_POOL), 2);
  QvConfigRef pool(QvConfig::find_stanza("5", STANZA_POOL), "test");
  EXPECT_TRUE(pool);
}

// A faulty text, the line its first error must name (counted from 1), and a part of the message.
struct AdminBad {
  const char* what;
  const char* text;
  int line;
  const char* mentions;
};

const AdminBad kAdminBad[] = {
    {"keyword before any stanza", "max_steps_running = 1\n", 1, "outside a stanza"},
    {"unknown stanza type", "x: type = printer\n", 1, "unknown stanza type"},
    {"not a statement", "a: type = user\n  garbage here\n", 2, "not a statement"},
    {"wrong type", "a: type = user\n\n  max_steps_running = lots\n", 3, "integer"},
    {"substanza not closed", "c: type = class\n  u = { max_steps_running = 1\n", 2, "closing"},
    {"substanza outside a class", "a: type = user\n  u = { max_steps_running = 1 }\n", 2, "outside a class"},
    {"bad substanza body", "c: type = class\n  u = { max_steps_running }\n", 2, "bad text"},
    {"bad value in a substanza", "c: type = class\n  u = { max_steps_idle = x }\n", 2, "integer"},
};

TEST(AdminFileErrors, NameTheFileAndLine) {
  for (const AdminBad& c : kAdminBad) {
    SCOPED_TRACE(c.what);
    ConfigFile macros;
    macros.readText("", "cfg");
    StanzaTables tables;
    ConfigDiags errors, warnings;
    AdminFile reader(macros);
    EXPECT_EQ(reader.readText(c.text, "admin.bad", tables, errors, warnings), -1);
    ASSERT_FALSE(errors.empty());
    EXPECT_STREQ(errors[0].file.c_str(), "admin.bad");
    EXPECT_EQ(errors[0].line, c.line) << errors[0].text.c_str();
    // find() gives -1 when the text does not occur.
    EXPECT_NE(errors[0].text.find(c.mentions), -1) << errors[0].text.c_str();
    // The tables hold plain pointers with one reference each, and a failed read can leave stanzas
    // in them, so they are released here too.
    for (auto& [type, table] : tables)
      for (auto& [key, s] : table) s->rel_ref("test");
  }
}

TEST(AdminFile, ExpandsMacrosOfTheConfigurationFile) {
  ConfigFile macros;
  ASSERT_EQ(macros.readText("LIMIT = 6\n", "cfg"), 0);
  StanzaTables tables;
  ConfigDiags errors, warnings;
  AdminFile reader(macros);
  // LIMIT is defined only in the configuration text. The macro has to be expanded before the value
  // is checked, since "$(LIMIT)" itself is not an integer.
  ASSERT_EQ(reader.readText("a: type = user\n max_steps_running = $(LIMIT)\n", "admin", tables, errors, warnings), 0);
  QvConfig* a = tables[STANZA_USER].at("a");
  EXPECT_EQ(a->intValue("max_steps_running"), 6);
  a->rel_ref("test");
}

// The keywords the class query shows are known in a class stanza: no warning for them, and
// each reads as written.
TEST(AdminFile, TheClassListingKeywordsAreKnownInAClassStanza) {
  ConfigFile macros;
  macros.readText("", "cfg");
  StanzaTables tables;
  ConfigDiags errors, warnings;
  AdminFile reader(macros);
  ASSERT_EQ(reader.readText("small: type = class\n  class_comment = \"two at a time\"\n  admin = ann bob\n"
                            "  ckpt_dir = /ckpt\n  default_resources = ConsumableCpus(1)\n"
                            "  default_wall_clock_limit = 1:00\n  execution_factor = 2\n  max_processors = 8\n"
                            "  max_protocol_instances = 3\n  clas_comment = typo\n",
                            "admin", tables, errors, warnings),
            0);
  EXPECT_TRUE(errors.empty());
  // The misspelt clas_comment gives the single warning. An unknown keyword is no error, so the
  // read above still returns 0.
  ASSERT_EQ(1u, warnings.size());
  EXPECT_NE(warnings[0].text.find("unknown keyword clas_comment"), -1) << warnings[0].text.c_str();
  QvConfig* c = tables[STANZA_CLASS].at("small");
  // The quotation marks stay part of the stored value.
  EXPECT_STREQ("\"two at a time\"", c->value("class_comment").c_str());
  EXPECT_EQ(2u, c->listValue("admin").size());
  EXPECT_EQ(8, c->intValue("max_processors"));
  EXPECT_EQ(3, c->intValue("max_protocol_instances"));
  EXPECT_EQ(2, c->intValue("execution_factor"));
  for (auto& [type, table] : tables)
    for (auto& [key, s] : table) s->rel_ref("test");
}

}  // namespace
