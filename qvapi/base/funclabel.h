// Trace and lock labels that name the function they are written in, derived from the
// compiler's own text so that they follow the code when a signature changes.
//
//   QV_FUNC       the signature: "virtual void X::do_command()", "int X::f(QvStream&, bool*)",
//                 "static Y* Y::find(char*)", "X::X(int, Step*)". Template arguments are left
//                 out (the label reads as the function is written); parameters with defaults
//                 are listed like any other.
//   QV_FUNC_NAME  the qualified name alone: "X::do_command", "X::X", "X::~X", "free_fn".
//   __func__      (the language's own) the bare name, where a label is just that.
//
// Both come from __PRETTY_FUNCTION__, brought to one spelling whichever compiler builds:
// "T*" and "T&" with no space before the mark, "long" for "long int" (and the other integer
// spellings likewise), no anonymous-namespace prefix. Types are otherwise as the compiler
// prints them (typedef names stay). Inside a lambda the text would name the lambda, not the
// function, so a label there does not build; take it in the enclosing function (an
// init-capture, [fn = QV_FUNC], is evaluated there).
//
// The texts are made at compile time and live in static storage: a label costs a pointer, as
// a string literal does.
//
// Thread safety: immutable (constants).
#ifndef QV_BASE_FUNCLABEL_H
#define QV_BASE_FUNCLABEL_H

#include <cstddef>

