/*
 * Reads administration text into tables of QvConfig stanzas, one table per stanza type. read and
 * readText split the input into logical lines, and parse expands macros in each line, then treats
 * it as a stanza header, a substanza or a plain keyword. The current stanza carries over from line
 * to line, so the order of lines matters. Faults are added to errors or warnings with file and
 * line, and parsing goes on, so one run can report many; an error makes the result -1, a warning
 * does not.
 */
#include "qvapi/config/AdminFile.h"

#include <cctype>

#include "qvapi/config/ConfigFile.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/dprintf.h"

namespace {

bool nameChar(char c) {
  // The cast matters because isalnum is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+';
}

bool validName(const string& s) {
  if (s.empty()) return false;
  for (int i = 0; i < s.length(); ++i)
    if (!nameChar(s[i])) return false;
  return true;
}

unsigned scopeOf(int type) {
  switch (type) {
    case STANZA_MACHINE: return Keyword::MACHINE;
    case STANZA_CLASS: return Keyword::CLASS;
    case STANZA_USER: return Keyword::USER;
    case STANZA_GROUP: return Keyword::GROUP;
    case STANZA_ADAPTER: return Keyword::ADAPTER;
    case STANZA_CLUSTER: return Keyword::CLUSTER;
    case STANZA_CLASS_USER: return Keyword::SUBSTANZA;
  }
  // With no scope bit, each known keyword would draw the "not a keyword of" warning.
  return 0;
}

// "name: type = word" -> name and word; false when text is no header.
bool header(const string& text, string& name, string& typeWord) {
  int colon = text.find(':');
  if (colon <= 0) return false;
  string rest = ConfigLines::trim(text.substr(colon + 1));
  int eq = rest.find('=');
  if (eq < 0) return false;
  string lhs = ConfigLines::trim(rest.substr(0, eq));
  lhs.toLower();
  if (lhs != "type") return false;
  name = ConfigLines::trim(text.substr(0, colon));
  typeWord = ConfigLines::trim(rest.substr(eq + 1));
  return true;
}

}  // namespace

// Only machine names are matched without regard to case. The folding applies to the table key; the
// stanza object is built with the name as written.
string stanzaKey(const char* name, int type) {
  string key(name);
  if (type == STANZA_MACHINE) key.toLower();
  return key;
}

int AdminFile::read(const char* path, StanzaTables& tables, ConfigDiags& errors, ConfigDiags& warnings) {
  std::vector<LogicalLine> lines;
  int rc = ConfigLines::readFile(path, lines, errors);
  // parse runs even when reading failed, so faults in the lines that were obtained are reported
  // too, and either failure gives -1.
  if (parse(lines, path, tables, errors, warnings) < 0) rc = -1;
  return rc;
}

int AdminFile::readText(const char* text, const char* file, StanzaTables& tables, ConfigDiags& errors,
                        ConfigDiags& warnings) {
  std::vector<LogicalLine> lines;
  int rc = ConfigLines::split(text, file, lines, errors);
  if (parse(lines, file, tables, errors, warnings) < 0) rc = -1;
  return rc;
}

int AdminFile::parse(const std::vector<LogicalLine>& lines, const char* file, StanzaTables& tables, ConfigDiags& errors,
                     ConfigDiags& warnings) {
  int rc = 0;
  QvConfig* current = nullptr;
  auto fail = [&](int line, const string& why) {
    errors.push_back({file, line, why});
    rc = -1;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    string text;
    // A line that cannot be expanded is skipped, but the current stanza stays open for the lines
    // after it.
    if (macros_.expand(lines[i].text, text, file, lines[i].line, errors, warnings) < 0) {
      rc = -1;
      continue;
    }
    const int line = lines[i].line;
    string name, typeWord;
    if (header(text, name, typeWord)) {
      int type = stanzaTypeOf(typeWord);
      if (!validName(name)) {
        fail(line, string("bad stanza name \"") + name + "\"");
        // Closing the current stanza keeps the keywords under a bad header from landing in the
        // stanza before it; they are reported as outside a stanza instead.
        current = nullptr;
        continue;
      }
      if (type < 0) {
        fail(line, string("unknown stanza type \"") + typeWord + "\"");
        current = nullptr;
        continue;
      }
      // type is used as an index, so this must stay below the check for a negative type.
      auto& table = tables[type];
      string key = stanzaKey(name, type);
      auto it = table.find(key);
      if (it != table.end()) {
        // A repeated stanza continues the earlier one; its keywords replace earlier values.
        dprintfx(D_STANZAS, "%s, line %d: stanza %s of type %s given again\n", file, line, name.c_str(),
                 typeWord.c_str());
        current = it->second;
      } else {
        current = new QvConfig(name, type);
        // The reference is taken before the pointer goes into the table, which keeps the stanza
        // beyond this call.
        current->get_ref(QV_FUNC_NAME);
        table.emplace(key, current);
      }
      continue;
    }
    int eq = text.find('=');
    // With no '=' or nothing before it, kw stays empty and validName refuses it, so one check
    // covers both cases.
    string kw = eq > 0 ? ConfigLines::trim(text.substr(0, eq)) : string();
    if (!validName(kw)) {
      fail(line, string("not a statement: \"") + text + "\"");
      continue;
    }
    if (current == nullptr) {
      fail(line, string("keyword ") + kw + " outside a stanza");
      continue;
    }
    string value = ConfigLines::trim(text.substr(eq + 1));
    if (value.length() > 0 && value[0] == '{') {
      // The substanza's body runs to the first '}', possibly over several logical lines.
      string body = value.substr(1);
      while (body.find('}') < 0 && i + 1 < lines.size()) {
        string more;
        // Advancing the outer loop's index consumes the body lines, so they are not parsed again
        // as statements. Without a closing brace this runs to the end of the input, and the error
        // names the line where the substanza opened.
        ++i;
        if (macros_.expand(lines[i].text, more, file, lines[i].line, errors, warnings) < 0) rc = -1;
        body += ' ';
        body += more;
      }
      int close = body.find('}');
      if (close < 0) {
        fail(line, string("substanza ") + kw + " has no closing '}'");
        continue;
      }
      // After the '}' only a comment may follow.
      string after = ConfigLines::trim(body.substr(close + 1));
      if (!after.empty() && after[0] != '#') {
        fail(line, string("text after the '}' of substanza ") + kw);
        continue;
      }
      // Tested only after the body has been consumed; an earlier exit would leave its remaining
      // lines to be read as keywords of the enclosing stanza.
      if (current->stanzaType() != STANZA_CLASS) {
        fail(line, string("substanza ") + kw + " outside a class stanza");
        continue;
      }
      if (substanza(current, kw, body.substr(0, close), file, line, errors, warnings) < 0) rc = -1;
      continue;
    }
    if (keyword(current, kw, value, file, line, scopeOf(current->stanzaType()), errors, warnings) < 0) rc = -1;
  }
  return rc;
}

