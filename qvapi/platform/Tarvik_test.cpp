// The product check the master runs when KRESTLINE_ENABLEMENT is true: present exactly when
// the library file the configuration names exists.
#include "qvapi/platform/Tarvik.h"

#include <gtest/gtest.h>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"

namespace {

TEST(Tarvik, TheProductIsPresentWhenItsLibraryFileExists) {
  ConfigTestFiles dir;
  const std::string lib = dir.write("libkrestline.so", "fixture\n");
  const struct {
    std::string library;
    int expected;
  } cases[] = {
      {lib, 0},
      {dir.dir() + "/missing.so", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    const std::string cfg = dir.write("Qorva_config", "KRESTLINE_LIBRARY = " + c.library + "\n");
    auto* set = new ConfigSet();
    ASSERT_EQ(set->load(cfg.c_str()), 0);
    ConfigSet::install(set);
    EXPECT_EQ(Tarvik().checkKrestline(), c.expected);
    ConfigSet::TEST_uninstall();
  }
  // The product's own programs are never driven here.
  EXPECT_FALSE(Tarvik::KrestlineProcessingNeeded(nullptr));
}

}  // namespace
