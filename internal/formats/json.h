// JSON for a strict peer. Reading: one value per text, validated in full;
// objects can be read as an ordered list of members with their raw text, so
// callers can match member names case-insensitively and keep raw values (such
// as a JSON-RPC id) exactly as sent. Decoded values follow the usual dynamic
// rules: numbers become doubles, the last of repeated members wins, invalid
// UTF-8 and lone surrogate escapes become U+FFFD.
// Writing: compact, map keys in byte order, and in every string "<", ">", "&",
// U+2028 and U+2029 escaped and invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvex::formats::json {

using Value = nlohmann::json;

struct Member {
  std::string key;       // decoded
  std::string_view raw;  // the value's text, as it stands in the input
};

enum class Shape { kObject, kArray, kString, kNumber, kBool, kNull };

struct Parsed {
  Shape shape;
  std::vector<Member> members;  // for kObject, in input order
};

// Validates that `text` is exactly one JSON value (white space around it is
// allowed) and reports its shape and, for an object, its members.
base::Result<Parsed> ParseTop(std::string_view text);

// Decodes one JSON value into a dynamic value.
base::Result<Value> Decode(std::string_view text);

// The last member whose key equals `name`, exactly or under case folding.
const Member* FindMember(const std::vector<Member>& members, std::string_view name);

// Reads a member as a text field: a string gives its decoded text, null or
// absence gives "", anything else is an error.
base::Result<std::string> StringField(const Member* m, std::string_view field);

// Writers. Encode writes a dynamic value (object members in byte order);
// ObjectWriter writes an object whose members come in a fixed order, as a
// struct is written. All output goes through these.
void AppendString(std::string& out, std::string_view s);
void AppendValue(std::string& out, const Value& v);
// A raw JSON value re-emitted compactly, literals untouched, strings escaped
// by the output rules.
void AppendRaw(std::string& out, std::string_view raw);
std::string Encode(const Value& v);

class ObjectWriter {
 public:
  ObjectWriter& AddString(std::string_view key, std::string_view value);
  ObjectWriter& AddValue(std::string_view key, const Value& value);
  // A raw JSON value from input, re-emitted by the output rules.
  ObjectWriter& AddRaw(std::string_view key, std::string_view raw);
  // Text these writers produced already, taken as it is.
  ObjectWriter& AddEncoded(std::string_view key, std::string_view encoded);
  // The object's text; the writer is spent.
  std::string Finish();

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};

}  // namespace tarvex::formats::json
