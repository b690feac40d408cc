#include "commands/lib/CommandOptions.h"

const char* optionName(int letter) {
  static char names[128][3];
  const int c = letter & 0x7f;
  names[c][0] = '-';
  names[c][1] = static_cast<char>(c);
  return names[c];
}

OptionReader::OptionReader(const OptionTable& table, int argc, char** argv)
    : table_(table), opt_(argc, argv, table.optstring, ' '), valid_(opt_.check_valid_optlist() == 0) {}

OptionReader::~OptionReader() { QvGetOpt::freelist(words_); }

const OptionRule* OptionReader::ruleOf(int letter) const {
  for (const OptionRule& r : table_.rules)
    if (r.letter == letter) return &r;
  return nullptr;
}

bool OptionReader::conflict(const OptionRule& rule, OptionStep& step) const {
  for (const OptionConflict& c : rule.conflicts) {
    for (const char* e = c.earlier; *e != '\0'; e++) {
      if (!seen(*e)) continue;
      step.kind = OptionStep::REFUSED;
      step.message = &c.message;
      step.withUsage = c.withUsage;
      const char* self = optionName(step.letter);
      const char* other = optionName(*e);
      switch (c.names) {
        case OptionConflict::NONE: break;
        case OptionConflict::THIS: step.args = {self, nullptr, nullptr}; break;
        case OptionConflict::EARLIER: step.args = {other, nullptr, nullptr}; break;
        case OptionConflict::THIS_AND_EARLIER: step.args = {self, other, nullptr}; break;
        case OptionConflict::THIS_AND_LIST: step.args = {self, c.list, nullptr}; break;
      }
      return true;
    }
  }
  return false;
}

OptionStep OptionReader::next() {
  QvGetOpt::freelist(words_);
  words_ = nullptr;
  OptionStep step;
  if (!valid_) return step;
  const int c = opt_.next();
  if (c == QvGetOpt::kEnd) return step;
  step.letter = c == QvGetOpt::kOperands ? table_.operandsAs : c;
  if (c == QvGetOpt::kBadWord) {
    step.kind = OptionStep::UNKNOWN;
    return step;
  }
  words_ = opt_.list();
  if (const OptionRule* rule = ruleOf(step.letter)) {
    if (conflict(*rule, step)) return step;
    if (words_ == nullptr && rule->missing.number != 0) {
      step.kind = OptionStep::REFUSED;
      step.message = &rule->missing;
      step.args = rule->missingArgs;
      step.withUsage = true;
      return step;
    }
  }
  step.kind = OptionStep::OPTION;
  step.words = words_;
  seen_.insert(step.letter);
  return step;
}
