// gtest goes before the X headers, whose macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include "qorva_monitor/ui/XqStartup.h"

#include <X11/Xresource.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qorva_monitor/ui/testing/XvfbDisplay.h"

namespace {

// Collects what the printer emits.
std::string printed;
// Appends instead of replacing, so a message that arrives in several pieces still compares as one
// string. A test that checks a second message has to clear printed itself in between.
void collect(char* piece) { printed += piece; }

// The output routine is one setting for the whole process, so each test using this fixture starts
// with an empty buffer and its own hook. TearDown takes the hook out again; otherwise messages of
// later tests would also land in printed.
class PrinterCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    printed.clear();
    xq_set_output_routine(collect);
  }
  void TearDown() override { xq_set_output_routine(nullptr); }
};

std::string resource(XrmDatabase db, const char* name, const char* cls) {
  char* type = nullptr;
  XrmValue value{};
  if (!XrmGetResource(db, name, cls, &type, &value)) return "<none>";
  // The stored size counts the terminating null: "c2" has size 3 and gives two characters. The
  // size is unsigned, so without the test for 0 the subtraction would wrap to a huge length.
  return std::string(value.addr, value.size > 0 ? value.size - 1 : 0);
}

TEST(XqOptions, UniquePrefixesSelectTheirResource) {
  // The resource manager has to be initialised before any other Xrm call, and no toolkit does it
  // in this test.
  XrmInitialize();
  struct Case {
    std::vector<const char*> args;
    const char* name;
    const char* want;
  } cases[] = {
      {{"-X", "c2"}, "xqorva.XCluster", "c2"},
      {{"-XCluster", "Other"}, "xqorva.XCluster", "Other"},
      {{"-job_f", "all_idle"}, "xqorva.job_filter", "all_idle"},
      {{"-deb"}, "xqorva.debug", "True"},
      {{"-messageWindowMax", "99"}, "xqorva.messageWindowMax", "99"},
      {{"-machine_sort_2nd", "ldavg"}, "xqorva.machine_sort_2nd", "ldavg"},
      {{"-logging"}, "xqorva.logging", "True"},
  };
  int count = 0;
  const XrmOptionDescRec* options = xq_options(&count);
  EXPECT_EQ(count, 24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // XrmParseCommand removes the arguments it recognises from argv and lowers argc, so every case
    // builds a fresh vector. The closing null is left out of argc.
    std::vector<char*> argv = {const_cast<char*>("xqorva")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size()) - 1;
    XrmDatabase db = nullptr;
    XrmParseCommand(&db, const_cast<XrmOptionDescRec*>(options), count, "xqorva", &argc, argv.data());
    EXPECT_EQ(argc, 1);  // every argument was taken
    // The class is mere padding to two components; the entry is found by its name.
    EXPECT_EQ(resource(db, c.name, "Xqorva.Any"), c.want);
    XrmDestroyDatabase(db);
  }
  // An ambiguous prefix is not taken (-job_s is -job_sort, -job_sort_2nd or -job_select_*).
  std::vector<char*> argv = {const_cast<char*>("xqorva"), const_cast<char*>("-job_s"), const_cast<char*>("x"), nullptr};
  int argc = 3;
  XrmDatabase db = nullptr;
  XrmParseCommand(&db, const_cast<XrmOptionDescRec*>(options), count, "xqorva", &argc, argv.data());
  // Both the ambiguous option and its value stay behind. For "-job_s x" the count remains 3, where
  // an accepted option would have left 1.
  EXPECT_EQ(argc, 3);
  XrmDestroyDatabase(db);
}

