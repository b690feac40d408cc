/*
 * Checks the integer encoding against literal bytes, the check sum against the known CRC-32 value,
 * and the directory sync against real paths and the errno they leave.
 */
#include "qvapi/files/RecordBytes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace RecordBytes;

TEST(RecordBytes, IntegersAreBigEndianBothWays) {
  struct Case {
    uint64_t value;
    const char* bytes;  // 8 bytes, most significant first
  } cases[] = {
      {0, "\x00\x00\x00\x00\x00\x00\x00\x00"},
      {1, "\x00\x00\x00\x00\x00\x00\x00\x01"},
      {0x0102030405060708ull, "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {0xfffffffffffffffeull, "\xff\xff\xff\xff\xff\xff\xff\xfe"},
      {0x80000000ull, "\x00\x00\x00\x00\x80\x00\x00\x00"},
  };
  for (const Case& c : cases) {
    std::string out;
    putU64(out, c.value);
    ASSERT_EQ(out.size(), 8u);
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    EXPECT_EQ(out, std::string(c.bytes, 8)) << c.value;
    EXPECT_EQ(getU64(out.data()), c.value);
    std::string low;
    // The cast keeps the low half: 0x0102030405060708 becomes 0x05060708, the last four expected
    // bytes.
    putU32(low, uint32_t(c.value));
    EXPECT_EQ(low, std::string(c.bytes + 4, 4)) << c.value;
    EXPECT_EQ(getU32(low.data()), uint32_t(c.value));
  }
}

TEST(RecordBytes, CrcIsZlibsCrc32) {
  EXPECT_EQ(crc("", 0), 0u);
  EXPECT_EQ(crc(std::string("123456789")), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_NE(crc(std::string("123456788")), 0xCBF43926u);
}

TEST(RecordBytes, DirectorySyncNeedsADirectory) {
  // The file need not exist, since just its directory, /tmp, is opened.
  EXPECT_EQ(fsyncDirOf("/tmp/whatever-file"), 0);
  EXPECT_EQ(fsyncDirOf("relative-file"), 0);  // the working directory
  EXPECT_EQ(fsyncDirectory("/"), 0);
  errno = 0;
  EXPECT_EQ(fsyncDirectory("/no/such/dir/here"), -1);
  EXPECT_EQ(errno, ENOENT);
  // The path exists but is a regular file, so O_DIRECTORY makes the open fail.
  EXPECT_EQ(fsyncDirectory("/etc/passwd"), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
