/*
 * Reads JSON text with a recursive-descent parser and writes JSON by appending to a string.
 * Reading has two modes over the same grammar code: ParseTop only validates and keeps views of an
 * object's member texts, while Decode builds a value tree; StringField joins them by decoding a
 * kept member text on demand. Parse failures travel up as false, with the message in the parser's
 * error, and become a failed Result at the entry points. ObjectWriter strings the output of the
 * append functions together in call order.
 */
#include "internal/formats/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "internal/formats/text.h"

namespace tarvex::formats::json {

using base::Fail;
using base::Result;

namespace {

// Nesting deeper than this is refused: the reader recurses once per level and
// must stay well inside any thread's stack, sanitizers included.
constexpr int kMaxDepth = 512;

// A cursor over the text that moves only forward. ParseObject, ParseArray and ParseString expect
// it on their opening character and leave it just past the closing one. A null out means checking
// the syntax without building a value.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  std::size_t Pos() const { return pos_; }

  // Parses one value; fills *out when not null.
  bool ParseValue(Value* out, int depth) {
    // Containers pass depth + 1 for what they hold, so a value at depth 512 is accepted and one at
    // 513 is refused.
    if (depth > kMaxDepth) return Err("exceeded max depth");
    SkipSpace();
    switch (Peek()) {
      case '{':
        return ParseObject(out, nullptr, depth);
      case '[':
        return ParseArray(out, depth);
      case '"': {
        std::string str;
        if (!ParseString(out ? &str : nullptr)) return false;
        if (out) *out = std::move(str);
        return true;
      }
      case 't':
        return Literal("true", out, Value(true));
      case 'f':
        return Literal("false", out, Value(false));
      case 'n':
        return Literal("null", out, Value(nullptr));
      default:
        return ParseNumber(out);
    }
  }

  bool ParseObject(Value* out, std::vector<Member>* members, int depth) {
    ++pos_;  // '{'
    if (out) *out = Value::object();
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (Peek() != '"') return Err("expected object key");
      std::string key;
      if (!ParseString(&key)) return false;
      SkipSpace();
      if (Peek() != ':') return Err("expected ':'");
      ++pos_;
      SkipSpace();
      // Space is skipped before start is taken, and ParseValue stops right after the value, so the
      // raw slice has no outer white space: {"id": 1.50 } gives 1.50.
      std::size_t start = pos_;
      Value v;
      if (!ParseValue(out ? &v : nullptr, depth + 1)) return false;
      if (out) (*out)[key] = std::move(v);
      if (members) members->push_back(Member{std::move(key), s_.substr(start, pos_ - start)});
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      return Err("expected ',' or '}'");
    }
  }

  bool ParseArray(Value* out, int depth) {
    ++pos_;  // '['
    if (out) *out = Value::array();
    SkipSpace();
    if (Peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Value v;
      if (!ParseValue(out ? &v : nullptr, depth + 1)) return false;
      if (out) out->push_back(std::move(v));
      SkipSpace();
      // After a comma another value is required: in [1,] the ']' falls through to ParseNumber,
      // which refuses it.
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      return Err("expected ',' or ']'");
    }
  }

