/*
 * Checks the multicluster query from a schedd's description to the caller, through the C++ class
 * and through the C interface. Most answers are written by QvMClusterRecord::writeDescription from
 * a configuration loaded from test files; the malformed ones are written field by field. A test
 * loads the configuration if it needs one, starts the scripted schedd, which also sets the port to
 * connect to, and then asks. The daemon's callback uses the test's cluster objects, so these are
 * released only after the answer has been read.
 */
#include "qvapi/api/QueryMCluster.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/model/MClusterRecord.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/security/Munge.h"

namespace {

// east is the local cluster and sets nearly every keyword, while west and north set few, which
// also exercises defaults. west stands before north here but comes after it in the answer, so file
// order is not what the test expects.
const char* kClusters =
    "east: type = cluster\n"
    "    local = true\n"
    "    inbound_hosts = e1.example.com e2.example.com\n"
    "    outbound_hosts = e3.example.com\n"
    "    multicluster_security = SSL\n"
    "    secure_schedd_port = 9707\n"
    "    include_users = alice bob\n"
    "    exclude_groups = guests\n"
    "    include_classes = small\n"
    "west: type = cluster\n"
    "    inbound_hosts = w1.example.com\n"
    "    inbound_schedd_port = 9605\n"
    "    exclude_classes = big huge\n"
    "north: type = cluster\n"
    "    outbound_hosts = n1.example.com\n";

// Turns the library's strings into std::string so that whole lists can be compared with EXPECT_EQ.
std::vector<std::string> strs(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.push_back(s.c_str());
  return out;
}

class QueryMClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  void TearDown() override {
    ApiSettings::TEST_override(nullptr);
    // Null in tests that never call load().
    if (set_) set_->rel_ref("test");
  }
  // The set is loaded but not installed; tests reach it through set_, which holds one reference
  // until TearDown.
  void load(bool multicluster) {
    std::string a = files_.write("admin", kClusters);
    std::string cfg = files_.write(
        "Qorva_config", "ADMIN_FILE = " + a + "\nMULTICLUSTER = " + (multicluster ? "true" : "false") + "\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    set_->load(cfg.c_str());
    ASSERT_TRUE(set_->errors().empty());
  }
  // A schedd that reads the request and answers with write(stream).
  void startSchedd(std::function<void(NetRecordStream&)> write) {
    // write is captured by value, so the daemon has its own copy after startSchedd returns.
    schedd_ = std::make_unique<ScriptedDaemon>([write](int, NetRecordStream& s) {
      s.decode();
      if (Element::route_decode(s) == nullptr) return false;  // the request, read and dropped
      write(s);
      return true;
    });
    settings_.authenticator = &munge_;
    settings_.localHost = "127.0.0.1";
    settings_.scheddPort = schedd_->port();
    settings_.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&settings_);
  }
  // The query's answer; err and count as getObjs gave them.
  std::vector<QvMClusterRecord*> ask(QvQueryMCluster& q, int* err) {
    // The returned pointers carry no reference of their own, so use them only while q lives. An
    // object of another class would appear as a null entry, not be skipped.
    int count = -1;
    std::vector<QvMClusterRecord*> out;
    EXPECT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
    for (Element* e = q.getObjs(QUERY_SCHEDD, "127.0.0.1", &count, err); e != nullptr; e = q.nextObj())
      out.push_back(dynamic_cast<QvMClusterRecord*>(e));
    // Holds for failures as well: with no objects the count must have become 0, since the initial
    // -1 would not match.
    EXPECT_EQ(count, int(out.size()));
    return out;
  }

  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
  MungeAuthenticator munge_;
  ApiSettings settings_;
  std::unique_ptr<ScriptedDaemon> schedd_;
};

