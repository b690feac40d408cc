/*
 * Checks the reply rule and the command table without a connection: controlReply is called
 * directly, and each table test fills a fresh CommandTable through initMasterCommandTable and
 * looks rows up by number. The numbers and names in the table test are written out as literals, so
 * a renumbered or renamed transaction fails it.
 */
#include "master/MasterCommands.h"

#include <gtest/gtest.h>

#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/lib/Hierarchical.h"

namespace {

// The list takes in 0, 9, 16 and 100, for which codeName has no name, so an unknown order is held
// to the same reply.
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
  // Counting the filled slots over the whole table catches an extra row, which the lookups by
  // number alone would miss.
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

// 102 and 103 are served by the library's hierarchical message classes.
TEST(MasterCommandsTest, TheHierarchicalMessagesAreTheLibrarysClasses) {
  CommandTable t;
  initMasterCommandTable(t);
  const CommandEntry* message = t.find(tx::HierarchicalMessage);
  const CommandEntry* failure = t.find(tx::HierarchicalFailure);
  ASSERT_NE(message, nullptr);
  ASSERT_NE(failure, nullptr);
  // Comparing the run pointers shows which class serves the number; the row's name would not.
  EXPECT_EQ(message->run, &CommandDriver<HierarchicalMessageIn>::run);
  EXPECT_EQ(failure->run, &CommandDriver<HierarchicalFailureIn>::run);
}

}  // namespace
