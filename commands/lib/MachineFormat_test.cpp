// The machine status command's categories and the pieces of its -f and -r lines.
#include "commands/lib/MachineFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MachineFormatTest, TheNineteenCategoriesAndTheirIds) {
  struct Case {
    const char* name;
    int id;
  } cases[] = {{"n", 1},     {"sca", 2},    {"sta", 4},      {"scs", 8},     {"sts", 16},  {"inq", 32}, {"act", 64},
               {"r", 128},   {"l", 256},    {"i", 512},      {"o", 1024},    {"a", 2048},  {"v", 8192}, {"d", 32768},
               {"m", 16384}, {"mt", 65536}, {"cpu", 131072}, {"cm", 262144}, {"X", 524288}};
  // The size check makes a row dropped from this table fail to compile.
  static_assert(sizeof cases / sizeof cases[0] == 19);
  for (const Case& c : cases) {
    int id = 0;
    EXPECT_EQ(0, machine_status::CheckUserFormat(c.name, nullptr, 0, &id)) << c.name;
    EXPECT_EQ(c.id, id) << c.name;
    // The id sits second, behind 5, which is no category id, so the search has to pass a
    // non-matching entry before it reports the repeat.
    const int chosen[] = {5, c.id};
    EXPECT_EQ(-2, machine_status::CheckUserFormat(c.name, chosen, 2, &id)) << c.name;
    EXPECT_EQ(c.id, id);
  }
  int id = 0;
  // Near misses such as the wrong case, an empty word or a trailing blank have to fail, and id has
  // to come back as -1.
  for (const char* unknown : {"N", "x", "", "id", "sts "}) {
    EXPECT_EQ(-1, machine_status::CheckUserFormat(unknown, nullptr, 0, &id)) << unknown;
    EXPECT_EQ(-1, id);
  }
}

}  // namespace