TEST_F(QueryMClusterTest, TheScheddDescribesTheLocalClusterThenEachRemoteOne) {
  load(true);
  QvMCluster* mc = set_->cluster().getMCluster();
  ASSERT_NE(mc, nullptr);
  startSchedd([&](NetRecordStream& s) { QvMClusterRecord::writeDescription(s, mc, set_); });
  QvQueryMCluster q;
  int err = 0;
  std::vector<QvMClusterRecord*> r = ask(q, &err);
  // getMCluster's result is released by the caller, and only now, because the callback describes
  // mc while ask() waits.
  mc->rel_ref("test");
  EXPECT_EQ(err, 0);
  ASSERT_EQ(r.size(), 3u);
  for (QvMClusterRecord* rec : r) ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(r[0]->name.c_str(), "east");
  EXPECT_EQ(r[0]->local, 1);
  EXPECT_EQ(r[0]->secureScheddPort, 9707);
  EXPECT_STREQ(r[0]->multiclusterSecurity.c_str(), "SSL");
  EXPECT_EQ(strs(r[0]->inboundHosts), (std::vector<std::string>{"e1.example.com", "e2.example.com"}));
  EXPECT_EQ(strs(r[0]->outboundHosts), (std::vector<std::string>{"e3.example.com"}));
  EXPECT_EQ(strs(r[0]->includeUsers), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(strs(r[0]->excludeGroups), (std::vector<std::string>{"guests"}));
  EXPECT_EQ(strs(r[0]->includeClasses), (std::vector<std::string>{"small"}));
  // east has no exclude_users line, and a missing keyword gives an empty list.
  EXPECT_TRUE(r[0]->excludeUsers.empty());
  // The remote members in member order, the local one not repeated.
  EXPECT_STREQ(r[1]->name.c_str(), "north");
  EXPECT_EQ(r[1]->local, 0);
  EXPECT_EQ(strs(r[1]->outboundHosts), (std::vector<std::string>{"n1.example.com"}));
  EXPECT_STREQ(r[2]->name.c_str(), "west");
  EXPECT_EQ(r[2]->inboundScheddPort, 9605);
  EXPECT_EQ(strs(r[2]->excludeClasses), (std::vector<std::string>{"big", "huge"}));
}

TEST_F(QueryMClusterTest, NoMulticlusterIsNothingToReport) {
  load(false);
  // The admin file still names three clusters; with MULTICLUSTER = false they form no set.
  EXPECT_EQ(set_->cluster().getMCluster(), nullptr);
  // With a null set writeDescription still sends an answer, and the query reports it as
  // QUERY_NOTHING, not as a bad answer.
  startSchedd([&](NetRecordStream& s) { QvMClusterRecord::writeDescription(s, nullptr, set_); });
  QvQueryMCluster q;
  int err = 0;
  EXPECT_TRUE(ask(q, &err).empty());
  EXPECT_EQ(err, QUERY_NOTHING);
  EXPECT_EQ(q.setRequest(QUERY_USER, nullptr, 0, 0), -1);  // QUERY_ALL only
  int count = 0;
  EXPECT_EQ(q.getObjs(QUERY_CM, nullptr, &count, &err), nullptr);  // a schedd's query
  EXPECT_EQ(err, QUERY_BAD_REQUEST);
}

// Answers that are cut short or malformed give nothing, never part of a description.
TEST_F(QueryMClusterTest, BadAnswersAreRefusedWhole) {
  struct Case {
    const char* name;
    std::function<void(NetRecordStream&)> write;
  } cases[] = {
      {"negative count",
       [](NetRecordStream& s) {
         // Refused on the count alone, before any cluster record is read.
         int n = -1;
         s.encode();
         s.route(n) && s.endofrecord(1);
       }},
      {"fewer records than counted",
       [](NetRecordStream& s) {
         // Two records are promised and one is sent. The first reads well and is kept, yet the
         // caller must get no object once the second fails.
         int n = 2;
         s.encode();
         s.route(n) && s.endofrecord(1);
         QvMClusterRecord r;
         r.name = "east";
         r.routeFastPath(s) && s.endofrecord(1);
       }},
      {"another layout",
       [](NetRecordStream& s) {
         // The layout number leads each cluster record; 2 is refused.
         int n = 1, layout = 2;
         s.encode();
         s.route(n) && s.endofrecord(1);
         s.route(layout) && s.endofrecord(1);
       }},
      {"a huge list",
       [](NetRecordStream& s) {
         // 1 << 30 is 1073741824 entries, announced with none following, so the reader has to give
         // up without an answer of that size.
         int n = 1, layout = 1, zero = 0, huge = 1 << 30;
         string text("x");
         s.encode();
         s.route(n) && s.endofrecord(1);
         // The fields before the list must stand in the order the record is read, or the huge
         // number would land in another field.
         s.route(layout) && s.route(text) && s.route(zero) && s.route(zero) && s.route(zero) && s.route(text) &&
             s.route(text) && s.route(huge) && s.endofrecord(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startSchedd(c.write);
    QvQueryMCluster q;
    int err = 0;
    EXPECT_TRUE(ask(q, &err).empty());
    EXPECT_EQ(err, QUERY_BAD_ANSWER);
    // Ends this schedd before the next case starts its own.
    schedd_.reset();
  }
}

}  // namespace

// Through the C interface, as the machine status command's multicluster listing reads it.
TEST_F(QueryMClusterTest, TheCInterfaceGivesEveryMemberDatum) {
  load(true);
  QvMCluster* mc = set_->cluster().getMCluster();
  ASSERT_NE(mc, nullptr);
  startSchedd([&](NetRecordStream& s) { QvMClusterRecord::writeDescription(s, mc, set_); });
  QV_ELEMENT q = qv_query(QV_QUERY_MCLUSTER);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(qv_set_request(q, QUERY_ALL, nullptr, 0), 0);
  int count = 0, err = 0;
  QV_ELEMENT first = qv_get_objs(q, QUERY_SCHEDD, "127.0.0.1", &count, &err);
  mc->rel_ref("test");
  ASSERT_NE(first, nullptr) << err;
  EXPECT_EQ(count, 3);
  // Pairs of data id and expected text for the first object, the local cluster. A list comes back
  // as one string joined by blanks, so the two inbound hosts of 3903 form a single text.
  struct Text {
    int spec;
    const char* want;
  } texts[] = {
      {3900, "east"},
      {3903, "e1.example.com e2.example.com"},
      {3904, "e3.example.com"},
      {3905, "alice bob"},
      {3906, ""},
      {3908, "guests"},
      {3909, "small"},
      {3912, "SSL"},
  };
  for (const Text& t : texts) {
    char* v = nullptr;
    ASSERT_EQ(qv_get_data(first, t.spec, &v), 0) << t.spec;
    EXPECT_STREQ(v, t.want) << t.spec;
    // qv_get_data hands out text that the caller must free.
    free(v);
  }
  int n = -1;
  // For these ids the output is an int, not a char*; the pointer passed has to fit the id.
  EXPECT_EQ(qv_get_data(first, 3902, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(qv_get_data(first, 3911, &n), 0);
  EXPECT_EQ(n, 9707);
  EXPECT_EQ(qv_get_data(first, 3914, &n), -1);  // not a multicluster datum
  // The first step reaches north and the second west, so the first result is overwritten on
  // purpose.
  QV_ELEMENT west = qv_next_obj(q);
  west = qv_next_obj(q);
  ASSERT_NE(west, nullptr);
  EXPECT_EQ(qv_get_data(west, 3901, &n), 0);
  EXPECT_EQ(n, 9605);
  char* v = nullptr;
  EXPECT_EQ(qv_get_data(west, 3910, &v), 0);
  EXPECT_STREQ(v, "big huge");
  free(v);
  // first and west come from this query and are not used past this point.
  EXPECT_EQ(qv_free_objs(q), 0);
  EXPECT_EQ(qv_deallocate(q), 0);
}
