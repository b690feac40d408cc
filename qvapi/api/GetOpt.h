// QvGetOpt: the option parser every command shares.
//
// The option string lists the letters a command knows, each followed by what it takes:
//   x      a flag
//   x^     the words that follow, up to the next word beginning with "-"
//   x:     one value (the next word; a word beginning with "-" is the next option instead)
//   x#     a list like x^ whose first word may carry a leading "+" or "-" ("-30", "+5") or
//          be a lone sign ("+", "-")
//   x!c    the words that follow while they begin with the character c ("r!%": category
//          words "%id %st"); the first word without it ends the list
// "?" may stand first (the usage option). Text attached to an option word ("-hnode1",
// "-p5") is the option's first word.
//
// next() hands out the command line strictly in argv order: the option character for each
// option word, kOperands ('@', 0x40) for each run of words that belong to no option (their
// words are the current list), 0 for a word that is no valid option (an unknown letter, or
// text after a flag; value() then gives the word), and -1 at the end.
//
// Lists: list() copies the current option's words into a new null-terminated array (null when
// it has none), which the caller gives back with freelist(); listsize() is the number of
// words; value() is the first word (null when there is none), valid until the next next().
//
// Thread safety: owned by the one thread parsing its command line.
#ifndef QV_API_GETOPT_H
#define QV_API_GETOPT_H

#include <vector>

#include "lib/string.h"

class QvGetOpt {
 public:
  static constexpr int kOperands = 0x40;
  static constexpr int kBadWord = 0;
  static constexpr int kEnd = -1;

  // argv[0] is the program and is not looked at. separator is the blank the words of a list
  // are joined with by listText().
  QvGetOpt(int argc, char** argv, const char* optstring, char separator);

  // 0 when the option string is well formed; -1 when it is not (an unknown modifier, a letter
  // given twice, "!" without its character, "?" anywhere but first). Call once before next();
  // with a bad string next() answers -1 at once.
  int check_valid_optlist();

  int next();

  char** list() const;
  int listsize() const { return static_cast<int>(words_.size()); }
  const char* value() const { return words_.empty() ? nullptr : words_[0].c_str(); }
  // The current words joined by the separator.
  string listText() const;
  static void freelist(char** list);

 private:
  enum Kind { FLAG, LIST, VALUE, SIGNED_LIST, PREFIX_LIST };
  struct Spec {
    char letter;
    Kind kind;
    char prefix;  // PREFIX_LIST only
  };
  const Spec* find(char c) const;
  bool isOptionWord(int i) const;
  // Takes the words for spec after the option word (attached text first).
  void takeWords(const Spec& spec, const char* attached);

  std::vector<string> args_;
  string optstring_;
  char separator_;
  std::vector<Spec> specs_;
  bool checked_ = false;
  bool valid_ = false;
  int pos_ = 1;
  std::vector<string> words_;
};

#endif
