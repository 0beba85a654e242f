// Type errors of a decoding, collected so that one report names all of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "yaml/document.hpp"

namespace frontd::yaml {

class TypeErrors {
 public:
  // Records that node cannot be decoded into a target of the type named targetType ("int",
  // "string", a record's name). The decoding goes on.
  void add(const Node& node, std::string_view targetType);
  // Records that node has the right type but a value its target refuses, as
  // "line N: invalid value `VALUE`: REASON" (VALUE cut as for a type error).
  void addInvalid(const Node& node, std::string_view reason);

  bool empty() const { return errors_.empty(); }

  // "yaml: unmarshal errors:" and, for each error in document order, a line break and
  // "  line N: cannot unmarshal TAG VALUE into TYPE": TAG as shortTag gives it, VALUE empty for
  // a mapping or a sequence and otherwise a blank and the scalar between grave accents, cut to
  // its first 7 characters and "..." when longer than 10.
  Error error() const;

 private:
  struct Entry {
    int line;
    std::string text;
  };
  std::vector<Entry> errors_;
};

}  // namespace frontd::yaml
