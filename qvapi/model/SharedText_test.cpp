#include "qvapi/model/SharedText.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A text no other test of this binary sets, so the table's count is this test's alone.
string uniqueText(const char* tag) {
  static std::atomic<int> n{0};
  string s;
  s.sprintf("shared-text-test %s %d", tag, n++);
  return s;
}

TEST(SharedText, AnEmptyTextHoldsNothingAndReadsAsTheEmptyString) {
  struct Case {
    const char* label;
    SharedText text;
  };
  Case cases[] = {{"default", SharedText()},
                  {"from empty", SharedText("")},
                  {"from null", SharedText(nullptr)},
                  {"from empty string", SharedText(string())}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(c.text.empty());
    EXPECT_EQ(c.text.length(), 0);
    EXPECT_STREQ(c.text.c_str(), "");
    EXPECT_TRUE(c.text == "");
    EXPECT_FALSE(c.text.sharesWith(c.text));
    EXPECT_EQ(sizeof(c.text), sizeof(void*));
  }
}

TEST(SharedText, EqualTextsShareOneCopyUntilTheLastHolderGoes) {
  const string t = uniqueText("share");
  const size_t before = SharedText::distinctTexts();
  {
    SharedText a(t);
    SharedText b;
    b = t;  // found in the table, not copied again
    SharedText c(a);
    SharedText d = t.c_str();
    EXPECT_TRUE(a.sharesWith(b));
    EXPECT_TRUE(a.sharesWith(c));
    EXPECT_TRUE(a.sharesWith(d));
    EXPECT_EQ(SharedText::distinctTexts(), before + 1);
    a.clear();
    b = "";
    c = SharedText();
    EXPECT_EQ(SharedText::distinctTexts(), before + 1) << "d still holds it";
    EXPECT_EQ(d, t);
  }
  EXPECT_EQ(SharedText::distinctTexts(), before);
  // The same characters again make a new copy.
  SharedText again(t);
  EXPECT_EQ(again, t);
  EXPECT_EQ(SharedText::distinctTexts(), before + 1);
}

TEST(SharedText, WritingOneTextNeverChangesAnotherThatSharedIt) {
  const string t = uniqueText("write");
  struct Case {
    const char* label;
    void (*write)(SharedText&);
    const char* suffix;  // what the written text holds after t; null: empty
  } cases[] = {
      {"append text", [](SharedText& s) { s += string("-x"); }, "-x"},
      {"append chars", [](SharedText& s) { s += "-yz"; }, "-yz"},
      {"append char", [](SharedText& s) { s += 'q'; }, "q"},
      {"assign", [](SharedText& s) { s = "other"; }, nullptr},
      {"clear", [](SharedText& s) { s.clear(); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SharedText a(t);
    SharedText b(a);
    c.write(b);
    EXPECT_EQ(a, t);
    EXPECT_FALSE(a.sharesWith(b));
    if (c.suffix != nullptr) {
      EXPECT_EQ(b.str(), t + c.suffix);
    }
  }
  SharedText moved(t);
  SharedText to(std::move(moved));
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
  EXPECT_EQ(to, t);
}

TEST(SharedText, ReadsAndComparesAsTheLibraryString) {
  SharedText s("No_Class");
  const string& view = s;
  EXPECT_EQ(view, string("No_Class"));
  EXPECT_EQ(s.length(), 8);
  EXPECT_EQ(s[2], '_');
  EXPECT_EQ(s.find('_'), 2);
  EXPECT_EQ(s.find("Class"), 3);
  EXPECT_EQ(s.rfind('s'), 7);
  EXPECT_TRUE(s.startsWith("No_"));
  EXPECT_EQ(s.substr(3), string("Class"));
  EXPECT_TRUE(s == "No_Class" && s == string("No_Class") && string("No_Class") == s);
  EXPECT_TRUE(s != "No" && s != string("No") && string("No") != s);
  EXPECT_TRUE(SharedText("a") < SharedText("b"));
  EXPECT_EQ(s + "/x", string("No_Class/x"));
  EXPECT_EQ("x/" + s, string("x/No_Class"));
  // A ternary with a string reads the text as a string.
  string chosen = s.empty() ? string("none") : s;
  EXPECT_EQ(chosen, string("No_Class"));
}

// Threads set, copy and drop the same few texts and texts of their own at once; every copy is
// gone at the end, and the thread checker sees the table's and the counts' accesses.
TEST(SharedText, ThreadsSharingTextsLeaveNoCopyBehind) {
  const size_t before = SharedText::distinctTexts();
  const string common[] = {uniqueText("common"), uniqueText("common"), uniqueText("common")};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&common, t] {
      std::vector<SharedText> held;
      for (int i = 0; i < 2000; i++) {
        SharedText a(common[i % 3]);
        SharedText b = a;
        if (i % 7 == 0) {
          string own;
          own.sprintf("shared-text-test own %d %d", t, i);
          b = own;
        }
        if (i % 5 == 0) held.push_back(b);
        if (held.size() > 20) held.erase(held.begin());
        EXPECT_TRUE(a == common[i % 3]);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(SharedText::distinctTexts(), before);
}

// A child forked while another thread sets texts finds the table usable: it sets and drops a
// text of its own and ends (a lock held across the fork would stop it for ever).
TEST(SharedText, AChildForkedWhileTextsAreSetCanSetItsOwn) {
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    for (int i = 0; !stop.load(); i++) {
      string own;
      own.sprintf("shared-text-test busy %d", i % 64);
      SharedText t(own);
    }
  });
  int ended = 0;
  for (int i = 0; i < 20; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      SharedText t(uniqueText("child"));
      t += "x";
      _exit(t.length() > 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ended++;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(ended, 20);
}

}  // namespace
