/*
 * Checks that the separate parts of a step's requirements and preferences join into one expression
 * text, and that such a text read back is split into parts again or kept whole. Two tables of rows
 * drive the joining and the reading; the other tests take special cases, chiefly the clash between
 * an Adapter term and a chosen network. Results are read from the current step, from the printed
 * messages and from a recording form that collects fields, toggles and dialogs. Expected texts are
 * compared byte for byte, so a changed blank in the builder shows up here.
 */
#include "qorva_monitor/builder/core/BuilderExpr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderFormRecorder.h"
#include "qorva_monitor/builder/core/BuilderTestCase.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qvapi/base/hostname.h"

namespace {

class BuilderExprTest : public BuilderTestCase {
 protected:
  void SetUp() override {
    BuilderTestCase::SetUp();
    config_info.sched_type = "BACKFILL";
    // The list and its count are separate values and must agree. The test that turns an Adapter
    // requirement into a network expects en0 as its result.
    builder_info.adapters = {"en0", "css0"};
    builder_info.adapter_count = 2;
  }
};

// Turns the builder's own string type into std::string, so that comparisons and failure output
// work on the standard type.
std::string s(const string& v) { return v.c_str(); }

// Parts set on a step, then joined: the requirements (or preferences) text exactly.
struct BuildRow {
  const char* name;
  std::function<void(BuilderJob&)> parts;
  // 1 builds the requirements text and 0 the preferences text. The same part can come out
  // differently: version 3 is written with >= for 1 and with == for 0.
  int sense;
  const char* expected;
};

TEST_F(BuilderExprTest, PartsJoinIntoTheExpressionTexts) {
  // Terms are joined by a blank, && and a blank. Some terms bring a leading blank of their own,
  // which gives two blanks after the && and one at the very start when such a term comes first.
  // Disk 1 as the first requirement begins with a blank, while Disk 100 as the first preference
  // does not.
  const BuildRow rows[] = {
      {"two Arch names and a memory, the double blank before the memory term",
       [](BuilderJob& j) {
         cmdSetReqArchitecture(j, "R6000 PPC");
         cmdSetReqMemory(j, "512");
       },
       1, "(Arch == \"R6000\") && (Arch == \"PPC\") &&  (Memory >= 512)"},
      {"one Arch and one OpSys",
       [](BuilderJob& j) {
         cmdSetReqArchitecture(j, "x86_64");
         cmdSetReqOpSys(j, "Linux");
       },
       1, "(Arch == \"x86_64\") && (OpSys == \"Linux\")"},
      {"a machine set", [](BuilderJob& j) { cmdSetReqMachine(j, "m1 m2"); }, 1, "(Machine == {\"m1\" \"m2\"} )"},
      {"one machine is a plain term", [](BuilderJob& j) { cmdSetReqMachine(j, "m1"); }, 1, "(Machine == \"m1\")"},
      {"a trailing blank takes the several-word form", [](BuilderJob& j) { cmdSetReqMachine(j, "m1 "); }, 1,
       "(Machine == {\"m1\"} )"},
      {"pool numbers unquoted", [](BuilderJob& j) { cmdSetReqPool(j, "1 2"); }, 1, "(Pool == 1) && (Pool == 2)"},
      {"version >= in the requirements", [](BuilderJob& j) { cmdSetReqQV_Version(j, "3"); }, 1,
       " (QV_Version >= \"3\")"},
      {"version == in the preferences", [](BuilderJob& j) { cmdSetPrfQV_Version(j, "3"); }, 0,
       " (QV_Version == \"3\")"},
      {"preference minimums have no leading blank",
       [](BuilderJob& j) {
         cmdSetPrfDisk(j, "100");
         cmdSetPrfConnectivity(j, "2");
       },
       0, "(Disk >= 100) &&  (Connectivity >= 2)"},
      {"all four sizes",
       [](BuilderJob& j) {
         cmdSetReqDisk(j, "1");
         cmdSetReqLargeMemory(j, "2");
         cmdSetReqTotalMemory(j, "3");
         cmdSetReqFeature(j, "fast");
       },
       1, " (Disk >= 1) &&  (LargePageMemory >= 2) &&  (TotalMemory >= 3) && (Feature == \"fast\")"},
      {"free requirement in parentheses", [](BuilderJob& j) { cmdSetRequirement(j, "Speed > 2"); }, 1, " (Speed > 2)"},
      {"free preference without the blank", [](BuilderJob& j) { cmdSetPreference(j, "Speed > 2"); }, 0, "(Speed > 2)"},
      {"no part, no text", [](BuilderJob&) {}, 1, ""},
      {"an adapter part is not joined", [](BuilderJob& j) { cmdSetReqAdapter(j, "ethernet"); }, 1, ""},
      {"a list of blanks gives no term and no dangling &&",
       [](BuilderJob& j) {
         cmdSetReqArchitecture(j, " ");
         cmdSetReqMemory(j, "5");
       },
       1, " (Memory >= 5)"},
  };
  for (const BuildRow& r : rows) {
    SCOPED_TRACE(r.name);
    // A new step for each row, or parts set by an earlier row would be joined into this one's
    // text.
    fresh_procs(job_);
    r.parts(job_);
    EXPECT_EQ(s(build_requirements_text(cur(), r.sense)), r.expected);
  }
}

TEST_F(BuilderExprTest, SetProcPreparesTheStep) {
  cmdSetReqArchitecture(job_, "x86_64");
  // A stale number, so that the 10 expected below must have come from set_proc.
  cur().version = 3;
  ASSERT_EQ(set_proc(job_), 1);
  EXPECT_EQ(cur().version, 10);
  EXPECT_GT(cur().submit_time, 0);
  EXPECT_EQ(s(cur().requirements), "(Arch == \"x86_64\")");
  EXPECT_TRUE(cur().preferences.empty());
  EXPECT_EQ(s(cur().submit_host), s(OfficialHostname()));
  // The parts gone, the texts go too.
  cmdSetReqArchitecture(job_, "");
  // set_proc joins the parts anew instead of adding to the former text, which is why the old Arch
  // term disappears.
  set_proc(job_);
  EXPECT_TRUE(cur().requirements.empty());
}

TEST_F(BuilderExprTest, StripSetAndStringToSet) {
  // Braces and quotes go, and each name is followed by one blank, the last name included. The same
  // trailing blank shows in parts read back from an expression, such as "R6000 ".
  EXPECT_EQ(s(build_strip_set("{ \"a\" \"b\" }")), "a b ");
  EXPECT_EQ(s(build_strip_set("{\"a\"}")), "a ");
  EXPECT_EQ(s(cmdStringToSet("", "Arch")), "");
  EXPECT_EQ(s(cmdStringToSet("a b", "Feature")), "(Feature == \"a\") && (Feature == \"b\")");
  // Several words normally give one term per word, but Machine takes a single set in braces. The
  // attribute name is matched without regard to case and written as given, hence the lower-case
  // name in the result.
  EXPECT_EQ(s(cmdStringToSet("a b", "machine")), "(machine == {\"a\" \"b\"} )");
  EXPECT_EQ(s(cmdStringToReqPref("", "Pool")), "");
  EXPECT_EQ(s(cmdStringToReqPref("7", "Pool")), "(Pool == 7)");
}

// A requirements (sense 1) or preferences statement read back: the parts and the free part it
// leaves on the step, the message it prints (or none).
struct ReadRow {
  const char* name;
  int sense;
  const char* value;
  std::function<std::string(const BuilderProc&)> parts;
  std::string expected;
  // A nullptr demands that nothing at all was printed, not just that one message is absent.
  const char* message;
};

// Seven values with six bars, in the order Arch, OpSys, Memory, Machine, Pool, version and free
// part. "R6000 ||512||||" therefore means Arch "R6000 ", Memory 512 and the rest empty.
std::string req_parts(const BuilderProc& p) {
  return s(p.req_arch) + "|" + s(p.req_opsys) + "|" + s(p.req_memory) + "|" + s(p.req_machine) + "|" + s(p.req_pool) +
         "|" + s(p.req_version) + "|" + s(p.req_other);
}
// Four values with three bars: "|5|3|" is Disk 5 and version 3, with no Arch and no free part.
std::string prf_parts(const BuilderProc& p) {
  return s(p.prf_arch) + "|" + s(p.prf_disk) + "|" + s(p.prf_version) + "|" + s(p.prf_other);
}

TEST_F(BuilderExprTest, ExpressionsAreTakenApartOrKeptWhole) {
  // A text in the builder's own shape is split into parts. A valid text of another shape, such as
  // one with || or with Arch twice, goes unchanged into the free part. A text that cannot be
  // parsed or names an unknown attribute sets nothing and prints a message. Adapter is stricter:
  // two terms in the requirements, or one in the preferences, lose the line.
  const ReadRow rows[] = {
      {"own shape: Arch R6000 with its trailing blank, Memory 512", 1, "(Arch == \"R6000\") &&  (Memory >= 512)",
       req_parts, "R6000 ||512||||", nullptr},
      {"own shape: a machine set and a pool", 1, "(Machine == {\"m1\" \"m2\"} ) && (Pool == 1)", req_parts,
       "|||m1 m2 |1||", nullptr},
      {"own shape, unquoted Arch name", 1, "(Arch == R6000)", req_parts, "R6000 ||||||", nullptr},
      {"Arch twice: the whole text is the free requirement", 1,
       "(Arch == \"R6000\") && (Arch == \"PPC\") &&  (Memory >= 512)", req_parts,
       "||||||(Arch == \"R6000\") && (Arch == \"PPC\") &&  (Memory >= 512)", nullptr},
      {"the version term uses >=: kept whole", 1, "(Arch == \"a\") &&  (QV_Version >= \"3\")", req_parts,
       "||||||(Arch == \"a\") &&  (QV_Version >= \"3\")", nullptr},
      {"an || is a shape of its own", 1, "(Memory >= 5) || (Disk >= 6)", req_parts,
       "||||||(Memory >= 5) || (Disk >= 6)", nullptr},
      {"an attribute outside the twelve: 2539-135, nothing set", 1, "(Speed >= 5)", req_parts, "||||||",
       "2539-135  \"Requirements\" line in f.cmd is not valid. It is ignored.\n"},
      {"a text the parser refuses: 2539-135", 1, "(Arch == ", req_parts, "||||||",
       "2539-135  \"Requirements\" line in f.cmd is not valid. It is ignored.\n"},
      {"Adapter twice: 2539-136", 1, "(Adapter == \"a\") && (Adapter == \"b\")", req_parts, "||||||",
       "2539-136  Adapter can only occur once in a valid Requirements line.  The \"Requirements\" line is "
       "ignored.\n"},
      {"the preferences' version term (==) is taken apart", 0, "(Disk >= 5) &&  (QV_Version == \"3\")", prf_parts,
       "|5|3|", nullptr},
      {"a preference over Adapter: 2539-137", 0, "(Adapter == \"ethernet\")", prf_parts, "|||",
       "2539-137  The \"Preference\" line in f.cmd is ignored because Adapter Preferences are not valid.\n"},
      {"a preference of another shape is kept whole", 0, "(Disk >= 5) && (Disk >= 6)", prf_parts,
       "|||(Disk >= 5) && (Disk >= 6)", nullptr},
      {"a preference over an unknown attribute: 2539-138", 0, "(Speed >= 1)", prf_parts, "|||",
       "2539-138  \"Preferences\" line in f.cmd is not valid. It is ignored.\n"},
      {"an unquoted version number while live: 2539-160", 0, "(QV_Version == 3.5)", prf_parts, "|||",
       "2539-160 The value for QV_Version is not valid because it must be quoted in the input file.  It is "
       "ignored.\n"},
  };
  for (const ReadRow& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_procs(job_);
    // Rows without a message compare everything printed with the empty string, so output from the
    // row before must go first.
    messages_.clear();
    if (r.sense)
      build_restore_requirements(job_, r.value, "f.cmd", 1);
    else
      build_restore_preferences(job_, r.value, "f.cmd", 1);
    EXPECT_EQ(r.parts(cur()), r.expected);
    if (r.message) {
      EXPECT_TRUE(messages_.has(r.message)) << messages_.all();
    } else {
      EXPECT_EQ(messages_.all(), "");
    }
  }
}

TEST_F(BuilderExprTest, OwnShapeComesBackAsTheSameTermsAndShowsInTheForm) {
  // The two blanks before the Memory term belong to the shape that build_requirements_text writes;
  // with a single blank the round trip would not give back an identical text.
  const char* text = "(Arch == \"R6000\") &&  (Memory >= 512)";
  build_restore_requirements(job_, text, "f.cmd", 1);
  // Arch is stored as "R6000 " and still yields one plain term. For Machine the same trailing
  // blank would select the set form in braces.
  EXPECT_EQ(s(build_requirements_text(cur(), 1)), text);
  EXPECT_EQ(form_.fields["BuildReqArchitecture"], "R6000 ");
  EXPECT_EQ(form_.fields["BuildReqMemory"], "512");
  // Not live: the record only.
  fresh_procs(job_);
  // The live call above filled these fields, so they are emptied before checking that a call with
  // 0 as its last argument leaves the form alone.
  form_.fields.clear();
  build_restore_requirements(job_, "(OpSys == \"Linux\")", "f.cmd", 0);
  EXPECT_EQ(s(cur().req_opsys), "Linux ");
  EXPECT_TRUE(form_.fields.empty());
}

TEST_F(BuilderExprTest, WholeRequirementShowsInTheFreeField) {
  build_restore_requirements(job_, "(Memory >= 5) || (Disk >= 6)", "f.cmd", 1);
  EXPECT_EQ(form_.fields["BuildReqRequirement"], "(Memory >= 5) || (Disk >= 6)");
}

TEST_F(BuilderExprTest, AdapterRequirementWithANetworkBoxOnIsIgnored) {
  form_.toggles["MPI"] = true;
  // The Adapter term clashes with the MPI box that is already on, and the whole line is dropped,
  // its Memory term included.
  build_restore_requirements(job_, "(Adapter == \"ethernet\") || (Memory >= 5)", "f.cmd", 1);
  EXPECT_TRUE(
      messages_.has("XEMSG153  The \"Requirements\" line is ignored because there is already a network "
                    "keyword in the job cmd file.\n"));
  EXPECT_TRUE(cur().req_other.empty());
}

TEST_F(BuilderExprTest, AdapterRequirementBecomesTheMpiNetwork) {
  // A lone Adapter term is turned into a network choice: ethernet becomes the adapter en0 on the
  // MPI network, the MPI box goes on, and conv_adapter marks the conversion.
  build_restore_requirements(job_, "(Adapter == \"ethernet\")", "f.cmd", 1);
  EXPECT_EQ(s(cur().mpi_net), "MPI");
  EXPECT_EQ(s(cur().mpi_adapter), "en0");
  EXPECT_EQ(job_.conv_adapter, 1);
  EXPECT_TRUE(form_.getToggle("MPI"));
}

TEST_F(BuilderExprTest, FreeRequirementSetterCountsAdapters) {
  // The second term differs in case and spacing and still counts, so the setter finds two, prints
  // the message and stores nothing.
  cmdSetRequirement(job_, "(Adapter == \"a\") && (adapter==\"b\")");
  EXPECT_EQ(job_.found_adapter, 2);
  EXPECT_TRUE(cur().req_other.empty());
  EXPECT_TRUE(
      messages_.has("2539-136  Adapter can only occur once in a valid Requirements line.  The "
                    "Requirements line is ignored.\n"));

  // One adapter while a network is chosen on a parallel step: the dialog, none kept.
  cmdSetJobType(job_, 1);
  form_.toggles["MPI"] = true;
  cmdSetRequirement(job_, "(Adapter == \"a\")");
  EXPECT_TRUE(cur().req_other.empty());
  auto errors = form_.of("error");
  // Exactly one dialog: the double Adapter above went to the printed messages instead.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].window, "Requirements");
  EXPECT_EQ(errors[0].text, "2539-154  Cannot set both Adapter Requirement and Network.");
  EXPECT_EQ(errors[0].help, 198);

  // Without a network the text is kept.
  form_.toggles["MPI"] = false;
  cmdSetRequirement(job_, "(Adapter == \"a\")");
  EXPECT_EQ(s(cur().req_other), "(Adapter == \"a\")");
  // 1 and not a running total, because the count starts again with each call of the setter.
  EXPECT_EQ(job_.found_adapter, 1);
}

TEST_F(BuilderExprTest, AdapterPreferenceIsRefused) {
  // The name is recognised in capitals too. A refusal raises the Preferences window, shows one
  // error and leaves the free preference empty.
  cmdSetPreference(job_, "(ADAPTER == \"x\")");
  EXPECT_TRUE(cur().prf_other.empty());
  ASSERT_EQ(form_.of("raise").size(), 1u);
  EXPECT_EQ(form_.of("raise")[0].window, "Preferences");
  auto errors = form_.of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].window, "builder");
  EXPECT_EQ(errors[0].text, "2539-130 Adapter preference is not supported.  It is ignored.");
  EXPECT_EQ(errors[0].help, 194);
  cmdSetPreference(job_, "(Memory >= 2)");
  EXPECT_EQ(s(cur().prf_other), "(Memory >= 2)");
}

