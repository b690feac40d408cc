// Names of enumeration values, from one registry. Each layer registers the texts of its own
// enumerations (an EnumTexts object at namespace scope); enum_to_string gives "UNKNOWN" for a
// value nobody named.
//
// Thread safety: thread-safe. Registration normally happens during static initialisation.
#ifndef QV_BASE_ENUMTEXT_H
#define QV_BASE_ENUMTEXT_H

#include <initializer_list>
#include <utility>

// Registers (value, text) pairs under an enumeration's name. Texts must live for the program's
// life (literals). Registering a value again replaces its text.
void enum_register(const char* enumName, int value, const char* text);
// The text of value in enumName, or "UNKNOWN".
const char* enum_to_string(const char* enumName, int value);

// Maps a C++ enum type to its registry name: specialise with `static constexpr const char*
// name = "...";` beside the enum.
template <class E>
struct EnumName;

template <class E>
const char* enum_to_string(E value) {
  return enum_to_string(EnumName<E>::name, static_cast<int>(value));
}

struct EnumTexts {
  EnumTexts(const char* enumName, std::initializer_list<std::pair<int, const char*>> texts) {
    for (const auto& [value, text] : texts) enum_register(enumName, value, text);
  }
};

#endif
