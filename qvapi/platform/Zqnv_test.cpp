// The cluster-suite loader against the fake suite, and the fake session the startd's
// subscription callbacks are tested with.
#include "qvapi/platform/Zqnv.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/platform/ZQNV.h"

namespace {

// Each test gets its own description file and a freshly loaded suite, and both fake libraries are
// reset before the test body runs. Tests reach the cluster calls through the function pointers
// that load() fills in suite_.
class FakeSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    // en0 carries the edge values: a negative LogicalID and the largest unsigned 64-bit
    // NetworkID64, 2^64-1. ml0 has only a name and an address, and n2 has no interface at all.
    std::string db = files_.write("zqnv",
                                  "domain PD1 0xabc\n"
                                  "node n1\nnode n2\n"
                                  "iface n1 Name=en0 IPAddress=10.0.0.1 DeviceSubType=1 "
                                  "LogicalID=-1 NetworkID64=18446744073709551615\n"
                                  "iface n1 Name=ml0 IPAddress=10.0.1.1\n");
    setenv("QV_FAKE_ZQNV_DB", db.c_str(), 1);
    unsetenv("QV_FAKE_ZQNV_FAIL");
    ASSERT_EQ(suite_.load(QV_FAKE_ZQNV_DIR), ZqnvSuite::LOADED) << suite_.dlerrorText().c_str();
    for (const char* lib : {kZqnvRmLibrary, kZqnvCuLibrary}) {
      // RTLD_NOLOAD yields a handle only when the library is already in the process, so the reset
      // reaches the copy suite_ uses and not a second one. The handle still counts as a reference,
      // which the dlclose below gives back.
      void* h = dlopen((std::string(QV_FAKE_ZQNV_DIR) + "/" + lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
      ASSERT_NE(h, nullptr);
      reinterpret_cast<void (*)()>(dlsym(h, "fake_zqnv_reset"))();
      dlclose(h);
    }
  }
  // The environment belongs to the whole process, so a failure request left by one test would
  // otherwise reach the next.
  void TearDown() override { unsetenv("QV_FAKE_ZQNV_FAIL"); }

  zqnv_session_t session() {
    zqnv_session_t s = nullptr;
    EXPECT_EQ(suite_.session_start(0, 0, kZqnvSessionPeerDomain, &s), 0);
    return s;
  }
  // The interface query of one node: "rc=N", or the entries as "name/ip" words.
  std::string ifaces(zqnv_session_t s, const char* node, int nattrs = 9) {
    // The order matters because nattrs takes a prefix: 9 asks for everything, while 6 stops after
    // LogicalID and leaves out both network IDs and PortID. The fake treats the shorter query as
    // the retry, with failure names of its own.
    const char* attrs[] = {"IPAddress", "Name",      "DeviceName",  "DevicePathName", "DeviceSubType",
                           "LogicalID", "NetworkID", "NetworkID64", "PortID"};
    std::string sel = std::string("NodeNameList == \"") + node + "\"";
    zqnv_response* r = nullptr;
    int rc = suite_.select(s, kZqnvNetworkInterfaceClass, sel.c_str(), attrs, nattrs, &r);
    if (rc != 0) return "rc=" + std::to_string(rc);
    std::string out;
    for (int i = 0; i < r->count; i++) {
      const zqnv_entry& e = r->entries[i];
      if (e.error_code != 0) out += "error=" + std::to_string(e.error_code) + " ";
      for (int a = 0; a < e.attr_count; a++) {
        const zqnv_attr& at = e.attrs[a];
        out += std::string(at.name) + "=";
        // The type picks the union member to read. Taken as u32, the LogicalID of -1 would print
        // as 4294967295.
        switch (at.type) {
          case ZQNV_TEXT: out += at.value.text; break;
          case ZQNV_UINT32: out += std::to_string(at.value.u32); break;
          case ZQNV_INT32: out += std::to_string(at.value.i32); break;
          case ZQNV_UINT64: out += std::to_string(at.value.u64); break;
        }
        out += " ";
      }
      // Every entry ends with a bar, even one without attributes, so an empty result can only mean
      // that the query succeeded with no entries.
      out += "| ";
    }
    EXPECT_EQ(suite_.response_free(r), 0);
    return out;
  }

  ConfigTestFiles files_;
  ZqnvSuite suite_;
};

TEST(ZqnvLoad, NamesWhatCouldNotBeLoaded) {
  ZqnvSuite s;
  EXPECT_EQ(s.load("/nonexistent/zqnv"), ZqnvSuite::OPEN_FAILED);
  EXPECT_NE(std::string(s.failedPath().c_str()).find("/nonexistent/zqnv/libzqnvrm.so"), std::string::npos);
  EXPECT_EQ(s.select, nullptr);
  EXPECT_EQ(s.load("relative/dir"), ZqnvSuite::OPEN_FAILED);
  // A library without the entry points: the cluster-utility one stands in for the other.
  ConfigTestFiles dir;
  std::string link = dir.dir() + "/" + kZqnvRmLibrary;
  // The link opens as a real library, so load() gets past the open step and stops at the first
  // symbol it looks up.
  ASSERT_EQ(symlink("/lib/x86_64-linux-gnu/libz.so.1", link.c_str()), 0);
  EXPECT_EQ(s.load(dir.dir().c_str()), ZqnvSuite::SYMBOL_MISSING);
  EXPECT_STREQ(s.failedSymbol().c_str(), kZqnvSessionStartSym);
  EXPECT_GT(s.dlerrorText().length(), 0);
  unlink(link.c_str());
}

TEST_F(FakeSuite, AnswersThePeerDomainNodesAndInterfaces) {
  zqnv_cluster_info info;
  ASSERT_EQ(suite_.cluster_info(&info), 0);
  EXPECT_STREQ(info.id, "0xabc");
  // Reads the domain name by its byte offset, which pins the structure's layout: a header change
  // that moves the field fails here.
  EXPECT_STREQ(reinterpret_cast<const char*>(&info) + 64, "PD1");
  zqnv_session_t s = session();
  const char* name[] = {"Name"};
  zqnv_response* r = nullptr;
  ASSERT_EQ(suite_.select(s, kZqnvPeerNodeClass, nullptr, name, 1, &r), 0);
  ASSERT_EQ(r->count, 2);
  EXPECT_STREQ(r->entries[1].attrs[0].value.text, "n2");
  EXPECT_EQ(suite_.response_free(r), 0);
  EXPECT_NE(suite_.response_free(r), 0);  // freed already
  // Attributes come back in the order asked for, not the order described, and those the
  // description lacks are left out.
  EXPECT_EQ(ifaces(s, "n1"),
            "IPAddress=10.0.0.1 Name=en0 DeviceSubType=1 LogicalID=-1 "
            "NetworkID64=18446744073709551615 | IPAddress=10.0.1.1 Name=ml0 | ");
  EXPECT_EQ(ifaces(s, "n2"), "");
  EXPECT_EQ(suite_.session_end(s), 0);
}

TEST_F(FakeSuite, FailsEachCallOnRequestWithAnErrorText) {
  struct Case {
    const char* env;
    // Returns the code the call failed with. The interface cases turn the "rc=N" text back into a
    // number, or 0 on a mismatch, so one check fits all.
    std::function<int(zqnv_session_t)> call;
  } cases[] = {
      {"cluster_info:16",
       [&](zqnv_session_t) {
         zqnv_cluster_info i;
         return suite_.cluster_info(&i);
       }},
      {"session_start:17",
       [&](zqnv_session_t) {
         zqnv_session_t x;
         return suite_.session_start(0, 0, 1, &x);
       }},
      {"select_nodes:18",
       [&](zqnv_session_t s) {
         const char* a[] = {"Name"};
         zqnv_response* r;
         return suite_.select(s, kZqnvPeerNodeClass, nullptr, a, 1, &r);
       }},
      {"select_ifaces/n1:5", [&](zqnv_session_t s) { return ifaces(s, "n1") == "rc=5" ? 5 : 0; }},
      {"select_ifaces_retry:6", [&](zqnv_session_t s) { return ifaces(s, "n1", 6) == "rc=6" ? 6 : 0; }},
  };
  // Opened before any failure is requested, so the session_start case cannot spoil the session the
  // other cases share.
  zqnv_session_t s = session();
  for (const Case& c : cases) {
    setenv("QV_FAKE_ZQNV_FAIL", c.env, 1);
    // The expected code is the number after the colon: "cluster_info:16" must return 16.
    EXPECT_EQ(c.call(s), atoi(strchr(c.env, ':') + 1)) << c.env;
    EXPECT_NE(std::string(suite_.errorText().c_str()).find("failed"), std::string::npos) << c.env;
    EXPECT_EQ(suite_.errorText().length(), 0) << c.env;  // fetched once
  }
  // One node's query fails, the other's still answers.
  setenv("QV_FAKE_ZQNV_FAIL", "select_ifaces/n2:5", 1);
  EXPECT_NE(ifaces(s, "n1").find("en0"), std::string::npos);
  // Entry errors: the long query asks for the short one, which then answers.
  setenv("QV_FAKE_ZQNV_FAIL", "iface_entry:196645", 1);
  EXPECT_EQ(ifaces(s, "n1"), "error=196645 | ");
  EXPECT_NE(ifaces(s, "n1", 6).find("en0"), std::string::npos);
  setenv("QV_FAKE_ZQNV_FAIL", "iface_entry:196645,iface_retry_entry:7", 1);
  EXPECT_EQ(ifaces(s, "n1", 6), "error=7 | ");
  setenv("QV_FAKE_ZQNV_FAIL", "session_end:9", 1);
  EXPECT_EQ(suite_.session_end(s), 9);
}

// ---- the fake session of the startd's subscription ---------------------------------------

struct Seen {
  // Atomic because the callbacks run on the dispatching thread while the test polls from its own.
  std::atomic<int> events{0}, empty{0};
  std::atomic<uint32_t> lastError{0};
  FakeZqnvSession* session = nullptr;
};

void onEvent(void* arg, ZqnvEvent* e) {
  Seen* s = static_cast<Seen*>(arg);
  if (e == nullptr) {
    s->empty++;
    return;
  }
  // Stored before the count goes up, so whoever sees the new count also sees this event's error.
  s->lastError = e->errorCode;
  s->events++;
  s->session->freeEvent(e);
}

TEST(FakeZqnvSessionTest, DeliversPostedEventsUntilClosed) {
  EXPECT_EQ(ZQNV::get(), nullptr);  // nothing subscribes by default
  FakeZqnvSession fake;
  ZQNV::install(&fake);
  ZQNV* z = ZQNV::get();
  ASSERT_EQ(z, &fake);
  Seen changed, opstate;
  changed.session = opstate.session = &fake;
  int h1 = 0, h2 = 0;
  // Registration answers 1 for success and 0 for refusal, while startSession answers 0 for
  // success.
  EXPECT_EQ(z->registerForEvent("ZQNV_NetworkInterface", "ConfigChanged", onEvent, &changed, &h1), 0)
      << "no session yet";
  // The failure applies to one call: the first start returns 4, the second succeeds.
  fake.failNext("startSession", 4);
  EXPECT_EQ(z->startSession(), 4);
  ASSERT_EQ(z->startSession(), 0);
  ASSERT_EQ(z->registerForEvent("ZQNV_NetworkInterface", "ConfigChanged", onEvent, &changed, &h1), 1);
  ASSERT_EQ(z->registerForEvent("ZQNV_NetworkInterface", "OpState!=OpState@P", onEvent, &opstate, &h2), 1);
  EXPECT_NE(h1, h2);

  // A value no dispatch here returns, so the later check for -3 proves the thread stored its
  // result.
  std::atomic<int> lastDispatch{-100};
  std::thread dispatcher([&] {
    int rc;
    while ((rc = z->dispatchEvent()) == 1) {
    }
    lastDispatch = rc;
  });
  ZqnvEvent err;
  err.errorCode = 12;
  err.errorText = "adapter gone";
  fake.post("ConfigChanged", &err);
  fake.post("OpState!=OpState@P", nullptr);
  ZqnvEvent ok;
  fake.post("OpState!=OpState@P", &ok);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for all three deliveries before closing. The deadline turns a lost event into a failed
  // expectation instead of a hang.
  while ((changed.events < 1 || opstate.events < 1 || opstate.empty < 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  fake.close(-3);
  dispatcher.join();
  EXPECT_EQ(changed.events.load(), 1);
  EXPECT_EQ(changed.lastError.load(), 12u);
  EXPECT_EQ(opstate.events.load(), 1);
  EXPECT_EQ(opstate.empty.load(), 1);
  EXPECT_EQ(lastDispatch.load(), -3);
  // Both non-null events were handed back through freeEvent; the null one had nothing to free.
  EXPECT_EQ(fake.eventsOutstanding(), 0);
  EXPECT_EQ(z->unregisterForEvent(h1), 1);
  // A handle works once: the second attempt finds no registration and answers 0.
  EXPECT_EQ(z->unregisterForEvent(h1), 0);
  EXPECT_EQ(z->unregisterForEvent(h2), 1);
  EXPECT_EQ(z->endSession(), 0);
  EXPECT_EQ(fake.registrations(), 0);
}

}  // namespace
