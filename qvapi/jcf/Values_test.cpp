/*
 * Checks the value parsers with GoogleTest, mostly through tables that pair an input with its
 * expected return code and results. Outputs are often seeded with numbers a successful parse would
 * not give, so a refusal that writes to them shows up. The start date case fixes its own current
 * time and compares local calendar fields instead of raw seconds.
 */
#include "qvapi/jcf/Values.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(ValuesTest, WordFormsMapToStepCodesAndRefuseOthers) {
  using Parse = int (*)(const char*, int*);
  // The parsers share one signature, so a single table can drive them all. The code column is not
  // used in rows that expect a refusal.
  struct Case {
    Parse parse;
    const char* value;
    int rc;
    int code;
  } cases[] = {
      {parse_notification, "Always", 0, 0},
      {parse_notification, "error", 0, 1},
      {parse_notification, "start", 0, 2},
      {parse_notification, "never", 0, 3},
      {parse_notification, "complete", 0, 4},
      {parse_notification, "completed", -1, 0},
      {parse_checkpoint, "no", 0, 2},
      {parse_checkpoint, "yes", 0, 3},
      {parse_checkpoint, "interval", 0, 5},
      {parse_checkpoint, "user_initiated", 0, 3},
      {parse_checkpoint, "SYSTEM_INITIATED", 0, 5},
      {parse_checkpoint, "sometimes", -1, 0},
      {parse_hold, "user", 0, 1},
      {parse_hold, "system", 0, 2},
      {parse_hold, "usersys", 0, 3},
      {parse_hold, "both", -1, 0},
      {parse_job_type, "serial", 0, 0},
      {parse_job_type, "Parallel", 0, 1},
      {parse_job_type, "gridframe", 0, 4},
      {parse_job_type, "pvm3", -1, 0},
      {parse_node_usage, "shared", 0, 0},
      {parse_node_usage, "not_shared", 0, 3},
      {parse_node_usage, "slice_not_shared", 0, 4},
      {parse_node_usage, "exclusive", -1, 0},
      {parse_large_page, "Y", 0, 1},
      {parse_large_page, "m", 0, 2},
      {parse_large_page, "N", 0, 0},
      {parse_large_page, "x", -1, 0},
      {parse_gf_connection, "torus", 0, 1},
      {parse_gf_connection, "MESH", 0, 0},
      {parse_gf_connection, "Prefer_Torus", 0, 3},
      {parse_gf_connection, "ring", -1, 0},
      {parse_gf_node_mode, "co", 0, 0},
      {parse_gf_node_mode, "VN", 0, 1},
      {parse_gf_node_mode, "SMP", -1, 0},
      {parse_gf_rotate, "True", 0, 1},
      {parse_gf_rotate, "false", 0, 2},
      {parse_gf_rotate, "yes", -1, 0},
  };
  for (const Case& c : cases) {
    // No word table contains -99, so finding it afterwards shows that nothing was written.
    int code = -99;
    EXPECT_EQ(c.parse(c.value, &code), c.rc) << c.value;
    EXPECT_EQ(code, c.rc == 0 ? c.code : -99) << c.value << " (a refusal leaves the output alone)";
  }
}

