// The table of catalogued messages, built from the messages/<component>.def files, and the
// gencat source made from it.
//
// Every (set, number) has one default text. A few numbers carry two different texts in the
// programs that use them; those keep both defaults in the code and are left out of the
// shipped catalogue, so neither text is replaced by the other's translation.
//
// Thread safety: immutable.
#ifndef QV_LOG_MESSAGETABLE_H
#define QV_LOG_MESSAGETABLE_H

#include <cstdio>
#include <string>
#include <vector>

struct MessageRow {
  int set;
  int number;
  const char* symbol;
  const char* text;
};

// Every row of the .def files compiled into the library.
const std::vector<MessageRow>& message_table();

// Whether (set, number) is one of the numbers known to carry two texts.
bool message_has_two_texts(int set, int number);

// The (set, number) pairs given two different texts in rows, other than the known ones, as
// "set/number" words. Empty when the table is sound.
std::vector<std::string> message_conflicts(const std::vector<MessageRow>& rows);

// Writes gencat source for rows (sorted by set and number, the known two-text numbers left
// out). Returns 0, or -1 on a write error.
int write_gencat_source(const std::vector<MessageRow>& rows, FILE* out);

#endif
