/*
 * Parses command-line flags into typed values and prints the help text for them. Flags are
 * registered first, and each registration hands back a pointer to a value that the set owns and
 * that parsing later overwrites in place. Parse copies the arguments and consumes them flag by
 * flag, stopping at the first that is not a flag. Errors go to the output callback together with
 * the usage.
 */
#include "internal/formats/flags.h"

#include "internal/formats/text.h"

namespace tarvex::formats {

using base::Duration;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

const Error& ErrHelp() {
  static const Error e("flag: help requested");
  return e;
}

namespace {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name, Output output) : name_(std::move(name)), output_(std::move(output)) {}

// The pointer belongs to the set. Registering the same name again frees the old value, so a name
// is registered once. def is copied into def_text before it is moved.
const std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = flags_[name];
  f.kind = Kind::kString;
  f.usage = std::move(usage);
  f.def_text = def;
  f.s = std::make_unique<std::string>(std::move(def));
  return f.s.get();
}

const Duration* FlagSet::DurationFlag(const std::string& name, Duration def, std::string usage) {
  Flag& f = flags_[name];
  f.kind = Kind::kDuration;
  f.usage = std::move(usage);
  f.def_text = FormatDuration(def);
  f.d = std::make_unique<Duration>(def);
  return f.d.get();
}

const bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = flags_[name];
  f.kind = Kind::kBool;
  f.usage = std::move(usage);
  f.def_text = def ? "true" : "false";
  f.b = std::make_unique<bool>(def);
  return f.b.get();
}

void FlagSet::HideDefault(const std::string& name) { flags_.at(name).hide_default = true; }

void FlagSet::Unlisted(const std::string& name) { flags_.at(name).unlisted = true; }

void FlagSet::ShowDefaultAs(const std::string& name, std::string text) {
  flags_.at(name).shown_default = std::move(text);
}

// A default is left out when it is the type's zero ("", 0s or false) or hidden; a shown_default
// replaces the text, not the value.
std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    if (f.unlisted) continue;
    out += "  -" + name;
    if (f.kind == Kind::kString) out += " string";
    if (f.kind == Kind::kDuration) out += " duration";
    out += "\n    \t" + f.usage;
    bool zero = (f.kind == Kind::kString && f.def_text.empty()) || (f.kind == Kind::kDuration && f.def_text == "0s") ||
                (f.kind == Kind::kBool && f.def_text == "false");
    if (!zero && !f.hide_default) {
      const std::string& shown = f.shown_default ? *f.shown_default : f.def_text;
      out += " (default " + (f.kind == Kind::kString ? Quote(shown) : shown) + ")";
    }
    out += "\n";
  }
  return out;
}

Error FlagSet::Failf(std::string message) {
  output_(message + "\n");
  output_(Usage());
  return Error(std::move(message));
}

// Gives true after consuming one flag, false where the flags end, or an error. A lone "-" stays as
// an ordinary argument; "--" is removed and ends the flags.
Result<bool> FlagSet::ParseOne() {
  if (rest_.empty()) return false;
  const std::string s = rest_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf("bad flag syntax: " + s));
  }
  rest_.erase(rest_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=", so "-name=a=b" gives the value "a=b".
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      output_(Usage());
      return Fail(ErrHelp());
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  Flag& f = it->second;
  // A bool takes a value only after "=": "-v false" sets v to true and leaves "false" as the first
  // plain argument.
  if (f.kind == Kind::kBool) {
    if (!has_value) {
      *f.b = true;
      return true;
    }
    auto b = ParseBool(value);
    if (!b) return Fail(Failf("invalid boolean value " + Quote(value) + " for -" + name + ": parse error"));
    *f.b = *b;
    return true;
  }
  // The next argument is taken even if it starts with "-". An empty value after "=" counts as
  // given, so "-name=" does not reach for it.
  if (!has_value && !rest_.empty()) {
    value = rest_.front();
    rest_.erase(rest_.begin());
    has_value = true;
  }
  if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
  if (f.kind == Kind::kString) {
    *f.s = value;
    return true;
  }
  auto d = ParseDuration(value);
  if (!d) return Fail(Failf("invalid value " + Quote(value) + " for flag -" + name + ": parse error"));
  *f.d = *d;
  return true;
}

// Flags set before an error keep their new values, and a repeated flag ends with its last value.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_ = args;
  for (;;) {
    auto more = ParseOne();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
  }
}

}  // namespace tarvex::formats