// Only a value that does not fit the keyword's type is refused and left unstored. An unknown
// keyword, or a known one in the wrong kind of stanza, draws a warning and is stored all the same.
int AdminFile::keyword(QvConfig* stanza, const string& name, const string& value, const char* file, int line,
                       unsigned scope, ConfigDiags& errors, ConfigDiags& warnings) {
  const Keyword::Info* row = Keyword::find(name);
  if (row != nullptr) {
    string why;
    if (!Keyword::valueFits(row->type, value, &why)) {
      errors.push_back({file, line, string(row->name) + ": " + why});
      return -1;
    }
    if ((row->scopes & scope) == 0) {
      string text;
      text.sprintf("%s is not a keyword of a %s stanza", row->name, stanzaTypeName(stanza->stanzaType()));
      warnings.push_back({file, line, text});
    }
  } else {
    string text;
    text.sprintf("unknown keyword %s in a %s stanza", name.c_str(), stanzaTypeName(stanza->stanzaType()));
    warnings.push_back({file, line, text});
  }
  if (stanza->origin(name) == QvConfig::OWN)
    dprintfx(D_STANZAS, "%s, line %d: %s of %s set again\n", file, line, name.c_str(), stanza->name().c_str());
  // A known keyword is stored under the spelling of its table row, an unknown one as it was
  // written.
  stanza->set(row ? string(row->name) : name, value, QvConfig::OWN, file, line);
  return 0;
}

int AdminFile::substanza(QvConfig* stanza, const string& name, const string& body, const char* file, int line,
                         ConfigDiags& errors, ConfigDiags& warnings) {
  // The body is "keyword = value ..." pairs; a value runs to the next "word =".
  string spaced;
  // Blanks around each '=' make it a word of its own, so "a=1" splits into "a", "=" and "1".
  for (int i = 0; i < body.length(); ++i) {
    if (body[i] == '=')
      spaced += " = ";
    else
      spaced += body[i];
  }
  std::vector<string> w = ConfigLines::words(spaced);
  QvConfig* sub = stanza->substanza(name);
  bool fresh = sub == nullptr;
  // A new substanza stays detached until its whole body has been read, while one the class already
  // has is updated in place.
  if (fresh) sub = new QvConfig(name, STANZA_CLASS_USER);
  int rc = 0;
  size_t k = 0;
  while (k < w.size()) {
    if (k + 1 >= w.size() || w[k + 1] != "=" || !validName(w[k])) {
      errors.push_back({file, line, string("bad text in substanza ") + name + ": \"" + body + "\""});
      rc = -1;
      break;
    }
    string kw = w[k];
    k += 2;
    string value;
    // A word belongs to the value unless an '=' follows it. In "a = 1 2 b = 3" the value of a
    // takes "1" and "2" and stops at "b", which starts the next pair.
    while (k < w.size() && !(k + 1 < w.size() && w[k + 1] == "=")) {
      // A stray '=' ends the value here and then fails the name check on the next round, which
      // reports the body as bad text.
      if (w[k] == "=") break;
      if (!value.empty()) value += ' ';
      value += w[k++];
    }
    // A refused value does not stop the loop, so later pairs are still checked and reported.
    if (keyword(sub, kw, value, file, line, Keyword::SUBSTANZA, errors, warnings) < 0) rc = -1;
  }
  // A new substanza is attached only if its whole body was accepted; otherwise it is deleted here,
  // as nothing else holds it yet.
  if (fresh) {
    if (rc == 0)
      stanza->putSubstanza(sub);
    else
      delete sub;
  }
  return rc;
}
