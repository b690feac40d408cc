/*
 * Checks a machine record through its public calls: the attribute setters, the feature, pool and
 * step lists, re-initialisation, and the multicluster gateway answers. Most tests walk a table of
 * cases. A recording subclass catches the change reports and a helper turns a fetched attribute
 * into text, so one loop can check setters of different types. Lists go in as Elements that the
 * test builds and deallocates itself. Two things are shared by the whole process, the default
 * machine record and the installed configuration; a test that sets either one clears it again,
 * because other tests rely on their absence.
 */
#include "qvapi/machine/QvMachine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/element/SimpleElements.h"

namespace {

// A record that remembers which attributes its setters reported, as the startd's does.
struct RecordingMachine : QvMachine {
  // Keeps order and repeats, so comparing it with an expected vector proves how often a report
  // came as well as which number it carried.
  std::vector<int> changed;
  void attributeChanged(int spec) override { changed.push_back(spec); }
};

// The text of attribute spec as fetch() gives it.
std::string fetched(QvMachine& m, int spec) {
  // The element is the caller's to give back, so its text is copied into out before deallocate()
  // is called.
  Element* e = m.fetch(spec);
  if (e == nullptr) return "<null>";
  string s;
  double d = 0;
  int64_t l = 0;
  std::string out;
  if (e->type() == QV_STRING) {
    e->to_string(s);
    out = s.c_str();
  } else if (e->type() == QV_FLOAT && e->to_float(d)) {
    // std::to_string prints six decimals (0.25 becomes "0.250000"), which is why the table builds
    // its expected floating-point texts with the same call.
    out = std::to_string(d);
  } else if (e->to_int64(l)) {
    // Integer attributes of either width come through here, so one branch serves both cpus and
    // disk.
    out = std::to_string(l);
  }
  e->deallocate();
  return out;
}

// Each setter must store its value under its own attribute number and report that number exactly
// once.
TEST(QvMachineSetters, EachStoresItsAttributeAndReportsItsNumber) {
  struct Case {
    const char* what;
    // A lambda hides the setter's argument type, so string, integer and floating-point setters fit
    // one table.
    std::function<void(QvMachine&)> set;
    int spec;
    // Some rows need more than 32 bits (5000000000, and 1LL << 40 = 1099511627776), so a setter or
    // fetch that narrowed the value would show a different text.
    std::string value;
  } cases[] = {
      {"architecture", [](QvMachine& m) { m.set_architecture("x86_64"); }, 25006, "x86_64"},
      {"opsys", [](QvMachine& m) { m.set_opsys("Linux"); }, 25054, "Linux"},
      {"subnet", [](QvMachine& m) { m.set_subnet("192.0.2"); }, 25098, "192.0.2"},
      {"startd state", [](QvMachine& m) { m.set_startd_state("Idle"); }, 25091, "Idle"},
      {"startd version", [](QvMachine& m) { m.set_startd_qvversion("1.0.0"); }, 25088, "1.0.0"},
      {"cpus", [](QvMachine& m) { m.set_cpus(8); }, 25010, "8"},
      {"custom metric", [](QvMachine& m) { m.set_custom_metric(3); }, 25012, "3"},
      {"master node exclusive", [](QvMachine& m) { m.set_master_node_exclusive(1); }, 25041, "1"},
      {"os code", [](QvMachine& m) { m.set_mach_operating_system(2); }, 25159, "2"},
      {"config time", [](QvMachine& m) { m.set_startd_configtime(1700000000); }, 25083, "1700000000"},
      {"microseconds", [](QvMachine& m) { m.set_startd_microsec_time(999999); }, 25149, "999999"},
      {"entered state", [](QvMachine& m) { m.set_startd_enteredstate(42); }, 25090, "42"},
      {"starters running", [](QvMachine& m) { m.set_startd_running(2); }, 25086, "2"},
      {"ckpt version", [](QvMachine& m) { m.set_startd_ckptversion(2); }, 25089, "2"},
      {"keyboard idle", [](QvMachine& m) { m.set_keyboard_idle(2147483647); }, 25029, "2147483647"},
      {"disk", [](QvMachine& m) { m.set_disk(5000000000LL); }, 25014, "5000000000"},
      {"tmp", [](QvMachine& m) { m.set_tmp(-1); }, 25037, "-1"},
      {"free real memory", [](QvMachine& m) { m.set_free_real_memory(1535); }, 25120, "1535"},
      {"real memory", [](QvMachine& m) { m.set_real_memory(16); }, 25059, "16"},
      {"total real memory", [](QvMachine& m) { m.set_total_real_memory(1LL << 40); }, 25138, "1099511627776"},
      {"swap", [](QvMachine& m) { m.set_swap_space(7); }, 25099, "7"},
      {"large page size", [](QvMachine& m) { m.set_large_page_size(2048); }, 25134, "2048"},
      {"large page count", [](QvMachine& m) { m.set_large_page_count(4); }, 25135, "4"},
      {"large page free", [](QvMachine& m) { m.set_large_page_free(3); }, 25136, "3"},
      {"large page real", [](QvMachine& m) { m.set_large_page_real_memory(8192); }, 25137, "8192"},
      {"pages freed", [](QvMachine& m) { m.set_pages_freed(11); }, 25118, "11"},
      {"paged in", [](QvMachine& m) { m.set_pages_paged_in(600); }, 25116, "600"},
      {"paged out", [](QvMachine& m) { m.set_pages_paged_out(12); }, 25117, "12"},
      {"pages scanned", [](QvMachine& m) { m.set_pages_scanned(13); }, 25119, "13"},
      {"load average", [](QvMachine& m) { m.set_load_average(0.25); }, 25031, std::to_string(0.25)},
      {"speed", [](QvMachine& m) { m.set_machine_speed(1.5); }, 25035, std::to_string(1.5)},
      {"level", [](QvMachine& m) { m.set_level("R1"); }, 25033, "R1"},
      {"delay", [](QvMachine& m) { m.set_hierarchical_level_delay(2.5); }, 25132, std::to_string(2.5)},
  };
  for (const Case& c : cases) {
    // A new record for each row, so changed holds the report of this setter alone.
    RecordingMachine m;
    c.set(m);
    EXPECT_EQ(fetched(m, c.spec), c.value) << c.what;
    EXPECT_EQ(m.changed, std::vector<int>{c.spec}) << c.what;
    // The base setters never mark change bits themselves.
    EXPECT_EQ(m.changebits().count(), 0) << c.what;
  }
}

// Negative values, negative zero and NaN are stored as plain zero; positive values, however small
// or infinite, are stored as given.
TEST(QvMachineSetters, HierarchicalLevelDelayClampsToZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    double stored;
  } cases[] = {{-3.5, 0.0}, {0.0, 0.0}, {-0.0, 0.0}, {nan, 0.0}, {-inf, 0.0}, {2.5, 2.5}, {1e-300, 1e-300}, {inf, inf}};
  for (const Case& c : cases) {
    QvMachine m;
    // Starts from a value that no row expects: a setter that ignored a bad input instead of
    // clamping it would leave 7 and fail.
    m.set_hierarchical_level_delay(7.0);
    m.set_hierarchical_level_delay(c.in);
    EXPECT_EQ(m.hierarchicalLevelDelay(), c.stored) << c.in;
    // -0.0 == 0.0 holds, so the comparison above cannot tell them apart; the sign bit can.
    EXPECT_FALSE(std::signbit(m.hierarchicalLevelDelay())) << c.in;
  }
}

