// Collected YAML type errors and their report.
#include "yaml/type_errors.hpp"

#include <algorithm>

#include "yaml/scalar.hpp"

namespace frontd::yaml {

namespace {

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The scalar between grave accents, counted in characters (UTF-8 code points) so that a
// shortened value never ends inside a character.
std::string quotedValue(std::string_view value) {
  constexpr size_t kLongest = 10, kKept = 7;
  const auto characters = static_cast<size_t>(
      std::count_if(value.begin(), value.end(), [](char c) { return !isUtf8Continuation(c); }));
  if (characters <= kLongest) return " `" + std::string(value) + "`";
  size_t end = 0;
  for (size_t kept = 0; end < value.size(); ++end) {
    if (!isUtf8Continuation(value[end]) && kept++ == kKept) break;
  }
  return " `" + std::string(value.substr(0, end)) + "...`";
}

}  // namespace

void TypeErrors::add(const Node& node, std::string_view targetType) {
  std::string text = "line " + std::to_string(node.line) + ": cannot unmarshal " + shortTag(node);
  if (node.isScalar()) text += quotedValue(node.value);
  text += " into ";
  text += targetType;
  errors_.push_back(Entry{node.line, std::move(text)});
}

void TypeErrors::addInvalid(const Node& node, std::string_view reason) {
  std::string text = "line " + std::to_string(node.line) + ": invalid value" +
                     quotedValue(node.value) + ": " + std::string(reason);
  errors_.push_back(Entry{node.line, std::move(text)});
}

Error TypeErrors::error() const {
  // Decoding follows the document except where aliases and merges reach back to earlier lines.
  std::vector<Entry> ordered = errors_;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Entry& a, const Entry& b) { return a.line < b.line; });
  std::string text = "yaml: unmarshal errors:";
  for (const Entry& entry : ordered) text += "\n  " + entry.text;
  return Error(std::move(text));
}

}  // namespace frontd::yaml
