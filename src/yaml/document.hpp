// A YAML document as a tree of nodes with line marks, built from libyaml's events.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace frontd::yaml {

// One node of the tree. Aliases are resolved to the node that their anchor names, so a node may
// be reached from several parents; merge keys ("<<") are already applied to the mappings.
struct Node {
  enum class Kind { Scalar, Mapping, Sequence };
  using Pair = std::pair<const Node*, const Node*>;

  Kind kind = Kind::Scalar;
  int line = 0;  // the line where the node starts, counted from 1
  std::string
      tag;  // the explicit tag with its handle expanded ("tag:yaml.org,2002:str"); "" if none
  std::string value;               // Scalar: the characters after quoting and escapes are resolved
  bool plain = true;               // Scalar: written without quotes and without a block indicator
  std::vector<Pair> pairs;         // Mapping: key and value in document order
  std::vector<const Node*> items;  // Sequence: the items in document order

  bool isScalar() const { return kind == Kind::Scalar; }
  bool isMapping() const { return kind == Kind::Mapping; }
  bool isSequence() const { return kind == Kind::Sequence; }
};

// The first document of a YAML stream. Owns its nodes; the pointers between them stay valid
// for the document's lifetime, moves included.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;  // the nodes point at each other
  Document& operator=(const Document&) = delete;

  // The top node, or nullptr when the stream holds no document (empty or only comments).
  const Node* root() const { return root_; }

 private:
  friend class TreeBuilder;
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
};

// Parses the first document of text; further documents are not read. Errors:
//   "yaml: line N: <libyaml's problem>" for syntax errors (see syntaxErrorText),
//   "yaml: unknown anchor 'A' referenced", "yaml: anchor 'A' value contains itself",
//   "yaml: document contains excessive aliasing" when aliases and merges would expand the
//   document far beyond its written size (so a billion-laughs document is refused),
//   "yaml: map merge requires map or sequence of maps as the value",
//   "yaml: line N: exceeded max depth of 1000" for mappings and sequences nested deeper.
Result<Document> parseDocument(std::string_view text);

}  // namespace frontd::yaml