// Builds a string list element; the caller deallocates it.
Element* strings(std::vector<const char*> names) {
  ArrayElement* a = static_cast<ArrayElement*>(Element::allocate_array(QV_STRING));
  for (const char* n : names) a->appendValue(n);
  return a;
}

// The integer counterpart: the right kind for pools and the wrong kind for features and steps. The
// caller deallocates it.
Element* ints(std::vector<int> values) {
  ArrayElement* a = static_cast<ArrayElement*>(Element::allocate_array(QV_INTEGER));
  for (int v : values) a->appendValue(v);
  return a;
}

// Copies to std::string so that the lists can be compared with vectors of literals.
std::vector<std::string> names(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.emplace_back(s.c_str());
  return out;
}

// append_feature() returns how many equal entries the list held before the call, and adds the name
// only when that is 0. Setting a whole list, in contrast, keeps duplicates.
TEST(QvMachineLists, AppendFeatureCountsDuplicatesAndChangesNothing) {
  RecordingMachine m;
  Element* list = strings({"fast", "gpu", "fast"});
  EXPECT_EQ(m.set_feature_list(list), 3);
  list->deallocate();
  // Forgets the reports from setting the list, so that only those of the appends are counted
  // below.
  m.changed.clear();

  struct Case {
    const char* name;
    // The rows run in order on one machine: the first "ssd" finds 0 and is added, the second finds
    // that 1. "FAST" finds 0 because features compare with regard to case.
    int result;
  } cases[] = {{"fast", 2}, {"gpu", 1}, {"FAST", 0}, {"ssd", 0}, {"ssd", 1}};
  for (const Case& c : cases) EXPECT_EQ(m.append_feature(c.name), c.result) << c.name;
  EXPECT_EQ(names(m.features()), (std::vector<std::string>{"fast", "gpu", "fast", "FAST", "ssd"}));
  // Only the two appends that changed the list reported it.
  EXPECT_EQ(m.changed, (std::vector<int>{25016, 25016}));
}