TEST_F(BuilderExprTest, AdapterPartIsRefusedWhileANetworkIsChosen) {
  cmdSetReqAdapter(job_, "ethernet");
  EXPECT_EQ(s(cur().req_adapter), "ethernet");
  cmdSetNet(job_, "MPI");
  cmdSetReqAdapter(job_, "fddi");
  // The refused call leaves the earlier value in place instead of clearing it.
  EXPECT_EQ(s(cur().req_adapter), "ethernet");
  auto errors = form_.of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].window, "Network");
  EXPECT_EQ(errors[0].text, "Adapter Requirement cannot be used because Network is already set.");
  EXPECT_EQ(errors[0].help, 128);
  EXPECT_FALSE(form_.sensitivity["BuildReqAdapter"]);
  // An empty one is taken.
  cmdSetReqAdapter(job_, "");
  // MPI is still chosen at this point. Emptying the part removes the clash, so it has to be
  // accepted.
  EXPECT_TRUE(cur().req_adapter.empty());
}

TEST_F(BuilderExprTest, PartSettersKeepEmptyTexts) {
  cmdSetReqMemory(job_, "5");
  // An empty text overwrites the 5 instead of being skipped; that is how clearing a field clears
  // its part.
  cmdSetReqMemory(job_, "");
  EXPECT_TRUE(cur().req_memory.empty());
  cmdSetPrfArchitecture(job_, "a ");
  // The trailing blank is stored as given, without trimming.
  EXPECT_EQ(s(cur().prf_arch), "a ");
}

}  // namespace
