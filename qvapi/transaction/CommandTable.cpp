#include "qvapi/transaction/CommandTable.h"

int CommandTable::set(int number, const char* name, CommandRun run) {
  if (number < 0 || number >= kSize || run == nullptr) return -1;
  entries_[number].name = name;
  entries_[number].run = run;
  return 0;
}

const CommandEntry* CommandTable::find(int number) const {
  if (number < 0 || number >= kSize || entries_[number].run == nullptr) return nullptr;
  return &entries_[number];
}
