// A command-line option parser.
#include "options/flag_set.hpp"

#include <utility>

#include "base/quote.hpp"
#include "options/parse_int.hpp"

namespace frontd::options {

// Turns command-line words into writes through pointers to the caller's variables. Declaring an
// option fills options_, a map ordered by name that parseOne searches and usage lists. parse calls
// parseOne until it reports Done or an error; parseOne shortens the span it is given as it takes
// words, so whatever is left at Done becomes remaining(). Apart from a request for help, errors go
// through fail, which prints the message and the listing before handing back the Error.
FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(&output) {}

void FlagSet::stringOption(std::string& target, std::string name, std::string defaultValue,
                           std::string usage) {
  // Copied before the next statement moves defaultValue into the option.
  target = defaultValue;
  options_.insert_or_assign(std::move(name), Option{Kind::Text, std::move(usage),
                                                    std::move(defaultValue), &target, nullptr});
}

void FlagSet::int64Option(int64_t& target, std::string name, int64_t defaultValue,
                          std::string usage) {
  target = defaultValue;
  options_.insert_or_assign(
      std::move(name),
      Option{Kind::Int64, std::move(usage), std::to_string(defaultValue), nullptr, &target});
}

Result<void> FlagSet::parse(std::span<const std::string> args) {
  // Cleared first, so a failed parse leaves no words from an earlier call. Options read before the
  // failing word keep their new values.
  remaining_.clear();
  std::span<const std::string> words = args;
  for (;;) {
    Result<Step> step = parseOne(words);
    if (!step) return step.error();
    if (*step == Step::Done) break;
  }
  remaining_.assign(words.begin(), words.end());
  return {};
}

// Reads one option and its value from the front of words, or recognises the end of the options.
Result<FlagSet::Step> FlagSet::parseOne(std::span<const std::string>& words) {
  if (words.empty()) return Step::Done;
  const std::string& word = words.front();
  if (word.size() < 2 || word[0] != '-') return Step::Done;
  size_t hyphens = 1;
  if (word[1] == '-') {
    hyphens = 2;
    if (word.size() == 2) {
      words = words.subspan(1);
      return Step::Done;
    }
  }
  std::string_view name = std::string_view(word).substr(hyphens);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
  // word and name still view the caller's string, which shortening the span does not touch.
  words = words.subspan(1);

  // The first "=" after the first character splits name and value.
  bool hasValue = false;
  std::string_view value;
  // "-name=a=b" gives the value "a=b". "-name=" gives an empty value but still sets hasValue, so
  // the following word is not taken as the value.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }

  auto it = options_.find(name);
  if (it == options_.end()) {
    if (name == "help" || name == "h") {
      *output_ << usage();
      return Error(std::string(kHelpRequested));
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }
  if (!hasValue && !words.empty()) {
    value = words.front();
    words = words.subspan(1);
    hasValue = true;
  }
  if (!hasValue) return fail("flag needs an argument: -" + std::string(name));

  Option& option = it->second;
  if (option.kind == Kind::Text) {
    option.text->assign(value);
    return Step::Parsed;
  }
  // The variable is written only on Ok, so a rejected number leaves it as it was.
  ParsedInt parsed = parseInt64(value);
  switch (parsed.outcome) {
    case IntSyntax::Ok:
      *option.number = parsed.value;
      return Step::Parsed;
    case IntSyntax::ParseError:
      return fail("invalid value " + quote(value) + " for flag -" + std::string(name) +
                  ": parse error");
    case IntSyntax::OutOfRange:
      break;
  }
  return fail("invalid value " + quote(value) + " for flag -" + std::string(name) +
              ": value out of range");
}

Error FlagSet::fail(std::string message) {
  *output_ << message << '\n' << usage();
  // Moved only here, after the text has been written out.
  return Error(std::move(message));
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name + (option.kind == Kind::Text ? " string" : " int");
    out += "\n    \t";
    // A usage text of several lines keeps each line under the option.
    for (char c : option.usage) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    // Integer defaults are stored as decimal text, so zero is recognised by comparing with "0"; a
    // default of 8080 adds " (default 8080)".
    if (option.kind == Kind::Text && !option.defaultValue.empty()) {
      out += " (default " + quote(option.defaultValue) + ")";
    } else if (option.kind == Kind::Int64 && option.defaultValue != "0") {
      out += " (default " + option.defaultValue + ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace frontd::options
