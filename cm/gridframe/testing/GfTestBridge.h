// Test helper for the Gridframe model: the bridge stand-in loaded through the library's
// loader with a description written per test, the machine description it answers, a way to
// change single answers of rm_get_data for cases a description cannot express, and a log
// capture.
//
// GfBridgeTest (a fixture): describe(text) writes the description into a scratch directory,
// makes the stand-in read it afresh and returns the bridge's machine description (freed at
// the end of the test). answer(hook) puts a hook in front of rm_get_data for the rest of the
// test: the hook sees every read and either answers it (returning true, with the code in rc)
// or lets the stand-in answer.
//
// Thread safety: test-only, single-threaded.
#ifndef QV_CM_GRIDFRAME_TESTING_GFTESTBRIDGE_H
#define QV_CM_GRIDFRAME_TESTING_GFTESTBRIDGE_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/platform/GfBridge.h"
#include "qvapi/platform/GfManager.h"

namespace gf_test {

// A hook in front of rm_get_data: true when it answered (its code in rc).
using ReadHook = std::function<bool(rm_handle record, int spec, void* out, int& rc)>;

inline ReadHook& readHook() {
  static ReadHook hook;
  return hook;
}
inline rm_get_data_t& realGetData() {
  static rm_get_data_t real = nullptr;
  return real;
}
inline int gfHookedGetData(rm_handle record, int spec, void* out) {
  int rc = 0;
  if (readHook() && readHook()(record, spec, out, rc)) return rc;
  return realGetData()(record, spec, out);
}

// The stand-in's own answer for a text specification ("" when it has none or fails).
inline std::string realText(rm_handle record, int spec) {
  char* s = nullptr;
  std::string out;
  if (realGetData()(record, spec, &s) == 0 && s) out = s;
  free(s);
  return out;
}

// A text answer the caller frees, as the bridge's are.
inline void giveText(void* out, const char* text) { *static_cast<char**>(out) = strdup(text); }

// The record of a first/next list of record whose text idSpec is id, or null.
inline rm_handle findRecord(rm_handle record, int first, int next, int idSpec, const std::string& id) {
  rm_handle e = nullptr;
  for (int rc = realGetData()(record, first, &e); rc == 0; rc = realGetData()(record, next, &e)) {
    if (realText(e, idSpec) == id) return e;
  }
  return nullptr;
}

class GfBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gf_register_enum_texts();
    char tmpl[] = "/tmp/qv_gf_test.XXXXXX";
    const char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
    std::string admin = write("admin", "");
    std::string cfg =
        write("Qorva_config",
              "ADMIN_FILE = " + admin + "\nGRIDFRAME_ENABLE = true\nGRIDFRAME_BRIDGE_LIBRARY = " QV_FAKE_GFBRIDGE "\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0);
    ConfigSet::install(set_);
    unsetenv("QV_FAKE_GF_FAIL");
    setenv("QV_FAKE_GF_DB", (dir_ + "/machine.gf").c_str(), 1);
    GfMachine probe;
    ASSERT_EQ(GfManager::initializeGf(&probe), GfManager::SUCCESS);
    ASSERT_NE(rm_get_data_p, nullptr);
    if (!realGetData()) realGetData() = rm_get_data_p;
  }
  void TearDown() override {
    rm_get_data_p = realGetData();
    readHook() = nullptr;
    for (rm_GFK m : machines_) EXPECT_EQ(rm_free_GFK_p(m), 0);
    machines_.clear();
    unsetenv("QV_FAKE_GF_FAIL");
    resetBridge();
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // Makes the stand-in read its description again at its next call.
  static void resetBridge() {
    void* h = dlopen(QV_FAKE_GFBRIDGE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto fn = reinterpret_cast<void (*)()>(dlsym(h, "fake_gf_reset"));
    ASSERT_NE(fn, nullptr);
    fn();
    dlclose(h);
  }
  // Writes the description and returns the machine description the stand-in answers (null
  // when it refuses; freed at the end of the test).
  rm_GFK describe(const std::string& text) {
    write("machine.gf", text);
    resetBridge();
    return machine();
  }
  // The stand-in's machine description as it stands now.
  rm_GFK machine() {
    rm_GFK m = nullptr;
    if (rm_get_GFK_p(&m) != 0) return nullptr;
    machines_.push_back(m);
    return m;
  }
  // Puts hook in front of rm_get_data until the end of the test.
  void answer(ReadHook hook) {
    readHook() = std::move(hook);
    rm_get_data_p = &gfHookedGetData;
  }

  std::string dir_;
  ConfigSet* set_ = nullptr;
  std::vector<rm_GFK> machines_;
};

}  // namespace gf_test

#endif
