// The option table of a command and the reader that applies it.
//
// A command describes its options once, as data: the QvGetOpt letters it knows and, per
// letter, the options that may not come before it and the message each such refusal prints,
// and the message for a list option given without its words. The reader hands out the options
// in command-line order and refuses by the table; what an option means stays with the
// command's own handler.
//
//   const OptionTable kTable = {
//       "?Hvu^c^s",  // the QvGetOpt option string
//       {
//           {'u', {{"s", {14, 318, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n"}}},
//            {14, 317, "%1$s: 2512-251 No userlist was specified. ...\n"}},
//           {'c', {{"u", kNotCompatible, OptionConflict::THIS_AND_EARLIER}}},
//       },
//   };
//
// Conflicts are checked in the order of the row, before the missing words; the first letter
// of a conflict's `earlier` that was given before this option is the one named. Letters
// without a row are taken as they come. The usage options (-?, -H, -v) need no row.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_COMMANDOPTIONS_H
#define QV_COMMANDS_COMMANDOPTIONS_H

#include <array>
#include <set>
#include <vector>

#include "qvapi/api/GetOpt.h"

// A catalogued message of a command: its set, its number and its default text, whose %1$s is
// the program name. Number 0 stands for no message.
struct CommandMessage {
  int set = 0;
  int number = 0;
  const char* text = nullptr;
};

// One refusal of an option that comes after another.
struct OptionConflict {
  // The options the message names after the program name (%2$s, %3$s).
  enum Names {
    NONE,              // the text names them itself
    THIS,              // %2$s: this option ("-c")
    EARLIER,           // %2$s: the earlier option found
    THIS_AND_EARLIER,  // %2$s: this option, %3$s: the earlier one
    THIS_AND_LIST,     // %2$s: this option, %3$s: `list`
  };
  const char* earlier;  // the letters that, given before, refuse this option
  CommandMessage message;
  Names names = NONE;
  bool withUsage = true;  // the short usage follows the message
  const char* list = nullptr;
};

// What the table says about one letter.
struct OptionRule {
  int letter;  // a QvGetOpt letter, or QvGetOpt::kOperands for the words outside any option
  std::vector<OptionConflict> conflicts;
  // Printed when the option comes without words (number 0: the handler sees the empty list),
  // with missingArgs after the program name; the short usage follows.
  CommandMessage missing = {};
  std::array<const char*, 3> missingArgs = {};
};

struct OptionTable {
  const char* optstring;  // in QvGetOpt's form
  std::vector<OptionRule> rules;
  // The letter the words outside any option count as (qvq's bare job list counts as -j).
  int operandsAs = QvGetOpt::kOperands;
};

// What reading one option gives.
struct OptionStep {
  enum Kind {
    OPTION,   // letter and its words passed the table
    REFUSED,  // message with args refuses it; withUsage: the short usage follows
    UNKNOWN,  // a letter the command does not know, or a word that is no option
    END,
  };
  Kind kind = END;
  int letter = 0;
  // OPTION: the option's words, null-terminated (null when it has none). The reader owns
  // them until the next step; handlers may move a cursor over them.
  char** words = nullptr;
  const CommandMessage* message = nullptr;
  std::array<const char*, 3> args = {};
  bool withUsage = false;
};

// "-c" for 'c': a text that lives as long as the program.
const char* optionName(int letter);

class OptionReader {
 public:
  OptionReader(const OptionTable& table, int argc, char** argv);
  ~OptionReader();
  OptionReader(const OptionReader&) = delete;
  OptionReader& operator=(const OptionReader&) = delete;

  // Whether the table's option string is well formed (a command's own fault when not).
  bool valid() const { return valid_; }
  // The next option in command-line order. An OPTION counts as given from here on.
  OptionStep next();
  // Whether letter was handed out as an OPTION.
  bool seen(int letter) const { return seen_.count(letter) != 0; }

 private:
  const OptionRule* ruleOf(int letter) const;
  // REFUSED by the first conflict of rule that an earlier option meets; false when none does.
  bool conflict(const OptionRule& rule, OptionStep& step) const;

  const OptionTable& table_;
  QvGetOpt opt_;
  bool valid_;
  std::set<int> seen_;
  char** words_ = nullptr;
};

#endif
