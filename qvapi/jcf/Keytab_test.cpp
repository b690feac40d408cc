/*
 * Checks that the keyword table is in code order and that its two lookups treat case differently.
 */
#include "qvapi/jcf/Keytab.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

namespace {

TEST(KeytabTest, CodesIndexTheTableAndKeywordsAreLowerCase) {
  for (int i = 0; i < TOVLAN_KEYTAB_SIZE; ++i) {
    // Other code may index the table by code, so an entry inserted out of place fails here.
    EXPECT_EQ(keytab[i].code, i);
    for (const char* p = keytab[i].keyword; *p; ++p)
      EXPECT_FALSE(std::isupper(static_cast<unsigned char>(*p))) << keytab[i].keyword;
  }
}

TEST(KeytabTest, LookupsIgnoreKeywordCaseButNotNqsOptionCase) {
  // A code of -1 stands for a lookup that returns null.
  struct Case {
    const char* word;
    int code;
  } cases[] = {
      {"Cpu_Limit", KW_CPU_LIMIT},
      {"NETWORK.MPI", KW_NETWORK_MPI},
      {"queue", KW_QUEUE},
      {"tasks_per_node", KW_TASKS_PER_NODE},
      {"gf_partition", KW_GF_PARTITION},
      {"pvm_tasks", KW_PVM_TASKS},
      {"no_such_keyword", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    const KeytabEntry* e = keytab_find(c.word);
    EXPECT_EQ(e ? e->code : -1, c.code) << c.word;
  }
  ASSERT_NE(keytab_find_nqs("-lt"), nullptr);
  EXPECT_EQ(keytab_find_nqs("-lt")->code, KW_CPU_LIMIT);
  ASSERT_NE(keytab_find_nqs("-lT"), nullptr);
  EXPECT_EQ(keytab_find_nqs("-lT")->code, KW_JOB_CPU_LIMIT);
  // Entries without an NQS option hold "", which must not count as a match.
  EXPECT_EQ(keytab_find_nqs(""), nullptr);
}

}  // namespace