  bool ParseString(std::string* out) {
    ++pos_;  // opening quote
    for (;;) {
      if (AtEnd()) return Err("unexpected end of string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Err("invalid character in string");
      if (c == '\\') {
        if (!ParseEscape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        if (out) *out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      Rune r = DecodeRune(s_.substr(pos_));
      if (out) {
        if (r.valid) {
          out->append(s_.substr(pos_, r.size));
        } else {
          AppendRune(*out, 0xFFFD);
        }
      }
      pos_ += r.size;
    }
  }

  std::string error;

 private:
  bool Err(const char* what) {
    if (error.empty()) error = std::string("invalid JSON: ") + what;
    return false;
  }

  // Reads four hex digits at `at` without moving pos_, and writes *v only when all four are valid.
  // Each digit shifts the earlier ones up four bits: 00e9 goes 0, 0, 0xe, 0xe9.
  bool Hex4(std::size_t at, char32_t* v) {
    if (at + 4 > s_.size()) return false;
    char32_t r = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      r <<= 4;
      if (c >= '0' && c <= '9') {
        r |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        r |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        r |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *v = r;
    return true;
  }

  bool ParseEscape(std::string* out) {
    ++pos_;  // backslash
    if (AtEnd()) return Err("unexpected end of string");
    char c = s_[pos_++];
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return Err("invalid escape");
    }
    if (plain != 0) {
      if (out) *out += plain;
      return true;
    }
    char32_t r;
    if (!Hex4(pos_, &r)) return Err("invalid \\u escape");
    pos_ += 4;
    if (r >= 0xD800 && r < 0xDC00) {
      char32_t low;
      if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && Hex4(pos_ + 2, &low) && low >= 0xDC00 &&
          low < 0xE000) {
        pos_ += 6;
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      } else {
        r = 0xFFFD;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = 0xFFFD;
    }
    if (out) AppendRune(*out, r);
    return true;
  }

  bool Literal(std::string_view word, Value* out, Value v) {
    // substr stops at the end of the text, so a cut-off word like nul just compares unequal. What
    // follows the word is not looked at: nullx matches here and the caller then rejects the x.
    if (s_.substr(pos_, word.size()) != word) return Err("invalid literal");
    pos_ += word.size();
    if (out) *out = std::move(v);
    return true;
  }

  // Walks the JSON number grammar first and converts afterwards, so forms that strtod would take
  // but JSON forbids, such as +1, .5 or hex, never reach it.
  bool ParseNumber(Value* out) {
    std::size_t start = pos_;
    auto digit = [&] { return !AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return Err("invalid character");
    }
    if (Peek() == '.') {
      ++pos_;
      if (!digit()) return Err("invalid number");
      while (digit()) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!digit()) return Err("invalid number");
      while (digit()) ++pos_;
    }
    // Checking stops at the syntax here, so ParseTop accepts a member holding 1e400, and only a
    // later Decode of its raw text reports the range.
    if (!out) return true;
    std::string_view text = s_.substr(start, pos_ - start);
    // strtod rounds correctly, gives 0 for values too small and HUGE_VAL
    // for values too large to hold.
    std::string copy(text);
    double d = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(d)) {
      error = "json: cannot unmarshal number " + copy + " into a float64";
      return false;
    }
    *out = d;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Callers use only the success or failure of the result; the pointer leads to their own local
// parser and must not outlive it.
Result<Parser*> Finish(Parser& p) {
  p.SkipSpace();
  if (!p.AtEnd()) {
    if (p.error.empty()) p.error = "invalid JSON: trailing data after value";
    return Fail(p.error);
  }
  return &p;
}

}  // namespace

// Builds no values: the parser runs with a null out. The members' raw views point into text, so
// its storage must outlive the result.
Result<Parsed> ParseTop(std::string_view text) {
  Parser p(text);
  p.SkipSpace();
  if (p.AtEnd()) return Fail("unexpected end of JSON input");
  Parsed parsed{};
  bool ok;
  switch (p.Peek()) {
    case '{':
      parsed.shape = Shape::kObject;
      // Called directly because ParseValue passes no member list; that is also why the members of
      // nested objects are not collected.
      ok = p.ParseObject(nullptr, &parsed.members, 1);
      break;
    case '[':
      parsed.shape = Shape::kArray;
      ok = p.ParseValue(nullptr, 0);
      break;
    case '"':
      parsed.shape = Shape::kString;
      ok = p.ParseValue(nullptr, 0);
      break;
    case 't':
    case 'f':
      parsed.shape = Shape::kBool;
      ok = p.ParseValue(nullptr, 0);
      break;
    case 'n':
      parsed.shape = Shape::kNull;
      ok = p.ParseValue(nullptr, 0);
      break;
    default:
      parsed.shape = Shape::kNumber;
      ok = p.ParseValue(nullptr, 0);
      break;
  }
  if (!ok) return Fail(p.error.empty() ? "invalid JSON" : p.error);
  if (auto f = Finish(p); !f) return Fail(f.error());
  return parsed;
}

Result<Value> Decode(std::string_view text) {
  Parser p(text);
  p.SkipSpace();
  if (p.AtEnd()) return Fail("unexpected end of JSON input");
  Value v;
  if (!p.ParseValue(&v, 0)) return Fail(p.error.empty() ? "invalid JSON" : p.error);
  if (auto f = Finish(p); !f) return Fail(f.error());
  return v;
}

// Scans to the end, so a later folded match beats an earlier exact one: with id and then ID, a
// search for id returns ID. The pointer leads into members and lasts only while that vector is
// unchanged.
const Member* FindMember(const std::vector<Member>& members, std::string_view name) {
  const Member* found = nullptr;
  for (const Member& m : members) {
    if (m.key == name || EqualFold(m.key, name)) found = &m;
  }
  return found;
}

// field serves only the error text. The raw text is decoded here, so this can also fail on a
// number out of range, not just on a wrong type.
Result<std::string> StringField(const Member* m, std::string_view field) {
  if (m == nullptr) return std::string();
  auto v = Decode(m->raw);
  if (!v) return Fail(v.error());
  if (v->is_null()) return std::string();
  if (!v->is_string()) {
    return Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " + std::string(field) +
                " of type string");
  }
  return v->get<std::string>();
}

namespace {

// Bytes from 0x80 up return false so that AppendString decodes them as UTF-8 instead of copying
// them unchecked.
bool NeedsNoEscape(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    // Runs of printable ASCII that need no escape are copied whole.
    std::size_t plain = 0;
    while (plain < s.size() && NeedsNoEscape(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        default:
          break;
      }
      // What is left: other control characters, and < > & (HTML-safe).
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    Rune r = DecodeRune(s);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028) {
      out += "\\u2028";
    } else if (r.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out += '"';
}

namespace {

void AppendFloat(std::string& out, double f) {
  double a = std::fabs(f);
  // Zero is kept out of the small range, or it would print as 0e+00. 1e20 stays fixed and 1e21
  // turns scientific.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double,
  // so 3.9 stays 3.9.
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7, as the usual encoders write it.
    std::size_t n = text.size();
    // Positive exponents start at 21 here, so only negative ones can carry a padding zero; in
    // 1e-07 the character at n - 2 is that zero.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

}  // namespace

void AppendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    // Decode yields only doubles; integers come from values built in code and print exactly, even
    // past 2^53.
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      out += "null";
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        AppendValue(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

// Copies without parsing, so raw must already be valid JSON, such as a Member's text. Numbers and
// literals pass character by character, which keeps 1.50 from turning into 1.5.
void AppendRaw(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    // A string literal: keep its escapes, apply the output rules to the rest.
    out += '"';
    ++i;
    while (i < raw.size() && raw[i] != '"') {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        out += raw[i];
        out += raw[i + 1];
        i += 2;
        continue;
      }
      // Only the HTML characters and the two line separators are escaped:
      // every other byte, invalid UTF-8 included, passes as it came.
      if (raw[i] == '<' || raw[i] == '>' || raw[i] == '&') {
        static const char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[(raw[i] >> 4) & 0xf];
        out += kHex[raw[i] & 0xf];
        ++i;
      } else if (raw.substr(i, 3) == "\xe2\x80\xa8" || raw.substr(i, 3) == "\xe2\x80\xa9") {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so the third byte tells them
        // apart.
        out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out += raw[i++];
      }
    }
    out += '"';
    ++i;
  }
}

std::string Encode(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

void ObjectWriter::Key(std::string_view key) {
  // out_ starts as a lone brace, so a size above 1 means that a member is already there.
  if (out_.size() > 1) out_ += ',';
  AppendString(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::AddString(std::string_view key, std::string_view value) {
  Key(key);
  AppendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::AddValue(std::string_view key, const Value& value) {
  Key(key);
  AppendValue(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::AddRaw(std::string_view key, std::string_view raw) {
  Key(key);
  AppendRaw(out_, raw);
  return *this;
}

// Nothing is scanned or escaped: encoded must be exactly one finished value, or the object's text
// breaks.
ObjectWriter& ObjectWriter::AddEncoded(std::string_view key, std::string_view encoded) {
  Key(key);
  out_ += encoded;
  return *this;
}

// The text is moved out of the writer, so this must be the last call on it.
std::string ObjectWriter::Finish() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace tarvex::formats::json
