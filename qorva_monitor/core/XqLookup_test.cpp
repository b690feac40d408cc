/*
 * Checks the probe and the Find commands by comparing their printed text, with real sockets on
 * loopback addresses. SetUp opens one listener and points cm_port at its port, so the address
 * alone decides whether a probe gets through. A test then fills config_info, runs a command and
 * reads g_out.
 */
#include "qorva_monitor/core/XqLookup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqParams.h"
#include "qvapi/stream/FileDesc.h"

namespace {

std::string g_out;

// A central manager that answers on 127.0.0.2; nothing listens on the same port of
// 127.0.0.1 and 127.0.0.3. Names that are not numeric fail at once.
class XqLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileDesc::TEST_resolveNumericOnly(true);
    // Port 0 lets the system pick a free port, which cm_port takes over below. No test accepts a
    // connection: the system completes the handshake for a listening socket by itself, and that is
    // enough for a probe.
    listener_.reset(FileDesc::listen("127.0.0.2", 0));
    ASSERT_NE(listener_, nullptr);
    config_info = XqConfigInfo();
    config_info.cm_port = listener_->localPort();
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
  }
  void TearDown() override {
    FileDesc::TEST_resolveNumericOnly(false);
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    config_info = XqConfigInfo();
  }
  std::unique_ptr<FileDesc> listener_;
  XqDebugFlags saved_{};
};

struct FindCase {
  const char* name;
  std::vector<string> cms;
  const char* connected;
  const char* expected;
};

TEST_F(XqLookupTest, FindCentralManager) {
  const FindCase cases[] = {
      {"only the primary, answering", {"127.0.0.2"}, "127.0.0.2", "Central manager is running on 127.0.0.2.\n"},
      {"the connected alternate answers",
       {"127.0.0.1", "127.0.0.2"},
       "127.0.0.2",
       "The Central Manager is defined on 127.0.0.1, but is unusable\n"
       "Alternate Central Manager is serving from 127.0.0.2\n"},
      {"the connected one is down, an alternate answers",
       {"127.0.0.1", "127.0.0.2"},
       "127.0.0.1",
       "The Central Manager is defined on 127.0.0.1, but is unusable\n"
       "Alternate Central Manager is serving from 127.0.0.2\n"},
      {"the connected one answers but is not configured", {"127.0.0.1", "127.0.0.3"}, "127.0.0.2", ""},
      {"nobody answers",
       {"127.0.0.1", "cm.nowhere"},
       "127.0.0.3",
       "XEMSG076 Central manager is defined on 127.0.0.1. Cannot connect to Qorvane Central Manager.\n"},
      {"none configured", {}, "127.0.0.2", "2539-077 Cannot find a central manager\n"},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_out.clear();
    config_info.cm_list = c.cms;
    config_info.cm_count = static_cast<int>(c.cms.size());
    CM_connected = c.connected;
    cmdFindCM();
    EXPECT_EQ(g_out, c.expected);
    EXPECT_STREQ(CM_connected.c_str(), c.connected);  // never changed
  }
}

TEST_F(XqLookupTest, ProbeTracesItsFailures) {
  // The probe's failures are traces, which the flags from SetUp keep out of g_out; this flag lets
  // them in.
  DebugFlags.low |= static_cast<uint32_t>(D_FULLDEBUG);
  EXPECT_EQ(do_connect("cm.nowhere", config_info.cm_port), nullptr);
  EXPECT_EQ(g_out, "do_connect: Can't find host \"cm.nowhere\".\n");
  g_out.clear();
  EXPECT_EQ(do_connect("127.0.0.1", config_info.cm_port), nullptr);
  EXPECT_EQ(g_out, "do_connect: connect returns -1, errno = " + std::to_string(ECONNREFUSED) + "\n");
  // The returned connection is a temporary, destroyed at the end of this statement.
  EXPECT_NE(do_connect("127.0.0.2", config_info.cm_port), nullptr);
}

TEST_F(XqLookupTest, ScheddHostsAndScheduler) {
  // SetUp left config_info at its defaults, so the first call of each command finds nothing
  // configured.
  cmdFindSchedd();
  EXPECT_EQ(g_out, "Cannot find any machines running a Schedd host.\n");
  g_out.clear();
  config_info.schedd_hosts = {"vm", "node2"};
  cmdFindSchedd();
  EXPECT_EQ(g_out, "Qorvane Schedd hosts are defined on\n\tvm\n\tnode2\n");

  g_out.clear();
  cmdFindScheduler();
  EXPECT_EQ(g_out, "Cannot determine which scheduler is in use.\n");
  g_out.clear();
  config_info.sched_type = "QV_DEFAULT";
  cmdFindScheduler();
  EXPECT_EQ(g_out, "The QV_DEFAULT scheduler is in use.\n");
}

}  // namespace