// gf_shape: three positive extents, separated by an x of either case.
TEST(ValuesTest, ShapesAreThreePositiveExtents) {
  struct Case {
    const char* value;
    int rc, x, y, z;
  } cases[] = {
      {"2x1x1", 0, 2, 1, 1},  {" 4X2x8 ", 0, 4, 2, 8}, {"2X1x3", 0, 2, 1, 3},    {"1x1X4", 0, 1, 1, 4},
      {"2x0x1", -1, 0, 0, 0}, {"2x1", -1, 0, 0, 0},    {"2x1x1x1", -1, 0, 0, 0}, {"-2x1x1", -1, 0, 0, 0},
      {"axbxc", -1, 0, 0, 0}, {"", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Adds the input to every failure message below, since the comparisons of x, y and z do not
    // print it.
    SCOPED_TRACE(c.value);
    // Accepted extents are at least 1, so -9 cannot come from a parse.
    int x = -9, y = -9, z = -9;
    EXPECT_EQ(parse_shape(c.value, &x, &y, &z), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(x, c.x);
      EXPECT_EQ(y, c.y);
      EXPECT_EQ(z, c.z);
    } else {
      EXPECT_EQ(x, -9) << "a refusal leaves the output alone";
    }
  }
}

TEST(ValuesTest, LimitsTakeUnitsClockFormsAndUnlimited) {
  // Rows with a single amount expect soft to equal hard. In the clock form, "1:30:00,10:00" is
  // 3600 + 1800 = 5400 and 600 seconds, and "1:75" fails because 75 is not below 60.
  struct Case {
    bool bytes;
    const char* value;
    int rc;
    int64_t hard, soft;
  } cases[] = {
      {true, "100", 0, 100, 100},
      {true, "2kb,1kb", 0, 2048, 1024},
      {true, "1 GB", 0, 1LL << 30, 1LL << 30},
      {true, "unlimited,4mb", 0, JCF_UNLIMITED, 4LL << 20},
      {true, "1kb,2kb", -1, 0, 0},  // soft above hard
      {true, "12 parsecs", -1, 0, 0},
      {true, "99999999999999999999", -1, 0, 0},
      {true, "9000000000000 tb", -1, 0, 0},  // overflows
      {false, "90", 0, 90, 90},
      {false, "1:30:00,10:00", 0, 5400, 600},
      {false, "00:01:00.5", 0, 60, 60},
      {false, "1:75", -1, 0, 0},
      {false, "1:2:3:4", -1, 0, 0},
      {false, "", -1, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t h = -7, s = -7;
    int rc = c.bytes ? parse_byte_limit(c.value, &h, &s) : parse_time_limit(c.value, &h, &s);
    EXPECT_EQ(rc, c.rc) << c.value;
    // The expected amounts mean something only on success; refused rows carry zeros as filler.
    if (rc == 0) {
      EXPECT_EQ(h, c.hard) << c.value;
      EXPECT_EQ(s, c.soft) << c.value;
    }
  }
}

TEST(ValuesTest, NodeNetworkResourcesGeometryBlockingMcm) {
  // parse_node yields a positive count or -1, so these zeros must be gone after a successful call.
  int mn = 0, mx = 0;
  EXPECT_EQ(parse_node("2,4", &mn, &mx), 0);
  EXPECT_EQ(mn, 2);
  EXPECT_EQ(mx, 4);
  // The same variables are reused, so the minimum has to change from 2 back to -1.
  EXPECT_EQ(parse_node(",4", &mn, &mx), 0);
  EXPECT_EQ(mn, -1);
  EXPECT_EQ(mx, 4);
  // In order: maximum below minimum, count below 1, not numbers, both parts missing, maximum
  // missing after the comma.
  for (const char* bad : {"4,2", "0", "a,b", ",", "2,"}) EXPECT_EQ(parse_node(bad, &mn, &mx), -1) << bad;

  JcfNetwork n;
  EXPECT_EQ(parse_network("MPI", "sn0,not_shared,US,high,instances=2,rcxtblocks=8", &n), 0);
  EXPECT_EQ(n.adapter, "sn0");
  EXPECT_EQ(n.sharing, 1);
  EXPECT_EQ(n.usage, 1);
  EXPECT_EQ(n.level, 2);
  EXPECT_EQ(n.instances, 2);
  EXPECT_EQ(n.rcxtblocks, 8);
  // n still holds level 2 from the call above; the -1 expected below proves that a parse resets
  // fields the text leaves out.
  EXPECT_EQ(parse_network("ZCOM", "en0,,IP", &n), 0);
  EXPECT_EQ(n.usage, 0);
  EXPECT_EQ(n.level, -1);
  // In order: no adapter, unknown sharing word, level given with IP, instances below 1, wrong
  // keyword in the fifth place, a character not allowed in an adapter name, and a seventh field.
  for (const char* bad :
       {"", "sn0,sharing", "sn0,shared,IP,high", "sn0,,,,instances=0", "sn0,,,,count=2", "a;b", "sn0,,,,,,extra"})
    EXPECT_EQ(parse_network("MPI", bad, &n), -1) << bad;

  std::vector<JcfResource> r;
  EXPECT_EQ(parse_resources("ConsumableCpus(2) ConsumableMemory(512 mb)", &r), 0);
  // Stops the test on a wrong size, because the next line indexes the second entry.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].amount, 512LL << 20);
  // "A(1) a(2)" fails because names are compared ignoring case, and "A(1)B(2)" for want of a
  // blank.
  for (const char* bad : {"Cpus", "Cpus(2", "Cpus(x)", "A(1) a(2)", "A(1)B(2)", ""})
    EXPECT_EQ(parse_resources(bad, &r), -1) << bad;

  std::vector<std::vector<int>> g;
  EXPECT_EQ(parse_task_geometry("{(0,1) (3, 2)}", &g), 0);
  ASSERT_EQ(g.size(), 2u);
  // Ids keep the order in which they were written; the parser does not sort them.
  EXPECT_EQ(g[1], (std::vector<int>{3, 2}));
  // In order: 1 given twice, 2 out of range for two ids, no braces, an empty group, stray text, no
  // group at all.
  for (const char* bad : {"{(0,1) (1,2)}", "{(0,2)}", "(0,1)", "{()}", "{(0,1) x}", "{}"})
    EXPECT_EQ(parse_task_geometry(bad, &g), -1) << bad;

  int f = 0;
  EXPECT_EQ(parse_blocking("unlimited", &f), 0);
  EXPECT_EQ(f, -1);
  EXPECT_EQ(parse_blocking("0", &f), -1);

  // Left unset on purpose of the order below: the first call succeeds and fills all three before
  // they are read.
  int mem, sni, alloc;
  EXPECT_EQ(parse_mcm_options("mcm_mem_pref MCM_ACCUMULATE", &mem, &sni, &alloc), 0);
  EXPECT_EQ(mem, 1);
  EXPECT_EQ(sni, -1);
  EXPECT_EQ(alloc, 7);
  // Both words belong to the memory group, so they contradict each other.
  EXPECT_EQ(parse_mcm_options("mcm_mem_req mcm_mem_none", &mem, &sni, &alloc), -1);
  EXPECT_EQ(parse_mcm_options("mcm_fast", &mem, &sni, &alloc), -1);
}

TEST(ValuesTest, StartdateInLocalTime) {
  // 15 June 2024, 08:00 local time: tm_mon counts from 0 and tm_year from 1900. A fixed now lets
  // "13:45" expect that day whenever the test runs.
  struct tm base {};
  base.tm_year = 2024 - 1900;
  base.tm_mon = 5;
  base.tm_mday = 15;
  base.tm_hour = 8;
  base.tm_isdst = -1;
  time_t now = mktime(&base);
  // 02/30 passes the plain range check and is caught only by comparing the day after mktime. The
  // year "202" fails on its width, and "07/04/2025" has no clock.
  struct Case {
    const char* value;
    int rc;
    int year, mon, day, hour, min, sec;
  } cases[] = {
      {"13:45", 0, 2024, 6, 15, 13, 45, 0},           {"07/04/2025 09:05:30", 0, 2025, 7, 4, 9, 5, 30},
      {"12/31/99 23:59", 0, 1999, 12, 31, 23, 59, 0}, {"01/02/03 00:00", 0, 2003, 1, 2, 0, 0, 0},
      {"02/30/2024 10:00", -1, 0, 0, 0, 0, 0, 0},     {"13/01/2024 10:00", -1, 0, 0, 0, 0, 0, 0},
      {"07/04/2025", -1, 0, 0, 0, 0, 0, 0},           {"25:00", -1, 0, 0, 0, 0, 0, 0},
      {"7/4/202 10:00", -1, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    time_t when = 0;
    ASSERT_EQ(parse_startdate(c.value, now, &when), c.rc) << c.value;
    if (c.rc != 0) continue;
    // Converting back with localtime_r compares the wall clock the user wrote; the seconds
    // themselves depend on the time zone.
    struct tm tm {};
    localtime_r(&when, &tm);
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.value;
    EXPECT_EQ(tm.tm_mon + 1, c.mon) << c.value;
    EXPECT_EQ(tm.tm_mday, c.day) << c.value;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.value;
    EXPECT_EQ(tm.tm_min, c.min) << c.value;
    EXPECT_EQ(tm.tm_sec, c.sec) << c.value;
  }
}

}  // namespace