namespace qv_funclabel {

// A text of at most N-1 characters, NUL-padded; usable as a template argument.
template <std::size_t N>
struct Text {
  char c[N]{};
};

constexpr bool isIdentChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

constexpr std::size_t length(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

constexpr bool startsWith(const char* s, std::size_t at, std::size_t len, const char* prefix) {
  const std::size_t n = length(prefix);
  if (at + n > len) return false;
  for (std::size_t k = 0; k < n; k++)
    if (s[at + k] != prefix[k]) return false;
  return true;
}

// The signature form of a __PRETTY_FUNCTION__ text (see the file comment).
template <std::size_t N>
constexpr Text<N> signature(const char (&pretty)[N]) {
  // Step 1: copy, cutting the template arguments (" [with T = X]", clang " [T = X]": the
  // first " [" outside parentheses) and the anonymous-namespace prefixes.
  Text<N> a;
  std::size_t len = length(pretty);
  std::size_t j = 0;
  int depth = 0;
  for (std::size_t i = 0; i < len; i++) {
    const char ch = pretty[i];
    if (depth == 0 && ch == ' ' && i + 1 < len && pretty[i + 1] == '[') break;
    if (startsWith(pretty, i, len, "(anonymous namespace)::")) {
      i += length("(anonymous namespace)::") - 1;
      continue;
    }
    if (startsWith(pretty, i, len, "{anonymous}::")) {
      i += length("{anonymous}::") - 1;
      continue;
    }
    if (ch == '(') depth++;
    if (ch == ')') depth--;
    a.c[j++] = ch;
  }
  len = j;

  // Step 2: the integer spellings, whole words, longest first.
  constexpr const char* kFrom[] = {"long long unsigned int", "long unsigned int", "short unsigned int",
                                   "long long int",          "long int",          "short int"};
  constexpr const char* kTo[] = {"unsigned long long", "unsigned long", "unsigned short", "long long", "long", "short"};
  Text<N> b;
  j = 0;
  for (std::size_t i = 0; i < len; i++) {
    bool replaced = false;
    if (i == 0 || !isIdentChar(a.c[i - 1])) {
      for (std::size_t k = 0; k < sizeof(kFrom) / sizeof(kFrom[0]) && !replaced; k++) {
        const std::size_t n = length(kFrom[k]);
        if (startsWith(a.c, i, len, kFrom[k]) && (i + n == len || !isIdentChar(a.c[i + n]))) {
          for (std::size_t m = 0; kTo[k][m] != '\0'; m++) b.c[j++] = kTo[k][m];
          i += n - 1;
          replaced = true;
        }
      }
    }
    if (!replaced) b.c[j++] = a.c[i];
  }
  len = j;

  // Step 3: the pointer and reference marks against their type: " *" becomes "*", and
  // " *X" (clang's "Y *Y::find") becomes "* X". Never longer than the input.
  Text<N> out;
  j = 0;
  for (std::size_t i = 0; i < len; i++) {
    const char ch = b.c[i];
    if (ch == ' ' && i + 1 < len && (b.c[i + 1] == '*' || b.c[i + 1] == '&')) {
      std::size_t e = i + 1;
      while (e < len && (b.c[e] == '*' || b.c[e] == '&')) out.c[j++] = b.c[e++];
      if (e < len && isIdentChar(b.c[e])) out.c[j++] = ' ';
      i = e - 1;
      continue;
    }
    out.c[j++] = ch;
  }
  return out;
}

// The qualified-name form of a signature made by signature(): what precedes the last
// top-level parameter list, from the last space outside parentheses and angle brackets.
template <std::size_t N>
constexpr Text<N> name(const Text<N>& sig) {
  Text<N> out;
  const std::size_t len = length(sig.c);
  // The last top-level ')' closes the parameter list (a "const" may follow it).
  std::size_t close = len;
  while (close > 0 && sig.c[close - 1] != ')') close--;
  if (close == 0) {
    for (std::size_t k = 0; k < len; k++) out.c[k] = sig.c[k];
    return out;
  }
  std::size_t open = close - 1;
  int depth = 0;
  for (std::size_t i = close; i-- > 0;) {
    if (sig.c[i] == ')') depth++;
    if (sig.c[i] == '(') depth--;
    if (depth == 0) {
      open = i;
      break;
    }
  }
  // An operator's own marks ("operator()", "operator<") are part of the name.
  std::size_t from = open;
  while (from > 0 && !isIdentChar(sig.c[from - 1]) && sig.c[from - 1] != ' ' && sig.c[from - 1] != ':') from--;
  if (from < open && !(from >= 8 && startsWith(sig.c, from - 8, len, "operator"))) from = open;
  std::size_t start = 0;
  int parens = 0;
  int angles = 0;
  for (std::size_t i = from; i-- > 0;) {
    const char ch = sig.c[i];
    if (ch == ')') parens++;
    if (ch == '(') parens--;
    if (ch == '>') angles++;
    if (ch == '<') angles--;
    if (ch == ' ' && parens == 0 && angles == 0) {
      start = i + 1;
      break;
    }
  }
  std::size_t j = 0;
  for (std::size_t k = start; k < open; k++) out.c[j++] = sig.c[k];
  return out;
}

// Whether a signature made by signature() is a lambda's (GCC "f()::<lambda(int)>", clang
// "f()::(anonymous class)::operator()(int) const").
template <std::size_t N>
constexpr bool inLambda(const Text<N>& sig) {
  const std::size_t len = length(sig.c);
  for (std::size_t i = 0; i < len; i++)
    if (startsWith(sig.c, i, len, "::<lambda") || startsWith(sig.c, i, len, "(anonymous class)::operator()"))
      return true;
  return false;
}

// One static copy of each label text of a function, made from its signature.
template <auto Sig>
struct Label {
  static_assert(!inLambda(Sig),
                "a label taken in a lambda names the lambda: take it in the enclosing function (an init-capture, "
                "[fn = QV_FUNC], does)");
  static constexpr auto signatureText = Sig;
  static constexpr auto nameText = name(Sig);
};

}  // namespace qv_funclabel

// The enclosing function's signature label, a const char* to static storage.
#define QV_FUNC (::qv_funclabel::Label<::qv_funclabel::signature(__PRETTY_FUNCTION__)>::signatureText.c)
// The enclosing function's qualified name, a const char* to static storage.
#define QV_FUNC_NAME (::qv_funclabel::Label<::qv_funclabel::signature(__PRETTY_FUNCTION__)>::nameText.c)

#endif
