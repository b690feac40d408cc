/*
 * Turns a job command file into its statements and its script lines, reading line by line through
 * qv_getline. Outside NQS files, read_statements finds a statement with statementBody, joins its
 * continuation lines and passes the whole text to splitStatement; NQS files go through readNqs
 * instead. Bad statements are added to the caller's JcfErrors, and a grown count makes the result
 * -1. The flat lists come from the same reading, with an error list that is thrown away.
 */
#include "qvapi/jcf/Reader.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

// A blank line gives 0 and the end of the file -1, so a loop must test for >= 0. getline can
// allocate the buffer even when it fails, so both paths free it.
int qv_getline(FILE* f, string& line) {
  line.clear();
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, f);
  if (n < 0) {
    std::free(buf);
    return -1;
  }
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) --n;
  line = string(buf, static_cast<int>(n));
  std::free(buf);
  return line.length();
}

namespace {

const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// The text after "#" [blanks] "@" when line is a statement line, else null.
const char* statementBody(const char* line) {
  const char* p = skipBlanks(line);
  if (*p != '#') return nullptr;
  p = skipBlanks(p + 1);
  if (*p != '@') return nullptr;
  return p + 1;
}

bool isNqsLine(const char* line) { return std::strncmp(line, "#QSUB", 5) == 0; }

string trimmed(const char* s) {
  string t(s);
  t.strip();
  return t;
}

// The cast matters because isalnum is undefined for the negative values a plain char can hold.
bool keywordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// Splits a whole statement (continuations joined) into keyword and value.
void splitStatement(const string& text, const char* path, int line, JcfFile& out, JcfErrors& errors) {
  const char* p = skipBlanks(text.c_str());
  const char* k = p;
  while (keywordChar(*p)) ++p;
  string keyword(k, static_cast<int>(p - k));
  const char* rest = skipBlanks(p);
  if (keyword.empty()) {
    errors.syntax(path, line, "a statement must begin with a keyword");
    return;
  }
  JcfStatement st;
  st.keyword = keyword;
  st.line = line;
  string lower(keyword);
  lower.toLower();
  if (lower == "queue") {
    if (*rest != '\0') {
      errors.syntax(path, line, "the queue statement takes no value");
      return;
    }
    st.queue = true;
    out.statements.push_back(st);
    return;
  }
  if (*rest != '=') {
    string why;
    why.sprintf("\"=\" expected after the keyword %s", keyword.c_str());
    errors.syntax(path, line, why);
    return;
  }
  // Only the first "=" separates, so "arguments = a=b" gives the value "a=b". An empty value is
  // accepted.
  st.value = trimmed(rest + 1);
  out.statements.push_back(st);
}

// Removes a trailing "\" (and the blanks before it); true when there was one.
bool takeContinuation(string& s) {
  s.strip();
  int n = s.length();
  if (n == 0 || s[n - 1] != '\\') return false;
  s = s.substr(0, n - 1);
  s.strip();
  return true;
}

int readNqs(FILE* f, const char* path, JcfFile& out, JcfErrors& errors) {
  string line;
  int lineno = 0;
  while (qv_getline(f, line) >= 0) {
    ++lineno;
    if (!isNqsLine(line.c_str())) {
      if (!ckcommentln(line.c_str())) out.script.push_back(line);
      continue;
    }
    // "#QSUB -o out -r name": each word beginning with "-" starts an option; the words after
    // it, up to the next option, are its value.
    const char* p = line.c_str() + 5;
    JcfStatement* cur = nullptr;
    while (*(p = skipBlanks(p))) {
      const char* w = p;
      while (*p && *p != ' ' && *p != '\t') ++p;
      string word(w, static_cast<int>(p - w));
      if (word[0] == '-') {
        out.statements.push_back(JcfStatement{word, "", lineno, false});
        // push_back may move the elements, so the pointer is taken again after each one.
        cur = &out.statements.back();
      } else if (!cur) {
        errors.syntax(path, lineno, "an NQS option line must begin with an option");
        break;
      } else {
        if (!cur->value.empty()) cur->value += ' ';
        cur->value += word;
      }
    }
  }
  return errors.empty() ? 0 : -1;
}

}  // namespace

