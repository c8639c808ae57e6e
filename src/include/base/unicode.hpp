#pragma once
// Unicode properties and case mapping. Full mappings (ß -> SS, final sigma)
// come from ICU; pure-ASCII input takes a fast path.
#include <string>
#include <string_view>

namespace vantreo::base {

std::string to_lower_full(std::string_view s);  // root locale, final sigma rule
std::string to_upper_full(std::string_view s);  // root locale, ß -> SS

// Texts compared ignoring case (lookups, matching, sorting keys) compare their
// folds: the full lower-case mapping, so "ß" and "SS" stay apart and a final
// sigma folds as "ς". Pure ASCII takes a fast path.
std::string fold_case(std::string_view s);
// fold_case(a) == fold_case(b).
bool fold_equals(std::string_view a, std::string_view b);
// fold_case(s) == folded, for a key folded once beforehand.
bool fold_matches(std::string_view s, std::string_view folded);

bool is_alphabetic(char32_t cp) noexcept;
bool is_white_space(char32_t cp) noexcept;
bool is_numeric_char(char32_t cp) noexcept;  // Unicode Numeric_Type != None

// `s` without its leading and trailing White_Space characters; a malformed
// sequence is never white space.
std::string_view trim_white_space(std::string_view s) noexcept;

inline char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept;
bool is_ascii(std::string_view s) noexcept;

}  // namespace vantreo::base
