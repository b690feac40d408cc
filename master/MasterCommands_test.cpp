#include "master/MasterCommands.h"

#include <gtest/gtest.h>

#include <memory>

#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/TransactionTestUtil.h"

namespace {

TEST(MasterCommandsTest, AnAdministratorsOrderIsAnsweredZeroWhateverItsCode) {
  // Carried out here, passed on to the daemons, or unknown (logged): all are answered 0.
  for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 100})
    EXPECT_EQ(controlReply(code), 0) << code;
}

TEST(MasterCommandsTest, TableHoldsTheMastersTransactionsOnly) {
  CommandTable t;
  initMasterCommandTable(t);
  struct Row {
    int number;
    const char* name;
  } rows[] = {{15, "GetScheddListTx"},
              {36, "ProtocolReset"},
              {51, "RequestSchedType"},
              {66, "CMtimeout"},
              {67, "CMnotify"},
              {68, "CMheartbeat"},
              {69, "CMrequest"},
              {70, "CMretiring"},
              {71, "Control"},
              {102, "HierarchicalFailure"},
              {103, "HierarchicalMessage"},
              {121, "DisableSavelog"}};
  int filled = 0;
  for (int n = 0; n < CommandTable::kSize; n++)
    if (t.find(n) != nullptr) filled++;
  EXPECT_EQ(filled, 12);
  for (const Row& r : rows) {
    const CommandEntry* e = t.find(r.number);
    ASSERT_NE(e, nullptr) << r.number;
    EXPECT_STREQ(e->name.c_str(), r.name);
  }
}

}  // namespace

namespace {

// A row not built names itself by the number it was reached under, reads nothing and closes.
TEST(MasterCommandsTest, RowsNotBuiltSayWhichAndClose) {
  CommandTable t;
  initMasterCommandTable(t);
  UnixSocket *a = nullptr, *b = nullptr;
  ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
  std::unique_ptr<UnixSocket> peer(b);
  NetRecordStream stream(a, true, QvStream::DECODE);
  struct Case {
    int number;
    const char* line;
  } cases[] = {{tx::HierarchicalFailure, "HierarchicalFailure is not built"},
               {tx::HierarchicalMessage, "HierarchicalMessage is not built"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    tx_test::LogCapture log;
    stream.setControlWord(static_cast<unsigned>(c.number) | 0x01000000u);
    const CommandEntry* e = t.find(c.number);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->run(stream, nullptr, nullptr), 0);
    EXPECT_EQ(log.count(c.line), 1);
  }
}

}  // namespace
