#include "qvapi/process/ChildRemove.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class ChildRemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/child_remove.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    top_ = t;
  }
  void TearDown() override { fs::remove_all(top_); }
  static void touch(const std::string& p) { std::ofstream(p) << "x"; }
  int openDir(const std::string& p) { return open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  // A tree of files, subdirectories several levels down, an empty directory, a fifo and a
  // link to a directory outside the tree.
  void populate(const std::string& d) {
    fs::create_directories(d + "/a/b/c");
    fs::create_directories(d + "/empty");
    for (int i = 0; i < 150; i++) touch(d + "/f" + std::to_string(i));  // more than one read
    touch(d + "/a/one");
    touch(d + "/a/b/c/deep");
    mkfifo((d + "/a/fifo").c_str(), 0600);
    symlink(outside().c_str(), (d + "/link").c_str());
  }
  std::string outside() { return top_ + "/outside"; }
  std::string top_;
};

TEST_F(ChildRemoveTest, EmptiesTheTreeAndRemovesLinksNotWhatTheyName) {
  fs::create_directories(outside());
  touch(outside() + "/kept");
  std::string d = top_ + "/job";
  populate(d);
  int fd = openDir(d);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(childRemoveContents(fd), 0);
  close(fd);
  EXPECT_TRUE(fs::is_empty(d));
  EXPECT_TRUE(fs::exists(outside() + "/kept")) << "the link was followed";
  fd = openDir(d);
  EXPECT_EQ(childRemoveContents(fd), 0) << "an empty directory is a success";
  close(fd);
}

TEST_F(ChildRemoveTest, ATreeDeeperThanAllowedFailsAndKeepsWhatItCouldNotReach) {
  std::string d = top_ + "/job", p = d;
  for (int i = 0; i < 5; i++) p += "/l";
  fs::create_directories(p);
  touch(p + "/bottom");
  int fd = openDir(d);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(childRemoveContents(fd, 2), 1);
  close(fd);
  EXPECT_TRUE(fs::exists(p + "/bottom"));
}

}  // namespace
