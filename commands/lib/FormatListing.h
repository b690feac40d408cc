// The job query command's formatted (-f) and raw (-r) listings: the user names the columns
// with category words ("%id", "%o", ...), read once into category codes; -f then prints a
// heading, an underline and one fixed-width row per step, -r one "!"-separated line per step
// with no padding, meant for other programs.
//
// Thread safety: owned by the command's main thread (CreateTimeString returns a static
// buffer).
#ifndef QV_COMMANDS_FORMATLISTING_H
#define QV_COMMANDS_FORMATLISTING_H

#include "commands/lib/QvqRecords.h"
#include "lib/string.h"

// The number of categories; a category list holds at most this many distinct codes.
constexpr int kQvqCategoryCount = 26;

// Looks word (without its "%") up in the category table. Returns 0 and *code for a word not
// yet among the count codes in codes, -2 and *code for a repeated one, -1 and *code = -1 for
// an unknown word (the lookup is exact: case matters).
int CheckUserFormat(const char* word, const int* codes, int count, int* code);

// Reads the category words at *cursor (each beginning with "%") into codes, up to the first
// word that is absent or does not begin with "%", at most capacity words; *cursor is left on
// that word. Every word read takes a slot, invalid and repeated ones included (their code or
// -1); each such word prints 2512-296 or 2512-293. *count is the number of slots used.
// Returns 0 when every word was a new, valid category, -1 otherwise (also when there is no
// first word: *count is then 0).
int GetUserFormatList(char*** cursor, int* codes, int capacity, int* count);

// A command's category lookup, with CheckUserFormat's contract.
using CategoryCheck = int (*)(const char* word, const int* codes, int count, int* code);
// GetUserFormatList over another command's categories.
int GetUserFormatList(char*** cursor, int* codes, int capacity, int* count, CategoryCheck check);

// Kind 1 prints the heading, 2 the underline, any other kind the row of step (nothing for a
// null step): the items of codes in order, each in its column's width, joined by blanks.
void Display_F_Format(int kind, const QVQ_STEP* step, const int* codes, int count);

// The raw line of step: each item's value followed by "!", then the final "!" removed.
void Display_R_Format(const QVQ_STEP* step, const int* codes, int count);

// The local time of *t: "mm/dd/yyyy hh:mm" for form 1, else "mm/dd hh:mm".
const char* CreateTimeString(const int64_t* t, int form);

// The text of one item (kind 1 heading, 2 underline, 4 formatted row value, 8 raw value); an
// unknown code gives an empty text.
string FormatItem(int code, int kind, const QVQ_STEP* step);

#endif
