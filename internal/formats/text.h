// Text helpers that print and parse exactly as Go-style programs do: %q
// quoting, durations, Unicode white-space trimming and simple case mapping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace tarvex::formats {

// UTF-8 decoding of one code point at the start of `s`. On invalid input
// returns rune 0xFFFD with size 1 (or size 0 for empty input).
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUtf8(std::string_view s);
// Returns `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// The longest prefix of `s` that does not end inside a multi-byte character.
std::string_view CutIncompleteTail(std::string_view s);

// Unicode printability as Go's unicode.IsPrint defines it (letters, marks,
// numbers, punctuation, symbols and U+0020).
bool IsPrint(char32_t r);
// Unicode white space (Go's unicode.IsSpace).
bool IsSpace(char32_t r);

// The text in double quotes with Go's strconv.Quote escapes.
std::string Quote(std::string_view s);

// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s);
// Simple (one rune to one rune) Unicode case mapping; invalid bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// True when a and b are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Duration in compact form: "0s", "1.5s", "1m4s", "300ms", "1h0m0s".
std::string FormatDuration(base::Duration d);
// Parses "300ms", "-1.5h", "2h45m", "0"; errors on anything else.
base::Result<base::Duration> ParseDuration(std::string_view s);

// A URL as it may be shown: a password in its userinfo and the values of
// its query (and its fragment) become ***, as in
// wss://user:***@host/v1/connect?token=***. Anything else is unchanged.
std::string RedactURL(std::string_view url);
// Whether RedactURL would change anything: the URL carries a secret.
bool URLHasSecrets(std::string_view url);

}  // namespace tarvex::formats
