// A command-line option parser with the syntax and messages of Go's flag
// package: -name or --name, a value after '=' or as the next argument, bare
// booleans, parsing stops at the first non-option or after "--". Errors write
// their message and the usage listing to the output and are returned.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace tarvex::formats {

// The error returned for -h / -help / --h / --help.
const base::Error& ErrHelp();

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  FlagSet(std::string name, Output output);

  // Registration returns a pointer that holds the value once parsed; it stays
  // valid for the life of the FlagSet.
  const std::string* String(const std::string& name, std::string def, std::string usage);
  const base::Duration* DurationFlag(const std::string& name, base::Duration def, std::string usage);
  const bool* Bool(const std::string& name, bool def, std::string usage);
  // Leaves the default of `name` out of the usage listing.
  void HideDefault(const std::string& name);
  // Shows `text` as the default of `name` in the usage listing (a value
  // with its secrets masked, say); the default itself is unchanged.
  void ShowDefaultAs(const std::string& name, std::string text);
  // Leaves `name` out of the usage listing altogether: an option a user
  // turns on knowingly, documented elsewhere. It parses as any other.
  void Unlisted(const std::string& name);

  base::Status Parse(const std::vector<std::string>& args);
  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and one entry per option in lexical order.
  std::string Usage() const;

 private:
  enum class Kind { kString, kDuration, kBool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::optional<std::string> shown_default;
    bool hide_default = false;
    bool unlisted = false;
    std::unique_ptr<std::string> s;
    std::unique_ptr<base::Duration> d;
    std::unique_ptr<bool> b;
  };
  base::Error Failf(std::string message);
  // Returns true when an option was consumed, false when parsing stops.
  base::Result<bool> ParseOne();

  std::string name_;
  Output output_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tarvex::formats
