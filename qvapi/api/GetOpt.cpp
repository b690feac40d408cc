/*
 * Turns an argument vector into a sequence of option characters, each with its list of words.
 * check_valid_optlist() compiles the option string into specs_, and next() then walks args_ with
 * the cursor pos_, looks each letter up and lets takeWords() collect what the option takes. Each
 * call of next() replaces words_, which list(), listText() and value() read, so results must be
 * fetched before the following call. The cursor moves forward and is not reset, so one object
 * serves one pass.
 */
#include "qvapi/api/GetOpt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

QvGetOpt::QvGetOpt(int argc, char** argv, const char* optstring, char separator)
    : optstring_(optstring != nullptr ? optstring : ""), separator_(separator) {
  // A null entry becomes an empty word rather than being skipped, so that positions in args_ still
  // match argv.
  for (int i = 0; i < argc && argv != nullptr; i++) args_.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

// A failing return can leave specs_ half filled; valid_ stays false in that case, and next() tests
// it before it uses any spec.
int QvGetOpt::check_valid_optlist() {
  checked_ = true;
  valid_ = false;
  specs_.clear();
  const char* p = optstring_.c_str();
  for (size_t i = 0; p[i] != '\0'; i++) {
    char c = p[i];
    if (c == '?') {
      if (i != 0) return -1;
    } else if (!std::isalnum(static_cast<unsigned char>(c))) {
      return -1;
    }
    if (find(c) != nullptr) return -1;
    Spec s{c, FLAG, 0};
    // Looks one character ahead and consumes the modifier with its letter: "r!%f^" gives r as
    // PREFIX_LIST with '%', then f as LIST.
    switch (p[i + 1]) {
      case '^':
        s.kind = LIST;
        i++;
        break;
      case ':':
        s.kind = VALUE;
        i++;
        break;
      case '#':
        s.kind = SIGNED_LIST;
        i++;
        break;
      case '!':
        // The list's word prefix must be a visible character that is no letter of its own.
        if (p[i + 2] == '\0' || std::isalnum(static_cast<unsigned char>(p[i + 2])) ||
            std::isspace(static_cast<unsigned char>(p[i + 2])))
          return -1;
        s.kind = PREFIX_LIST;
        s.prefix = p[i + 2];
        i += 2;
        break;
      // Any other character is left for the next round, where it must pass as a letter: "ab" is
      // two flags, while "a-" fails there.
      default: break;
    }
    specs_.push_back(s);
  }
  valid_ = true;
  return 0;
}

const QvGetOpt::Spec* QvGetOpt::find(char c) const {
  for (const Spec& s : specs_)
    if (s.letter == c) return &s;
  return nullptr;
}

// A lone "-" is too short and counts as an operand; "--" and "-5" are option words.
bool QvGetOpt::isOptionWord(int i) const {
  const string& w = args_[static_cast<size_t>(i)];
  return w.length() >= 2 && w[0] == '-';
}

static bool isSignedNumber(const char* w) {
  if (w[0] != '+' && w[0] != '-') return false;
  return w[1] == '\0' || std::isdigit(static_cast<unsigned char>(w[1]));
}

// pos_ already stands behind the option word here. For "-hnode1 node2" attached is "node1", and
// node2 is then taken from args_.
void QvGetOpt::takeWords(const Spec& spec, const char* attached) {
  const int argc = static_cast<int>(args_.size());
  bool hasAttached = attached != nullptr && attached[0] != '\0';
  switch (spec.kind) {
    case FLAG: return;
    case VALUE:
      if (hasAttached) {
        words_.emplace_back(attached);
      } else if (pos_ < argc && !isOptionWord(pos_)) {
        words_.push_back(args_[static_cast<size_t>(pos_++)]);
      }
      return;
    case LIST:
      if (hasAttached) words_.emplace_back(attached);
      while (pos_ < argc && !isOptionWord(pos_)) words_.push_back(args_[static_cast<size_t>(pos_++)]);
      return;
    case SIGNED_LIST: {
      if (hasAttached) {
        words_.emplace_back(attached);
      } else if (pos_ < argc && (isSignedNumber(args_[static_cast<size_t>(pos_)].c_str()) || !isOptionWord(pos_))) {
        // The first word may be "-30" or a lone "-": a sign, not the next option.
        words_.push_back(args_[static_cast<size_t>(pos_++)]);
      }
      while (pos_ < argc && !isOptionWord(pos_)) words_.push_back(args_[static_cast<size_t>(pos_++)]);
      return;
    }
    case PREFIX_LIST:
      if (hasAttached) words_.emplace_back(attached);
      // The prefix alone decides here, not isOptionWord(), so the list ends at the first operand
      // as well as at the next option.
      while (pos_ < argc && args_[static_cast<size_t>(pos_)][0] == spec.prefix)
        words_.push_back(args_[static_cast<size_t>(pos_++)]);
      return;
  }
}

int QvGetOpt::next() {
  words_.clear();
  // A caller that skipped the check gets it done on the first call.
  if (!checked_) check_valid_optlist();
  if (!valid_) return kEnd;
  const int argc = static_cast<int>(args_.size());
  if (pos_ >= argc) return kEnd;

  if (!isOptionWord(pos_)) {
    // A run of words that belong to no option ("-" alone among them).
    while (pos_ < argc && !isOptionWord(pos_)) words_.push_back(args_[static_cast<size_t>(pos_++)]);
    return kOperands;
  }
  // attached points into this local word, which therefore has to live until takeWords() has
  // returned.
  const string word = args_[static_cast<size_t>(pos_++)];
  const char c = word[1];
  const Spec* spec = find(c);
  const char* attached = word.c_str() + 2;
  // Flags cannot be bundled: with l a flag, "-lq" comes back whole as a bad word.
  if (spec == nullptr || (spec->kind == FLAG && attached[0] != '\0')) {
    words_.push_back(word);
    return kBadWord;
  }
  takeWords(*spec, attached);
  // The cast keeps the result from being negative, so it cannot be mistaken for kEnd.
  return static_cast<unsigned char>(c);
}

char** QvGetOpt::list() const {
  if (words_.empty()) return nullptr;
  // The extra zeroed slot is the terminator that freelist() stops at.
  char** out = static_cast<char**>(std::calloc(words_.size() + 1, sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < words_.size(); i++) out[i] = strdup(words_[i].c_str());
  return out;
}

string QvGetOpt::listText() const {
  string out;
  for (size_t i = 0; i < words_.size(); i++) {
    if (i > 0) out += separator_;
    out += words_[i];
  }
  return out;
}

void QvGetOpt::freelist(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; p++) std::free(*p);
  std::free(list);
}