int ckcommentln(const char* line) {
  const char* p = skipBlanks(line);
  if (*p != '#') return 0;
  if (statementBody(line) || isNqsLine(p)) return 0;
  return 1;
}

int type_of_input_file(FILE* f) {
  int kind = JCF_KIND_QORVANE;
  string line;
  while (qv_getline(f, line) >= 0) {
    if (isNqsLine(line.c_str())) {
      kind = JCF_KIND_NQS;
      break;
    }
    if (statementBody(line.c_str())) {
      kind = std::strncmp(line.c_str(), "#@", 2) == 0 ? JCF_KIND_TOVLAN : JCF_KIND_QORVANE;
      break;
    }
  }
  std::rewind(f);
  return kind;
}

int read_statements(FILE* f, int kind, const char* path, JcfFile& out, JcfErrors& errors) {
  out.kind = kind;
  // errors may already hold entries from before this call, so success means that the count has not
  // grown, not that the list is empty.
  int before = errors.count();
  if (kind == JCF_KIND_NQS) {
    readNqs(f, path, out, errors);
    return errors.count() == before ? 0 : -1;
  }
  string line;
  int lineno = 0;
  while (qv_getline(f, line) >= 0) {
    ++lineno;
    const char* body = statementBody(line.c_str());
    if (!body) {
      if (!ckcommentln(line.c_str())) out.script.push_back(line);
      continue;
    }
    int first = lineno;
    // body points into line, which the next qv_getline overwrites, so the text is copied first.
    string text(body);
    bool more = takeContinuation(text);
    while (more) {
      if (qv_getline(f, line) < 0) {
        errors.syntax(path, first, "the statement continues past the end of the file");
        return -1;
      }
      ++lineno;
      const char* next = statementBody(line.c_str());
      // A continuation line without "# @" is taken whole, so even a script line joins the
      // statement after a trailing "\".
      string piece(next ? next : line.c_str());
      more = takeContinuation(piece);
      // Past the bound the rest is only read to find the statement's end.
      if (text.length() > kJcfMaxStatement) continue;
      text += ' ';
      text += trimmed(piece);
    }
    // Tested after the loop, when all continuation lines have been consumed, so reading resumes
    // behind the statement. A text of exactly 131072 bytes still passes.
    if (text.length() > kJcfMaxStatement) {
      string why;
      why.sprintf("the statement is longer than %d bytes", kJcfMaxStatement);
      errors.syntax(path, first, why);
      continue;
    }
    splitStatement(text, path, first, out, errors);
  }
  // qv_getline returns -1 for a read error as well as at the end, and only ferror tells them
  // apart.
  if (std::ferror(f)) {
    errors.syntax(path, lineno, "the file could not be read to its end");
  }
  return errors.count() == before ? 0 : -1;
}

namespace {

std::unique_ptr<std::vector<string>> flatList(FILE* f, int kind) {
  if (!f) return nullptr;
  JcfFile file;
  JcfErrors errors;
  if (read_statements(f, kind, "", file, errors) != 0) return nullptr;
  auto list = std::make_unique<std::vector<string>>();
  for (const JcfStatement& st : file.statements) {
    list->push_back(st.keyword);
    list->push_back(st.value);
  }
  // No statement is stored with an empty keyword, so an empty keyword slot can only be the end.
  // The list must be walked in pairs, since values can be empty too.
  list->push_back("");
  return list;
}

}  // namespace

std::unique_ptr<std::vector<string>> read_tovlan_file(FILE* f, int kind, int /*flags*/) {
  // An NQS kind is read as JCF_KIND_QORVANE here, so "#QSUB" lines count as script lines and add
  // nothing to the list.
  return flatList(f, kind == JCF_KIND_NQS ? JCF_KIND_QORVANE : kind);
}

std::unique_ptr<std::vector<string>> read_nqs_file(FILE* f, int /*flags*/) { return flatList(f, JCF_KIND_NQS); }
