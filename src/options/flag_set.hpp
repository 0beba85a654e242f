// A command-line option parser: named text and integer options bound to variables.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace frontd::options {

// The error text of a request for help: -h, -help, --h or --help when no option of that name is
// declared.
inline constexpr std::string_view kHelpRequested = "flag: help requested";

// A set of options named after a program. Declaring an option writes its default into the bound
// variable; parse writes each given value over it. The variables must outlive the set. Not for
// use by several threads at once.
//
// Words are read in order. An option is "-name value" or "-name=value", with one or two leading
// hyphens alike; its value may be any word, one beginning with a hyphen included. The word "--"
// (consumed), a lone "-" or the first word not beginning with a hyphen ends the options; that word
// and all after it are left in remaining(). An option given more than once keeps its last value.
//
// On an error, parse writes the message and a line feed to the output stream, then the usage
// listing, and returns the message as the error:
//   "flag provided but not defined: -NAME"
//   "flag needs an argument: -NAME"                      (an option is the last word)
//   "invalid value \"VALUE\" for flag -NAME: REASON"    (VALUE quoted as quote() does; REASON
//                                                        "parse error" or "value out of range")
//   "bad flag syntax: WORD"                              (the name begins with "-" or "=")
// A request for help writes the listing alone and returns kHelpRequested.
class FlagSet {
 public:
  // name: the program name as invoked, shown in the usage heading; output receives messages and
  // the listing.
  explicit FlagSet(std::string name, std::ostream& output = std::cerr);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares a text option ("-name string" in the listing). name is non-empty and holds no
  // leading "-" and no "="; declaring a name again replaces the earlier option.
  void stringOption(std::string& target, std::string name, std::string defaultValue,
                    std::string usage);
  // Declares a signed 64-bit integer option ("-name int") with the syntax of parseInt64.
  void int64Option(int64_t& target, std::string name, int64_t defaultValue, std::string usage);

  // Parses the words after the program name. A value that fails to parse leaves its variable
  // unchanged.
  Result<void> parse(std::span<const std::string> args);

  // The words after the end of the options, once parse has succeeded.
  const std::vector<std::string>& remaining() const { return remaining_; }

  // The usage listing: "Usage of NAME:" ("Usage:" for an empty name), then for each option in
  // order of name "  -NAME KIND" and "    \t" + usage, with " (default %q)" for a text option
  // whose default is not empty and " (default N)" for an integer option whose default is not 0.
  std::string usage() const;

 private:
  enum class Kind { Text, Int64 };
  struct Option {
    Kind kind;
    std::string usage;
    std::string defaultValue;  // as the listing writes it, before quoting
    std::string* text = nullptr;
    int64_t* number = nullptr;
  };

  enum class Step { Parsed, Done };
  Result<Step> parseOne(std::span<const std::string>& words);
  Error fail(std::string message);

  std::string name_;
  std::ostream* output_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> remaining_;
};

}  // namespace frontd::options
