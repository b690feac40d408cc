#include "starter/DirectExec.h"

#include <cstring>
#include <string>

namespace direct_exec {

namespace {

// Characters a POSIX shell takes literally outside quotes, in any position of a word.
bool plainChar(unsigned char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::strchr("-_./,:+@%=", ch) != nullptr && ch != '\0';
}

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

bool splitPlainWords(const string& line, std::vector<string>* words) {
  words->clear();
  const char* p = line.c_str();
  std::string word;
  bool inWord = false;
  while (*p != '\0') {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == ' ' || ch == '\t') {
      if (inWord) words->push_back(string(word.c_str()));
      word.clear();
      inWord = false;
      p++;
    } else if (ch == '\'') {
      // Everything up to the next single quote is literal.
      const char* end = std::strchr(p + 1, '\'');
      if (end == nullptr) return false;
      word.append(p + 1, static_cast<size_t>(end - p - 1));
      inWord = true;
      p = end + 1;
    } else if (ch == '"') {
      // Literal unless it holds one of the characters the shell still reads inside.
      const char* q = p + 1;
      while (*q != '\0' && *q != '"') {
        if (*q == '$' || *q == '`' || *q == '\\') return false;
        q++;
      }
      if (*q != '"') return false;
      word.append(p + 1, static_cast<size_t>(q - p - 1));
      inWord = true;
      p = q + 1;
    } else if (ch == '\\') {
      // A backslash quotes the next character; before a newline it joins lines instead.
      if (p[1] == '\0' || p[1] == '\n') return false;
      word.push_back(p[1]);
      inWord = true;
      p += 2;
    } else if (plainChar(ch)) {
      word.push_back(static_cast<char>(ch));
      inWord = true;
      p++;
    } else {
      // Expansions, globs, redirections, operators, comments, newlines, bytes outside ASCII.
      return false;
    }
  }
  if (inWord) words->push_back(string(word.c_str()));
  return !words->empty();
}

bool shellIsTransparent(const string& shell, char* const* env) {
  const char* slash = std::strrchr(shell.c_str(), '/');
  const char* base = slash != nullptr ? slash + 1 : shell.c_str();
  static const char* const kPosix[] = {"sh", "dash", "bash", "ksh", "mksh", "ash"};
  bool posix = false;
  for (const char* name : kPosix) posix = posix || std::strcmp(base, name) == 0;
  if (!posix) return false;
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    // BASH_ENV (and ENV for shells that read it) names a file the shell would run first; an
    // exported function could stand in for "exec" itself.
    if (startsWith(*e, "BASH_ENV=") || startsWith(*e, "ENV=") || startsWith(*e, "BASH_FUNC_")) return false;
  }
  return true;
}

bool directArgv(const string& shell, char* const* env, const string& line, std::vector<string>* argv) {
  if (!shellIsTransparent(shell, env)) return false;
  if (!splitPlainWords(line, argv)) return false;
  const string& program = (*argv)[0];
  return std::strchr(program.c_str(), '/') != nullptr && program.c_str()[0] != '-';
}

}  // namespace direct_exec
