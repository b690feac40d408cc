/*
 * Checks the helper calls mostly through small tables of input and expected result, with the
 * failing input printed beside a mismatch. Plain text and number helpers run as free tests, while
 * the host and identifier lists use a fixture that sets the official host name and a fixed set of
 * machines. Where a call returns allocated memory, the test also releases it with the matching
 * call. Results of the library's own string type are turned into std::string before they are
 * compared.
 */
#include "qvapi/api/Helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvapi/api/Calls.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/hostname.h"

namespace {

// Mixed case must match, while the long form "suspend", the empty word and null are all refused
// with -1.
TEST(HelpersTest, PreemptMethodWords) {
  struct Case {
    const char* word;
    int method;
  };
  for (const Case& c : {Case{"su", 0}, Case{"VC", 1}, Case{"rm", 2}, Case{"sh", 3}, Case{"Uh", 4}, Case{"suspend", -1},
                        Case{"", -1}, Case{nullptr, -1}}) {
    EXPECT_EQ(c.method, preemptMethodEnum(c.word)) << (c.word ? c.word : "null");
  }
}

TEST(HelpersTest, KeywordValuePairs) {
  struct Case {
    const char* word;
    int rc;
    const char* keyword;
    const char* value;
  };
  // " account = a b " shows that blanks go at the outer ends of each part while the one inside the
  // value stays. In "x==y" the second "=" belongs to the value.
  for (const Case& c :
       {Case{"class=small", 0, "class", "small"}, Case{" account = a b ", 0, "account", "a b"},
        Case{"x==y", 0, "x", "=y"}, Case{"novalue=", -1, "", ""}, Case{"=v", -1, "", ""}, Case{"plain", -1, "", ""}}) {
    char* k = nullptr;
    char* v = nullptr;
    ASSERT_EQ(c.rc, get_keyword_value_pair(c.word, &k, &v)) << c.word;
    if (c.rc != 0) {
      // Both pointers started as null, so this proves that a refused word leaves the caller's
      // variables untouched.
      EXPECT_EQ(nullptr, k);
      EXPECT_EQ(nullptr, v);
      continue;
    }
    EXPECT_STREQ(c.keyword, k) << c.word;
    EXPECT_STREQ(c.value, v) << c.word;
    free(k);
    free(v);
  }
}

// "a b c" with max 4 is the exact fit, three words and the null; one word more must be refused.
TEST(HelpersTest, MkargvSplitsOrRefusesTooManyWords) {
  struct Case {
    const char* text;
    int max;
    std::vector<std::string> words;  // empty with rc -1
    int rc;
  };
  for (const Case& c : {Case{"  a\tbb  c ", 8, {"a", "bb", "c"}, 3}, Case{"", 4, {}, 0}, Case{"   ", 4, {}, 0},
                        Case{"a b c", 4, {"a", "b", "c"}, 3}, Case{"a b c d", 4, {}, -1}}) {
    // mkargv() writes terminators into its text, so it gets a private buffer instead of the
    // literal.
    std::string buf = c.text;
    // Filled with a non-null dummy pointer, so a null found later must have been written by
    // mkargv().
    std::vector<char*> argv(c.max, reinterpret_cast<char*>(1));
    ASSERT_EQ(c.rc, mkargv(buf.data(), argv.data(), c.max)) << c.text;
    if (c.rc < 0) {
      EXPECT_EQ(nullptr, argv[0]);
      continue;
    }
    for (int i = 0; i < c.rc; i++) EXPECT_EQ(c.words[i], argv[i]) << c.text;
    EXPECT_EQ(nullptr, argv[c.rc]) << c.text;
  }
}

TEST(HelpersTest, GetStringsCopiesEveryText) {
  char a[] = "one", b[] = "two";
  char* list[] = {a, b, nullptr};
  char** copy = get_strings(list);
  ASSERT_NE(nullptr, copy);
  // Changing the source after the copy shows that the copied texts do not share its storage.
  a[0] = 'X';  // the copy is its own
  EXPECT_STREQ("one", copy[0]);
  EXPECT_STREQ("two", copy[1]);
  EXPECT_EQ(nullptr, copy[2]);
  free_strings(copy);
  EXPECT_EQ(nullptr, get_strings(nullptr));
}

TEST(HelpersTest, ConsumableResourceNames) {
  struct Case {
    std::string name;
    int ok;
  };
  // The last two names stand on either side of the length limit: 64 characters pass and 65 fail.
  for (const Case& c : {Case{"ConsumableCpus", 1}, Case{"lic_2", 1}, Case{"2lic", 0}, Case{"a-b", 0}, Case{"", 0},
                        Case{"a(1)", 0}, Case{std::string(64, 'x'), 1}, Case{std::string(65, 'x'), 0}}) {
    EXPECT_EQ(c.ok, IsAValidConsumableResourceName(c.name.c_str())) << c.name;
  }
  EXPECT_EQ(0, IsAValidConsumableResourceName(nullptr));
}

TEST(HelpersTest, ByteFormats) {
  struct Case {
    int64_t bytes;
    const char* form2;
    const char* form3;
  };
  // 1000000 / 1024 is exactly 976.5625, which prints as 976.562 with three decimals and 976.6 with
  // one. 1536 reads the same in both forms because trailing zeros are dropped.
  for (const Case& c : {Case{0, "0 b", "0 b"}, Case{512, "512 b", "512 b"}, Case{1536, "1.5 kb", "1.5 kb"},
                        Case{1024LL * 1024 * 1024 * 2, "2 gb", "2 gb"}, Case{1000000, "976.562 kb", "976.6 kb"},
                        Case{INT64_MAX, "unlimited", "unlimited"}, Case{-1, "undefined", "undefined"}}) {
    EXPECT_EQ(c.form2, std::string(AbbreviatedByteFormat2(c.bytes).c_str())) << c.bytes;
    EXPECT_EQ(c.form3, std::string(AbbreviatedByteFormat3(c.bytes).c_str())) << c.bytes;
  }
}

// 65 seconds give one minute and five seconds, with hours still shown as 00. The special words may
// stand in either half and carry no count in parentheses.
TEST(HelpersTest, LimitPairs) {
  EXPECT_EQ("02:00:00 (7200 seconds), 00:01:05 (65 seconds)", std::string(FormatTimeLimits(7200, 65).c_str()));
  EXPECT_EQ("unlimited, undefined", std::string(FormatTimeLimits(INT64_MAX, -1).c_str()));
  EXPECT_EQ("2 mb (2097152 bytes), 512 b (512 bytes)", std::string(FormatByteLimits(2097152, 512).c_str()));
  EXPECT_EQ("unlimited, unlimited", std::string(FormatByteLimits(INT64_MAX, INT64_MAX).c_str()));
}

// Guards the single-limit calls against drifting from the wording used in pairs.
TEST(HelpersTest, SingleLimitsReadLikeEachHalfOfThePair) {
  EXPECT_EQ("01:00:00 (3600 seconds)", std::string(FormatTimeLimit(3600).c_str()));
  EXPECT_EQ("unlimited", std::string(FormatTimeLimit(INT64_MAX).c_str()));
  EXPECT_EQ("undefined", std::string(FormatTimeLimit(-1).c_str()));
  EXPECT_EQ("2 mb (2097152 bytes)", std::string(FormatByteLimit(2097152).c_str()));
  EXPECT_EQ("unlimited", std::string(FormatByteLimit(INT64_MAX).c_str()));
}

TEST(HelpersTest, VectorsJoinWithinTheirLimit) {
  // 2040 characters, one separator and seven more make exactly 2048; an eighth would make 2049.
  const std::string long2040(2040, 'a');
  struct Case {
    std::vector<std::string> words;
    const char* separator;
    int limit;
    std::string joined;
  } cases[] = {
      {{}, " ", 2048, ""},
      {{"sched1", "sched2", "sched3"}, " ", 2048, "sched1 sched2 sched3"},
      {{"a", "b"}, ", ", 2048, "a, b"},
      // Exactly at the limit the string is added; one past it ends the join there, and a
      // shorter string after it is not added either.
      {{long2040, "1234567"}, " ", 2048, long2040 + " 1234567"},
      {{long2040, "12345678", "x"}, " ", 2048, long2040},
      {{"toolong"}, " ", 3, ""},
  };
  for (const Case& c : cases) {
    std::vector<string> v;
    // Goes through c_str() because the call takes the library's string type, while the table holds
    // std::string.
    for (const std::string& w : c.words) v.push_back(w.c_str());
    EXPECT_EQ(c.joined, std::string(VectorStringToChar4(v, c.separator, c.limit).c_str()))
        << c.words.size() << " words, limit " << c.limit;
  }
}

// The cases cover a soft limit within bounds, one above hard, one not set, a hard limit not set,
// and an unlimited hard limit.
TEST(HelpersTest, SoftLimitsFollowTheHardLimit) {
  struct Case {
    int64_t hard, soft, adjusted;
    int changed;
  };
  for (const Case& c : {Case{100, 50, 50, 0}, Case{100, 150, 100, 1}, Case{100, -1, 100, 1}, Case{-1, 50, 50, 0},
                        Case{INT64_MAX, 50, 50, 0}}) {
    int64_t s = c.soft;
    EXPECT_EQ(c.changed, AdjustSoftLimit64(c.hard, &s)) << c.hard << "," << c.soft;
    EXPECT_EQ(c.adjusted, s) << c.hard << "," << c.soft;
    // The 32-bit form is tried where both values fit an int, so the INT64_MAX case runs through
    // the 64-bit form alone.
    if (c.hard <= INT32_MAX && c.soft <= INT32_MAX) {
      int s32 = static_cast<int>(c.soft);
      EXPECT_EQ(c.changed, AdjustSoftLimit32(static_cast<int>(c.hard), &s32));
      EXPECT_EQ(c.adjusted, s32);
    }
  }
}

// Host and identifier lists resolve names against the known machines first; the local
// domain comes from this host's official name.
class HostListTest : public ::testing::Test {
 protected:
  // Pins this host's name, so that expected domains do not depend on the machine running the
  // tests.
  void SetUp() override { setOfficialHostname("here.example.org"); }
  void TearDown() override { setOfficialHostname(nullptr); }
  // Two machines share the first part node2 on purpose, which makes that short name ambiguous;
  // node1 is unique.
  char m1_[20] = "node1.example.org", m2_[20] = "node2.lab.org", m3_[20] = "node2.other.org";
  char* machines_[4] = {m1_, m2_, m3_, nullptr};
};

TEST_F(HostListTest, GetHostsResolvesEachWord) {
  struct Case {
    const char* word;
    int nameService;
    const char* host;
  } cases[] = {
      {"node1", 0, "node1.example.org"},              // unique first part of a listed machine
      {"NODE1.EXAMPLE.ORG", 1, "node1.example.org"},  // listed, any case
      {"node2", 0, "node2"},                          // two machines share it: left as given
      {"node2", 1, "node2.example.org"},              // ... and qualified by the name service
      {" Other ", 0, "other"},
      {"other.remote.net", 1, "other.remote.net"},
  };
  for (const Case& c : cases) {
    // The word list is made of char*, so each literal is first copied into a writable buffer.
    char word[40];
    std::snprintf(word, sizeof word, "%s", c.word);
    char* words[] = {word, nullptr};
    char** hosts = get_hosts(words, machines_, c.nameService);
    ASSERT_NE(nullptr, hosts) << c.word;
    EXPECT_STREQ(c.host, hosts[0]) << c.word << " / " << c.nameService;
    EXPECT_EQ(nullptr, hosts[1]);
    free_strings(hosts);
  }
  // An empty word list must give an allocated list with nothing in it, as opposed to the null that
  // a null list gives.
  char* none[] = {nullptr};
  char** empty = get_hosts(none, nullptr, 1);
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(nullptr, empty[0]);
  free_strings(empty);
  EXPECT_EQ(nullptr, get_hosts(nullptr, machines_, 0));
}

TEST_F(HostListTest, GetProcsBuildsTheIdListOrRefusesABadWord) {
  // The three forms are host with job and step, a bare job number, and a dotted host that is not
  // among the machines. In "far.away.net.4" the last part is the job and everything before it the
  // host.
  char a[] = "node1.12.3", b[] = "7", c[] = "far.away.net.4";
  char* words[] = {a, b, c, nullptr};
  PROC_ID* ids = get_procs(words, machines_, 1);
  ASSERT_NE(nullptr, ids);
  EXPECT_STREQ("node1.example.org", ids[0].host);
  EXPECT_EQ(12, ids[0].job_number);
  EXPECT_EQ(3, ids[0].step_number);
  EXPECT_STREQ("here.example.org", ids[1].host);  // no host: this machine
  EXPECT_EQ(7, ids[1].job_number);
  // -1 marks an identifier that names no step.
  EXPECT_EQ(-1, ids[1].step_number);
  EXPECT_STREQ("far.away.net", ids[2].host);
  EXPECT_EQ(4, ids[2].job_number);
  // The entry after the last identifier is the end mark that free_procs() relies on.
  EXPECT_EQ(0, ids[3].job_number);
  free_procs(ids);

  char bad[] = "node1..3";
  // A good word comes first, so the refusal also has to release an entry that is already filled.
  char* withBad[] = {a, bad, nullptr};
  const char* which = nullptr;
  EXPECT_EQ(nullptr, get_procs(withBad, machines_, 1, &which));
  // Compares addresses, not text: the reported word must be the caller's own pointer.
  EXPECT_EQ(bad, which);
  EXPECT_EQ(nullptr, get_procs(nullptr, machines_, 1));
  free_procs(nullptr);
}

// Control characters and DEL are ASCII and count nothing. The euro sign's three bytes count once
// and the two bytes of the u-umlaut once, giving 2. In the last case 0xfe is no continuation byte,
// so it is counted apart from 0xff.
TEST(HelpersTest, NlsVerifyStringCountsCharactersOutsideAscii) {
  struct Case {
    const char* word;
    int bad;
  } cases[] = {
      {"plain words, 0-9 ~!", 0},
      {"tab\tnew\nline\r", 0},
      {"caf\xc3\xa9", 1},
      {"\xe2\x82\xac and \xc3\xbc", 2},
      {"esc\x1b", 0},
      {"del\x7f", 0},
      {"\xff\xfe", 2},  // lone bytes that start no sequence count one each
  };
  for (const Case& c : cases) EXPECT_EQ(c.bad, nls_verify_string("qvq", c.word)) << c.word;
  EXPECT_EQ(0, nls_verify_string("qvq", nullptr));
}

}  // namespace