// Matching is exact and case-sensitive: "Name" is refused although the default is called name.
// Several words may share a code, as "state" and "startd" do with 8.
TEST_F(PrinterCapture, ConvertersMapWordsAndReportUnknownOnes) {
  MyName = "xqorva";
  struct Case {
    void (*convert)(XrmValue*, Cardinal*, XrmValue*, XrmValue*);
    const char* word;
    int code;
    const char* message;  // "" when none
  } cases[] = {
      {main_cvt_str_to_sort, "state", 8, ""},
      {main_cvt_str_to_sort, "startd", 8, ""},
      {main_cvt_str_to_sort, "dispatch", 18, ""},
      {main_cvt_str_to_sort, "nosort", 16, ""},
      {main_cvt_str_to_sort, "Name", 0,
       "xqorva: The sort specification Name is not valid so the default, name, is used.\n"},
      {main_cvt_str_to_sort, "sideways", 0,
       "xqorva: The sort specification sideways is not valid so the default, name, is used.\n"},
      {main_cvt_str_to_filter, "all_by_group", 12, ""},
      {main_cvt_str_to_filter, "running_by_user", 0, ""},
      {main_cvt_str_to_filter, "everything", 9,
       "xqorva: The job filter everything is not valid so the default, all jobs, is used.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    printed.clear();
    // A string value handed to a converter counts its terminating null, hence the + 1.
    XrmValue from{static_cast<unsigned>(std::strlen(c.word) + 1), const_cast<XPointer>(c.word)};
    XrmValue to{};
    Cardinal none = 0;
    c.convert(nullptr, &none, &from, &to);
    // The test passes no buffer in to, so the converter has to supply the address as well as the
    // size. An assertion, not an expectation, stops the test before an unset address is read.
    ASSERT_EQ(to.size, sizeof(int));
    EXPECT_EQ(*reinterpret_cast<int*>(to.addr), c.code);
    EXPECT_EQ(printed, c.message);
  }
}

// A trailing blank is tolerated ("30 " gives 30) but trailing letters are not ("12x" gives the
// default). A null text means the resource is not set and gives the default without a message.
TEST_F(PrinterCapture, IntResourcesThatDoNotConvertAreReported) {
  MyName = "xqorva";
  EXPECT_EQ(xq_int_resource("messageWindowMax", "2048", 16384), 2048);
  EXPECT_EQ(xq_int_resource("job_refresh", "30 ", 0), 30);
  EXPECT_EQ(xq_int_resource("messageWindowMax", nullptr, 16384), 16384);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(xq_int_resource("messageWindowMax", "lots", 16384), 16384);
  EXPECT_EQ(printed, "xqorva: The value lots of messageWindowMax is not valid so the default, 16384, is used.\n");
  printed.clear();
  EXPECT_EQ(xq_int_resource("jobid_len", "12x", 24), 24);
  EXPECT_NE(printed.find("The value 12x of jobid_len"), std::string::npos);
}

// Any argument starting with "-v" counts, wherever it stands, so "-verbose" asks for the version
// too. The "-v" must be at the start: "x-v" does not count.
TEST(XqStartupRules, VersionComesFirstWhateverFollows) {
  struct Case {
    std::vector<const char*> args;
    bool version;
  } cases[] = {
      {{"xqorva", "-v"}, true},
      {{"xqorva", "-bogus", "-version"}, true},
      {{"xqorva", "-job_sort", "x", "-verbose"}, true},
      {{"xqorva", "-debug"}, false},
      {{"xqorva"}, false},
      {{"xqorva", "x-v"}, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(xq_wants_version(static_cast<int>(argv.size()), argv.data()), c.version) << c.args.back();
  }
  char* argv[] = {const_cast<char*>("xqorva"), const_cast<char*>("-X"), const_cast<char*>("c2"), nullptr};
  EXPECT_EQ(xq_launch_args(3, argv), "-X c2 ");
}

// The whole name must match, so "remote" does not select "Remote2". The answer is an index into
// the list, and an empty list gives -1.
TEST(XqStartupRules, ClusterMatchIgnoresCaseAndTitleShowsTheSelection) {
  std::vector<string> clusters = {"local", "Remote2", "c3"};
  EXPECT_EQ(xq_match_cluster("remote2", clusters), 1);
  EXPECT_EQ(xq_match_cluster("C3", clusters), 2);
  EXPECT_EQ(xq_match_cluster("remote", clusters), -1);
  EXPECT_EQ(xq_match_cluster("x", {}), -1);
  EXPECT_EQ(xq_main_title("", "", "Qorvane"), "Qorvane");
  EXPECT_EQ(xq_main_title("local", "", "Qorvane"), "local: Qorvane");
  EXPECT_EQ(xq_main_title("local", "remote2", "Qorvane"), "local->remote2: Qorvane");
}

// A file that cannot be opened gives an empty string, so callers must check for that before
// comparing.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a command line and answers its standard output and exit status. The runner's SIGCHLD
// handler (installed by other tests of this program) would reap the child before pclose, so the
// default action is in force meanwhile.
std::string run(const std::string& line, int* status) {
  struct sigaction deflt {
  }, saved{};
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &deflt, &saved);
  FILE* p = popen(line.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Must come before the old handler is put back, because this is where the child is waited for. A
  // child ended by a signal is reported as -1, which matches neither status expected below.
  int st = pclose(p);
  sigaction(SIGCHLD, &saved, nullptr);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(XqPrograms, UsageGoldenAndVersionBeforeTheToolkit) {
  std::string golden = read_file(std::string(QV_SOURCE_DIR) + "/qorva_monitor/ui/testdata/usage.txt");
  ASSERT_FALSE(golden.empty());
  for (const char* program : {QV_PROGRAM_xqorva, QV_PROGRAM_xqorva_so}) {
    SCOPED_TRACE(program);
    int status = 0;
    // With DISPLAY removed no display can be opened, so the usage text has to appear without one.
    // Standard error is dropped to keep stray warnings out of the comparison.
    EXPECT_EQ(run(std::string("env -u DISPLAY ") + program + " -bogus 2>/dev/null", &status), golden);
    EXPECT_EQ(status, 1);
    // The same bad option is given again, yet "-v" after it wins: status 0 in place of 1.
    std::string version = run(std::string("env -u DISPLAY ") + program + " -bogus -v 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    std::string name = std::strrchr(program, '/') + 1;
    EXPECT_EQ(version.compare(0, name.size(), name), 0) << version;
    // Guards the next line: with fewer than six characters the subtraction would wrap and substr
    // would throw.
    ASSERT_GE(version.size(), 6u);
    EXPECT_EQ(version.substr(version.size() - 6), "  131\n");
  }
}

// Either a skip or a failed assertion in SetUp keeps the test body from running, so the tests can
// use toplevel without checking it.
class XqDisplayStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xqtest::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
    std::string why;
    ASSERT_TRUE(xqtest::open_toolkit(&why)) << why;
  }
};

TEST_F(XqDisplayStartup, FallbacksGoBelowWhatTheDatabaseHolds) {
  Display* d = XtDisplay(toplevel);
  XrmDatabase db = XtDatabase(d);
  XrmPutLineResource(&db, "*job_status*title*labelString: Custom Jobs");
  xq_merge_fallbacks(d);
  // Read again so that the lookups use the database the display holds after the merge, not the
  // earlier handle.
  db = XtDatabase(d);
  // The line put in before the merge wins, while machine_status, which had no entry of its own,
  // gets the fallback text.
  EXPECT_EQ(resource(db, "xqorva.toppane.job_status.title.labelString", "Xqorva.A.B.C.D"), "Custom Jobs");
  EXPECT_EQ(resource(db, "xqorva.toppane.machine_status.title.labelString", "Xqorva.A.B.C.D"), "Machines");
  EXPECT_EQ(resource(db, "xqorva.geometry", "Xqorva.Geometry"), "740x800");
  EXPECT_EQ(resource(db, "xqorva.title", "Xqorva.Title"), "Qorvane");
  EXPECT_EQ(resource(db, "details.title", "Xqorva.Title"), "Information");
  int lines = 0;
  for (const char* const* l = xq_fallback_resources(); *l; ++l) {
    // A resource line without a colon has no value and would set nothing.
    EXPECT_NE(std::strchr(*l, ':'), nullptr) << *l;
    ++lines;
  }
  EXPECT_GT(lines, 50);
}

TEST_F(XqDisplayStartup, MainWindowHoldsThePanesInOrder) {
  // A start-up warning printed before the panes exist goes to standard error and into the area.
  message_area = MessageArea{};
  xq_set_output_routine(xtovlan_dprintf);
  testing::internal::CaptureStderr();
  xq_int_resource("messageWindowMax", "lots", 16384);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("The value lots of messageWindowMax"), std::string::npos) << err;
  Widget shell = XtVaCreatePopupShell("main_test", topLevelShellWidgetClass, toplevel, nullptr);
  EXPECT_EQ(tkBuildMainWindow("main", shell), shell);
  Widget pane = XtNameToWidget(shell, "toppane");
  ASSERT_NE(pane, nullptr);
  WidgetList kids = nullptr;
  Cardinal n = 0;
  // The child list belongs to the pane and must not be freed.
  XtVaGetValues(pane, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
  std::vector<std::string> names;
  for (Cardinal i = 0; i < n; ++i) {
    if (XtIsManaged(kids[i])) names.push_back(XtName(kids[i]));
  }
  // The paned window also manages its sashes and separators; the panes are its forms.
  std::vector<std::string> panes;
  for (const std::string& s : names) {
    if (s == "job_status" || s == "machine_status" || s == "message_area") panes.push_back(s);
  }
  EXPECT_EQ(panes, (std::vector<std::string>{"job_status", "machine_status", "message_area"}));
  EXPECT_EQ(job_status, XtNameToWidget(shell, "toppane.job_status.listSW.list"));
  EXPECT_NE(machine_status, nullptr);
  EXPECT_EQ(message_area.text, XtNameToWidget(shell, "toppane.message_area.textSW.text"));
  // The "*" spans whatever widgets lie between the scrolled window and the headings text.
  Widget headings = XtNameToWidget(shell, "toppane.job_status.scrheadings*headings");
  ASSERT_NE(headings, nullptr);
  char* value = XmTextGetString(headings);
  EXPECT_EQ(std::string(value).rfind("Id | Name", 0), 0u) << value;
  XtFree(value);
  char* area = XmTextGetString(message_area.text);
  // The area holds exactly what went to standard error, so the early warning was kept and shown
  // once the pane existed.
  EXPECT_STREQ(area, err.c_str());
  XtFree(area);
  xq_set_output_routine(nullptr);
  // Cleared before the shell goes, since its text widget is destroyed with it and later output
  // must not reach a dead widget.
  message_area = MessageArea{};
  XtDestroyWidget(shell);
}

// With a null or empty path the result has no trailing colon, since an empty entry in a search
// path stands for the current directory.
TEST(XqStartupRules, TheConfiguredBinGoesFirstOnThePath) {
  struct Case {
    const char* bin;
    const char* path;
    const char* want;
  } cases[] = {
      {"/opt/qv/bin", "/usr/bin:/bin", "/opt/qv/bin:/usr/bin:/bin"},
      {"/opt/qv/bin", nullptr, "/opt/qv/bin"},
      {"/opt/qv/bin", "", "/opt/qv/bin"},
      {"", "/usr/bin", "/usr/bin"},
      {nullptr, "/usr/bin", "/usr/bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(xq_path_with_bin(c.bin, c.path), c.want) << (c.bin ? c.bin : "(null)");
}

}  // namespace
