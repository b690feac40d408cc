#include "cm/core/CmBridgeLog.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qvapi/log/debug.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

// Feeds each chunk as one read and returns the lines the buffer gave out.
std::vector<std::string> feed(const std::vector<std::string>& reads) {
  BridgeLogLines lines;
  std::vector<std::string> out;
  for (const std::string& r : reads) {
    size_t at = 0;
    // A read never writes more than the room left; a longer chunk arrives as several reads.
    while (at < r.size()) {
      const size_t n = std::min(r.size() - at, static_cast<size_t>(lines.room()));
      memcpy(lines.space(), r.data() + at, n);
      at += n;
      lines.took(static_cast<int>(n), [&](const char* l) { out.emplace_back(l); });
    }
  }
  return out;
}

TEST(BridgeLogLines, AssemblesLinesAcrossReads) {
  const std::string a4095(BridgeLogLines::kText, 'a');
  const std::string b5000(5000, 'b');
  struct Row {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  } rows[] = {
      {"two lines in one read", {"first\nsecond\n"}, {"first", "second"}},
      {"a line split over two reads", {"hal", "f a line\n"}, {"half a line"}},
      {"an unfinished line waits", {"one\ntw"}, {"one"}},
      {"5000 bytes without a newline", {b5000 + "\n"}, {std::string(4095, 'b'), std::string(905, 'b')}},
      {"exactly 4095 bytes, newline later", {a4095, "\n"}, {a4095, ""}},
      {"empty lines", {"\n\nx\n"}, {"", "", "x"}},
  };
  for (const Row& r : rows) EXPECT_EQ(feed(r.reads), r.lines) << r.name;
}

TEST(GfBridgeLog, LogsWhatTheBridgeWritesUntilTheReadFails) {
  tx_test::LogCapture log(D_ALWAYS | D_FULLDEBUG);
  auto bridgeLog = std::make_unique<GfBridgeLog>();
  bridgeLog->start();
  ASSERT_TRUE(bridgeLog->running());
  ASSERT_NE(bridgeLog->bridge_log_file, nullptr);
  EXPECT_EQ(bridgeLog->bridge_log_fd.load(), bridgeLog->bridge_log_pipe[1]->fd());

  fputs("fake_gfbridge: pm_create_partition GFP1: state 2\nsecond ", bridgeLog->bridge_log_file);
  fputs("line\n", bridgeLog->bridge_log_file);
  ASSERT_TRUE(tx_test::waitFor([&] { return log.count("second line") == 1; }));
  EXPECT_EQ(log.count("fake_gfbridge: pm_create_partition GFP1: state 2\n"), 1);

  // The waiting thread holds no part of the configuration lock: a reconfiguration takes it.
  SemaphoreConfig& config = SemaphoreConfig::process();
  ASSERT_EQ(config.heldByMe(), 0);
  config.writeLock("test");
  config.unlock("test");

  // Every write end closed from outside: the read fails, the thread ends with its line, and the
  // descriptor stays recorded, so a later configuration starts no second thread.
  fclose(bridgeLog->bridge_log_file);
  bridgeLog->bridge_log_file = nullptr;
  delete bridgeLog->bridge_log_pipe[1];
  bridgeLog->bridge_log_pipe[1] = nullptr;
  ASSERT_TRUE(tx_test::waitFor([&] { return log.count("read of bridge API messages failed") == 1; }));
  EXPECT_EQ(log.count("void cm::startGfBridgeLog(FileDesc*): read of bridge API messages failed, errno=0"), 1);
  EXPECT_TRUE(bridgeLog->running());
}

// Its owner's end (a process object going) ends the thread without a line and frees the pipe.
TEST(GfBridgeLog, TheOwnersEndStopsTheThreadQuietly) {
  tx_test::LogCapture log(D_ALWAYS | D_FULLDEBUG);
  auto bridgeLog = std::make_unique<GfBridgeLog>();
  bridgeLog->start();
  ASSERT_TRUE(bridgeLog->running());
  fputs("a line\n", bridgeLog->bridge_log_file);
  ASSERT_TRUE(tx_test::waitFor([&] { return log.count("a line") == 1; }));
  bridgeLog.reset();  // returns only once the thread is done with the object
  EXPECT_EQ(log.count("read of bridge API messages failed"), 0);
}

}  // namespace