// A list of the wrong element type yields -1 and leaves the stored list as it was, for setting and
// for appending.
TEST(QvMachineLists, WrongKindOfListIsRefusedAndKeepsTheList) {
  QvMachine m;
  Element* good = strings({"a"});
  Element* bad = ints({1, 2});
  Element* single = Element::allocate_string("solo");
  ASSERT_EQ(m.set_feature_list(good), 1);
  EXPECT_EQ(m.set_feature_list(bad), -1);
  EXPECT_EQ(m.append_feature_list(bad), -1);
  EXPECT_EQ(names(m.features()), std::vector<std::string>{"a"});
  // A lone string element counts as a list of one.
  EXPECT_EQ(m.append_feature_list(single), 1);
  EXPECT_EQ(names(m.features()), (std::vector<std::string>{"a", "solo"}));
  EXPECT_EQ(m.set_step_list(bad), -1);
  EXPECT_EQ(m.set_pool_list(good), -1);
  // Null is an empty list, not an error: appending it adds nothing, while setting it empties the
  // list.
  EXPECT_EQ(m.append_feature_list(nullptr), 0);
  EXPECT_EQ(m.set_feature_list(nullptr), 0);
  EXPECT_TRUE(m.features().empty());
  // The setters leave the elements with the caller, whether they accepted or refused them, so each
  // is deallocated once here.
  for (Element* e : {good, bad, single}) e->deallocate();
}

// Pools and steps treat duplicates differently when a single entry is appended.
TEST(QvMachineLists, PoolsAndSteps) {
  QvMachine m;
  Element* pools = ints({3, 5});
  EXPECT_EQ(m.set_pool_list(pools), 2);
  // Pool 5 is already there once, so 1 comes back and nothing is added; 7 is new, so 0 comes back
  // and it is added.
  EXPECT_EQ(m.append_pool(5), 1);
  EXPECT_EQ(m.append_pool(7), 0);
  EXPECT_EQ(m.pools(), (std::vector<int>{3, 5, 7}));
  // Appending a whole list does not look for duplicates: 3 and 5 go in again, and 2 is the number
  // added.
  EXPECT_EQ(m.append_pool_list(pools), 2);
  EXPECT_EQ(m.pools(), (std::vector<int>{3, 5, 7, 3, 5}));
  EXPECT_EQ(m.set_pool_list(nullptr), 0);
  EXPECT_TRUE(m.pools().empty());
  pools->deallocate();

  Element* steps = strings({"h.1.0", "h.1.0"});
  EXPECT_EQ(m.set_step_list(steps), 2);
  EXPECT_EQ(m.append_step("h.1.0"), 3);  // duplicates allowed
  EXPECT_EQ(m.append_step_list(steps), 2);
  EXPECT_EQ(m.steps().size(), 5u);
  steps->deallocate();
}

// reInit() calls init() with the current name only when a default record exists. A hybrid record
// reports success without either.
TEST(QvMachineInit, ReInitNeedsDefaultsUnlessHybrid) {
  // The sub_type() answer is what makes this record a hybrid; the init() override counts the calls
  // and still does the base work.
  struct Hybrid : QvMachine {
    int sub_type() const override { return STANZA_FEATURE; }
    int inits = 0;
    int init(const string& n) override {
      inits++;
      return QvMachine::init(n);
    }
  };
  struct Counting : QvMachine {
    int inits = 0;
    int init(const string& n) override {
      inits++;
      return QvMachine::init(n);
    }
  };
  // The first half needs the defaults to be absent, and the pointer is shared by the whole
  // process, so a value left by another test stops this one here.
  ASSERT_EQ(QvMachine::default_values, nullptr);
  Hybrid h;
  EXPECT_EQ(h.reInit(), 1);
  EXPECT_EQ(h.inits, 0);

  Counting c;
  c.setName("theta");
  EXPECT_EQ(c.default_is_initialized(), 0);
  // Without defaults the answer is 0 and init() is not reached.
  EXPECT_EQ(c.reInit(), 0);
  EXPECT_EQ(c.inits, 0);

  QvMachine defaults;
  // Points at a local object, so it has to be cleared before this test returns.
  QvMachine::default_values = &defaults;
  EXPECT_EQ(c.default_is_initialized(), 1);
  EXPECT_EQ(c.reInit(), 1);
  EXPECT_EQ(c.inits, 1);
  EXPECT_EQ(c.name(), "theta");
  QvMachine::default_values = nullptr;
}

