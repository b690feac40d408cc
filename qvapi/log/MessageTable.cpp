/*
 * Builds one table of catalogue messages by including the definition lists with QV_MESSAGE
 * expanding to a row, then checks such rows and writes them out as gencat source.
 * message_conflicts() and write_gencat_source() both treat the numbers in kTwoTexts as exceptions:
 * the first accepts their differing texts, the second leaves them out.
 */
#include "qvapi/log/MessageTable.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {
const std::vector<MessageRow> kRows = {
#define QV_MESSAGE(set, number, symbol, text) {set, number, #symbol, text},
#include "qvapi/log/messages/qvapi.def"
#include "qvapi/log/messages/xqorva.def"
#include "qvapi/log/messages/userproxy.def"
#undef QV_MESSAGE
};

struct Pair {
  int set, number;
};
// Numbers whose two texts are both kept as defaults.
constexpr Pair kTwoTexts[] = {{43, 3}, {33, 117}, {33, 6}, {33, 320}};

// The text as gencat reads it inside $quote ".
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: out += *p;
    }
  }
  return out + "\"";
}
}  // namespace

const std::vector<MessageRow>& message_table() { return kRows; }

bool message_has_two_texts(int set, int number) {
  for (const Pair& p : kTwoTexts) {
    if (p.set == set && p.number == number) return true;
  }
  return false;
}

std::vector<std::string> message_conflicts(const std::vector<MessageRow>& rows) {
  std::map<std::pair<int, int>, const char*> seen;
  std::vector<std::string> bad;
  for (const MessageRow& r : rows) {
    auto [it, fresh] = seen.emplace(std::make_pair(r.set, r.number), r.text);
    if (fresh || std::strcmp(it->second, r.text) == 0 || message_has_two_texts(r.set, r.number)) continue;
    std::string word = std::to_string(r.set) + "/" + std::to_string(r.number);
    if (std::find(bad.begin(), bad.end(), word) == bad.end()) bad.push_back(word);
  }
  return bad;
}

int write_gencat_source(const std::vector<MessageRow>& rows, FILE* out) {
  // gencat wants sets and numbers in ascending order, which the map's key order gives.
  std::map<std::pair<int, int>, const char*> sorted;
  for (const MessageRow& r : rows) {
    // With no catalogue entry, a look-up of a two-text number gives the caller's own default. For
    // the other numbers, emplace keeps the first row's text when a number repeats.
    if (!message_has_two_texts(r.set, r.number)) sorted.emplace(std::make_pair(r.set, r.number), r.text);
  }
  if (std::fprintf(out, "$quote \"\n") < 0) return -1;
  int set = -1;
  for (const auto& [key, text] : sorted) {
    if (key.first != set) {
      set = key.first;
      if (std::fprintf(out, "$set %d\n", set) < 0) return -1;
    }
    if (std::fprintf(out, "%d %s\n", key.second, quoted(text).c_str()) < 0) return -1;
  }
  // Buffered output can fail as late as the flush, so success is decided here.
  return std::fflush(out) == 0 ? 0 : -1;
}
