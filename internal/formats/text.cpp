/*
 * Handles UTF-8 text, quoting, case mapping, durations and the masking of URLs. The text functions
 * mostly walk their input with DecodeRune, dropping the size it reports at each step, so they
 * share its view of what is invalid. Quote also serves the error text of ParseDuration. Durations
 * are counted in nanoseconds and worked out as unsigned magnitudes, with the sign applied
 * separately. RedactURL rebuilds a URL piece by piece, and URLHasSecrets compares that result with
 * its input.
 */
#include "internal/formats/text.h"

#include <cstdio>

#include "internal/formats/unicode.h"

namespace tarvex::formats {

using base::Duration;
using base::Fail;
using base::Result;

// Size is 0 only for empty input and 1 for anything invalid, so a loop that removes size bytes
// always advances and resumes at the very next byte. Callers must test valid, not the value, to
// tell a bad byte from a real U+FFFD.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0, false};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      // Rejects overlong forms and surrogates: E0 80 80 would give 0 and ED A0 80 would give
      // U+D800. E2 82 AC passes as U+20AC.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      // The lead byte alone does not bound the value: F4 90 80 80 would give 0x110000, past the
      // last code point.
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
    }
  }
  return {0xFFFD, 1, false};
}

// The value is not checked. A surrogate would come out as three bytes that DecodeRune rejects, so
// callers pass real code points.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.valid) {
      out.append(s.substr(0, r.size));
    } else {
      // Each bad byte gets its own three-byte U+FFFD, so the result can outgrow the reserved size.
      // "a" followed by E2 82 becomes "a" and two replacements.
      AppendRune(out, 0xFFFD);
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// Removes a final character whose last bytes have not arrived, as when text is split at a byte
// limit. Invalid bytes elsewhere, and stray continuation bytes at the end, are kept. The result is
// a view into the argument's storage.
std::string_view CutIncompleteTail(std::string_view s) {
  std::size_t n = s.size();
  std::size_t start = n;
  // The last character starts at most three continuation bytes back.
  while (start > 0 && n - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  // Holds only for empty input, and guards the read of s[start].
  if (start == n) return s;
  unsigned char lead = static_cast<unsigned char>(s[start]);
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  // After E2 82, two bytes are present and three are needed, so both are cut. A lead outside C2 to
  // F4 can never be completed, so it is not treated as cut short.
  bool cut_short = lead >= 0xC2 && lead <= 0xF4 && n - start < need;
  return cut_short ? s.substr(0, start) : s;
}

bool IsPrint(char32_t r) { return r == U' ' || unicode::IsGraphic(r); }

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == U' ' || (r >= 0x09 && r <= 0x0D) || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    if (!r.valid) {
      unsigned char c = static_cast<unsigned char>(raw[0]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    char32_t c = r.value;
    // Tested before IsPrint, since both characters are printable and would otherwise be copied
    // without their escape.
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrint(c)) {
      // Copies the original bytes, so printable non-ASCII text stays readable.
      out.append(raw);
    } else if (c == U'\a') {
      out += "\\a";
    } else if (c == U'\b') {
      out += "\\b";
    } else if (c == U'\f') {
      out += "\\f";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\v') {
      out += "\\v";
    } else {
      char buf[16];
      if (c < U' ' || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      } else if (c < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      }
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Returns a view into the argument's storage, so that storage must outlive the result.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid || !IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Find the start of the last rune.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = DecodeRune(s.substr(start));
    // The decoded character must reach the very end. For a space followed by a stray 0x80, start
    // lands on the space, whose size is 1 while two bytes remain; without this test the stray byte
    // would be dropped as white space.
    if (!r.valid || start + r.size != s.size() || !IsSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

namespace {

// Maps one code point to one code point, so a character never expands into several, though its
// byte length may change. Invalid bytes become U+FFFD.
template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    AppendRune(out, r.valid ? map(r.value) : 0xFFFD);
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, unicode::SimpleLower); }

std::string ToUpper(std::string_view s) { return MapRunes(s, unicode::SimpleUpper); }

// Compares character by character without building folded copies. Bad bytes all decode to U+FFFD,
// so two different invalid bytes compare equal.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = DecodeRune(a);
    Rune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.value == rb.value) continue;
    if (unicode::SimpleFold(ra.value) != unicode::SimpleFold(rb.value)) {
      return false;
    }
  }
  // One side may run out first: "ab" and "a" agree up to there but are not equal.
  return a.empty() && b.empty();
}

namespace {

// Appends the fraction v / 10^prec without trailing zeros (".5"), or nothing.
void AppendFraction(std::string& out, std::uint64_t frac, int prec) {
  // Digits are filled from the right, which keeps leading zeros: 50 with prec 3 gives "050" and
  // then ".05". The value must be below 10^prec, or its top digits are lost.
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty()) {
    out += '.';
    out += digits;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as unsigned also works for the smallest int64, whose magnitude of 2^63 has no signed
  // form.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out = neg ? "-" : "";
  // Below one second a single unit is used, with a fraction: 1500 ns becomes 1.5µs.
  if (u < 1000000000ULL) {
    std::uint64_t scale;
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      scale = 1, prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      scale = 1000, prec = 3, unit = "\u00b5s";
    } else {
      scale = 1000000, prec = 6, unit = "ms";
    }
    out += std::to_string(u / scale);
    AppendFraction(out, u % scale, prec);
    out += unit;
    return out;
  }
  std::uint64_t secs = u / 1000000000ULL;
  std::uint64_t frac = u % 1000000000ULL;
  std::uint64_t hours = secs / 3600, minutes = (secs / 60) % 60, seconds = secs % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear whenever hours do, even as zero: 3600 seconds gives 1h0m0s, and 64 seconds
  // gives 1m4s.
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  AppendFraction(out, frac, 9);
  out += "s";
  return out;
}

namespace {

// One more than the largest int64, because a negative duration may have this magnitude.
// ParseDuration excludes it for positive values.
constexpr std::uint64_t kDurationLimit = 1ULL << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes the leading digits of *s into *v; false when the number passes
// the limit. Sets *any when there was at least one digit.
bool TakeInteger(std::string_view* s, std::uint64_t* v, bool* any) {
  std::size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Checked before multiplying, so the product and the added digit cannot wrap in 64 bits. On
    // failure neither *s nor *any is changed. The caller starts *v at 0.
    if (*v > kDurationLimit / 10) return false;
    *v = *v * 10 + static_cast<std::uint64_t>((*s)[i] - '0');
    if (*v > kDurationLimit) return false;
  }
  *any = i > 0;
  s->remove_prefix(i);
  return true;
}

// Consumes the digits after a decimal point into *f, with *scale the power
// of ten they count in; digits past what fits are read and ignored. Sets
// *any when there was at least one digit.
void TakeFraction(std::string_view* s, std::uint64_t* f, double* scale, bool* any) {
  bool overflow = false;
  std::size_t j = 0;
  for (; j < s->size() && IsDigit((*s)[j]); ++j) {
    // Once a digit is dropped, later ones must be too, or they would land in the wrong decimal
    // place. They are still consumed so that the unit comes next.
    if (overflow) continue;
    if (*f > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = *f * 10 + static_cast<std::uint64_t>((*s)[j] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    *f = y;
    *scale *= 10;
  }
  *any = j > 0;
  s->remove_prefix(j);
}

// The unit's length in nanoseconds, or 0 for an unknown unit.
std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // Accepts the micro sign U+00B5, which FormatDuration writes, and the look-alike Greek letter
  // U+03BC.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

// Consumes one "<number><unit>" from *s into *nanos; false when it is not
// one, or passes the limit.
bool TakeTerm(std::string_view* s, std::uint64_t* nanos) {
  // Reads the first character unchecked, so *s must not be empty; the loop in ParseDuration
  // ensures that.
  if (!(s->front() == '.' || IsDigit(s->front()))) return false;
  std::uint64_t v = 0, f = 0;
  double scale = 1;
  bool pre = false, post = false;
  if (!TakeInteger(s, &v, &pre)) return false;
  if (!s->empty() && s->front() == '.') {
    s->remove_prefix(1);
    TakeFraction(s, &f, &scale, &post);
  }
  // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
  if (!pre && !post) return false;
  std::size_t k = 0;
  while (k < s->size() && (*s)[k] != '.' && !IsDigit((*s)[k])) ++k;
  // The unit runs up to the next digit or point, so "1h30m" yields "h" here and leaves "30m" for
  // the next term.
  const std::uint64_t unit = UnitNanos(s->substr(0, k));
  s->remove_prefix(k);
  // The zero test must come first, as it keeps an unknown unit from dividing by zero.
  if (unit == 0 || v > kDurationLimit / unit) return false;
  v *= unit;
  if (f > 0) {
    // For "1.5h", f is 5 and scale is 10, so half of the hour's 3.6e12 ns is added. Anything below
    // a nanosecond is cut off: "0.5ns" adds 0.
    v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
    if (v > kDurationLimit) return false;
  }
  *nanos = v;
  return true;
}

}  // namespace

// Adds up terms after an optional sign: "1h30m" is 3600 s plus 1800 s. The untouched text is kept
// for the error message, which quotes the whole input rather than the remainder.
Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t term = 0;
    if (!TakeTerm(&s, &term)) return invalid();
    total += term;
    if (total > kDurationLimit) return invalid();
  }
  // Subtracting as unsigned lets a total of 2^63 become the smallest int64.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kDurationLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

namespace {

// The query's values masked: every "key=value" becomes "key=***", a part
// without "=" becomes "***".
std::string RedactQuery(std::string_view query) {
  std::string out;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // Empty parts stay empty and keep their separators: "a=1&&b" becomes "a=***&&***".
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      out += eq == std::string_view::npos ? std::string("***") : std::string(part.substr(0, eq)) + "=***";
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out;
  std::size_t start = 0;
  // Without "://" the authority is taken to start at the first character.
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  const std::size_t authority_end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, authority_end == std::string_view::npos ? url.npos : authority_end - start);
  out.append(url.substr(0, start));
  // Splits at the last '@', so a password that contains one is masked whole: "u:p@q@h" becomes
  // "u:***@h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    out.append(colon == std::string_view::npos ? userinfo : userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.append(":***");
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }
  if (authority_end == std::string_view::npos) return out;
  std::string_view rest = url.substr(authority_end);
  const std::size_t hash = rest.find('#');
  // The fragment is split off first, because a '?' after '#' belongs to the fragment and starts no
  // query.
  std::string_view before_fragment = rest.substr(0, hash);
  if (const std::size_t q = before_fragment.find('?'); q != std::string_view::npos) {
    out.append(before_fragment.substr(0, q + 1));
    out.append(RedactQuery(before_fragment.substr(q + 1)));
  } else {
    out.append(before_fragment);
  }
  // A bare "#" is kept as it is, since there is nothing behind it to mask.
  if (hash != std::string_view::npos) out.append(hash + 1 < rest.size() ? "#***" : "#");
  return out;
}

// True when masking changes the text, so a URL whose values already read "***" gives false.
bool URLHasSecrets(std::string_view url) { return RedactURL(url) != url; }

}  // namespace tarvex::formats