// A reconfiguration configures each shared record again under the name it has, while other
// threads read that name (a reference's trace, a queue's start): the name is not written
// then (the thread sanitizer's tree reports a write), and a new name is still taken.
TEST(QvMachineInit, ConfiguringARecordUnderItsOwnNameLeavesTheNameAlone) {
  auto* m = new QvMachine();
  // The test's own reference keeps the record alive while the reader thread takes and drops its
  // references; it is given back last, after the join.
  m->get_ref("test");
  m->init("m1");
  std::thread readers([m] {
    for (int i = 0; i < 2000; i++) {
      m->get_ref("reader");
      m->rel_ref("reader");
    }
  });
  // Runs at the same time as the readers, which is the overlap under test.
  for (int i = 0; i < 200; i++) m->init("m1");
  readers.join();
  EXPECT_EQ(m->name(), "m1");
  // A real rename writes the name, so it waits until the readers have been joined.
  m->init("m2");
  EXPECT_EQ(m->name(), "m2");
  m->rel_ref("test");
}

// The name is one that the membership tests below list as a gateway, so the zeros here come from
// the absence of an installed configuration, not from the name.
TEST(QvMachineAnswers, NoConsumablesAndNoMulticluster) {
  QvMachine m;
  m.init("e1.example.com");
  EXPECT_FALSE(m.isConsumableCpusEnabled());
  // No configuration in force: never a gateway.
  EXPECT_EQ(m.amIGatewayMachine(), 0);
  EXPECT_EQ(m.amIInboundMachine("west"), 0);
  EXPECT_EQ(m.amIOutboundMachine("west"), 0);
}

// The membership answers come from the multicluster record in force, for the machine's own
// name, and only while MULTICLUSTER is on.
class QvMachineMembership : public ::testing::Test {
 protected:
  // Writes the admin file first, because the main configuration names its path, then loads and
  // installs the set. The local cluster is east, with e1 inbound and e2 outbound; west lists w1
  // for both.
  void install(bool multicluster) {
    std::string admin = files_.write("admin",
                                     "east: type = cluster\n    local = true\n"
                                     "    inbound_hosts = e1.example.com\n    outbound_hosts = e2.example.com\n"
                                     "west: type = cluster\n    inbound_hosts = w1.example.com\n"
                                     "    outbound_hosts = w1.example.com\n");
    std::string cfg = files_.write(
        "Qorva_config", "ADMIN_FILE = " + admin + "\nMULTICLUSTER = " + (multicluster ? "true" : "false") + "\n");
    set_ = new ConfigSet();
    // The test's own reference, dropped in TearDown() after the set has been uninstalled.
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0);
    ConfigSet::install(set_);
  }
  void TearDown() override {
    ConfigSet::TEST_uninstall();
    // set_ is still null if a test never called install().
    if (set_ != nullptr) set_->rel_ref("test");
  }
  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
};

// Being a gateway depends on the local cluster's host lists alone, in either direction. The
// inbound and outbound answers also need the named cluster to be a known one other than the local
// one: e1 is inbound towards west, but not towards east or an unknown name.
TEST_F(QvMachineMembership, AnswersForThisMachineByCluster) {
  install(true);
  struct {
    const char* machine;
    const char* cluster;
    int gateway, inbound, outbound;
  } rows[] = {
      {"e1.example.com", "west", 1, 1, 0},    {"e2.example.com", "west", 1, 0, 1},
      {"e1.example.com", "east", 1, 0, 0},     // never towards the local cluster
      {"e1.example.com", "nowhere", 1, 0, 0},  // nor towards an unknown one
      {"e3.example.com", "west", 0, 0, 0},     // not a gateway of the local cluster
      {"w1.example.com", "west", 0, 0, 0},     // the other cluster's gateway is not ours
  };
  for (const auto& r : rows) {
    QvMachine m;
    m.init(r.machine);
    EXPECT_EQ(m.amIGatewayMachine(), r.gateway) << r.machine;
    EXPECT_EQ(m.amIInboundMachine(r.cluster), r.inbound) << r.machine << " " << r.cluster;
    EXPECT_EQ(m.amIOutboundMachine(r.cluster), r.outbound) << r.machine << " " << r.cluster;
  }
}

// The same hosts and the same machine that answers 1 and 1 above; the switch alone turns both
// answers to 0.
TEST_F(QvMachineMembership, MulticlusterOffAnswersNo) {
  install(false);
  QvMachine m;
  m.init("e1.example.com");
  EXPECT_EQ(m.amIGatewayMachine(), 0);
  EXPECT_EQ(m.amIInboundMachine("west"), 0);
}

}  // namespace
