/*
 * Keeps one entry per transaction number in a fixed array, where a null run function marks a
 * number as unfilled.
 */
#include "qvapi/transaction/CommandTable.h"

int CommandTable::set(int number, const char* name, CommandRun run) {
  // Checked before anything is written, so a refused row leaves an earlier entry for the number
  // intact.
  if (number < 0 || number >= kSize || run == nullptr) return -1;
  entries_[number].name = name;
  entries_[number].run = run;
  return 0;
}

const CommandEntry* CommandTable::find(int number) const {
  if (number < 0 || number >= kSize || entries_[number].run == nullptr) return nullptr;
  return &entries_[number];
}

int CommandTable::fill(const CommandRow* rows, int count) {
  int rc = 0;
  for (int i = 0; i < count; i++)
    if (set(rows[i].number, rows[i].name, rows[i].run) < 0) rc = -1;
  return rc;
}

const CommandRow* CommandTable::rowOf(const CommandRow* rows, int count, int number) {
  const CommandRow* found = nullptr;
  // Runs to the end without stopping at a match, because the last row wins.
  for (int i = 0; i < count; i++)
    if (rows[i].number == number) found = &rows[i];
  return found;
}
