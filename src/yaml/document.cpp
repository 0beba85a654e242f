// Building the node tree of the first YAML document from libyaml's event stream.
#include "yaml/document.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include <yaml.h>

namespace frontd::yaml {

namespace {

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// Saturating, so that the expanded size of a deeply aliased document cannot wrap around.
uint64_t addCapped(uint64_t a, uint64_t b) {
  constexpr uint64_t kCap = uint64_t{1} << 62;
  return (a >= kCap || b >= kCap - a) ? kCap : a + b;
}

// The share of a document's expanded size that may come from alias and merge copies: nearly
// all of a small document, where anchors are meant to be reused, and a tenth of a huge one.
double allowedCopyRatio(uint64_t expandedSize) {
  constexpr double kSmall = 400000, kHuge = 4000000;
  if (expandedSize <= kSmall) return 0.99;
  if (expandedSize >= kHuge) return 0.10;
  return 0.99 - 0.89 * ((static_cast<double>(expandedSize) - kSmall) / (kHuge - kSmall));
}

// libyaml reports problems in the characters (scanner errors) with a mark that has not yet
// moved past the line, so their line is counted from 1; problems in the structure (parser
// errors) carry a mark already on the next token, so their line is counted from 0, falling
// back on the enclosing construct's mark and dropping the line when that is 0 too. Reader
// errors (bad encoding) carry no mark at all.
std::string syntaxErrorText(const yaml_parser_t& parser) {
  if (parser.problem == nullptr) return "yaml: unknown problem parsing YAML content";
  size_t line = 0;
  if (parser.error == YAML_SCANNER_ERROR) {
    line = parser.problem_mark.line + 1;
  } else if (parser.error == YAML_PARSER_ERROR) {
    line = parser.problem_mark.line != 0 ? parser.problem_mark.line : parser.context_mark.line;
  }
  std::string text = "yaml: ";
  if (line != 0) text += "line " + std::to_string(line) + ": ";
  return text + parser.problem;
}

std::string_view textOf(const yaml_char_t* chars) {
  return chars == nullptr ? std::string_view() : reinterpret_cast<const char*>(chars);
}

bool isMergeKey(const Node& key) {
  return key.isScalar() && key.value == "<<" &&
         (key.tag.empty() ? key.plain : key.tag == kMergeTag);
}

class LibyamlParser {
 public:
  explicit LibyamlParser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~LibyamlParser() { yaml_parser_delete(&parser_); }
  LibyamlParser(const LibyamlParser&) = delete;
  LibyamlParser& operator=(const LibyamlParser&) = delete;

  yaml_parser_t& get() { return parser_; }

 private:
  yaml_parser_t parser_{};
};

struct Event {
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&event); }
  yaml_event_t event{};
};

}  // namespace

// Turns events into nodes: containers stay open on a stack until their end event, anchors are
// registered when their node starts so that an alias inside its own anchor is recognised, and
// every alias or merge adds the expanded size of what it copies to a budget.
class TreeBuilder {
 public:
  explicit TreeBuilder(Document& document) : document_(document) {}

  // Takes the next event. done() turns true when the first document or the stream ends.
  Result<void> take(const yaml_event_t& event);
  bool done() const { return done_; }

 private:
  struct Anchored {
    const Node* node;
    bool complete;
  };
  struct Open {
    Node* node;
    std::string anchor;
    const Node* pendingKey = nullptr;
  };

  Node& newNode(Node::Kind kind, const yaml_event_t& event, const yaml_char_t* tag,
                const yaml_char_t* anchor);
  Result<void> openContainer(const yaml_event_t& event);
  Result<void> alias(std::string_view anchor);
  Result<void> close();
  Result<void> applyMerges(Node& mapping);
  Result<void> countCopies(uint64_t copiedNodes);
  uint64_t expandedSize(const Node& node) const { return expandedSize_.at(&node); }
  void attach(const Node& node);

  Document& document_;
  std::vector<Open> open_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::unordered_map<const Node*, uint64_t> expandedSize_;
  uint64_t writtenNodes_ = 0;
  uint64_t copiedNodes_ = 0;
  bool done_ = false;
};

Result<void> TreeBuilder::take(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_DOCUMENT_END_EVENT:
    case YAML_STREAM_END_EVENT:
      done_ = true;
      return {};
    case YAML_ALIAS_EVENT:
      return alias(textOf(event.data.alias.anchor));
    case YAML_SCALAR_EVENT: {
      const auto& scalar = event.data.scalar;
      Node& node = newNode(Node::Kind::Scalar, event, scalar.tag, scalar.anchor);
      node.value.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
      node.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
      expandedSize_[&node] = 1;
      attach(node);
      return {};
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
      return openContainer(event);
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      return close();
    default:
      return {};
  }
}

Node& TreeBuilder::newNode(Node::Kind kind, const yaml_event_t& event, const yaml_char_t* tag,
                           const yaml_char_t* anchor) {
  Node& node = document_.nodes_.emplace_back();
  ++writtenNodes_;
  node.kind = kind;
  node.line = static_cast<int>(event.start_mark.line) + 1;
  node.tag = textOf(tag);
  const bool complete = kind == Node::Kind::Scalar;
  if (anchor != nullptr)
    anchors_.insert_or_assign(std::string(textOf(anchor)), Anchored{&node, complete});
  if (!complete) open_.push_back(Open{&node, std::string(textOf(anchor))});
  return node;
}

Result<void> TreeBuilder::openContainer(const yaml_event_t& event) {
  // libyaml's scanner revisits every open flow level for each token, so nesting costs time
  // with its square; no configuration comes near this depth.
  constexpr size_t kMaxDepth = 1000;
  if (open_.size() >= kMaxDepth) {
    return Error("yaml: line " + std::to_string(event.start_mark.line + 1) +
                 ": exceeded max depth of " + std::to_string(kMaxDepth));
  }
  if (event.type == YAML_SEQUENCE_START_EVENT) {
    newNode(Node::Kind::Sequence, event, event.data.sequence_start.tag,
            event.data.sequence_start.anchor);
  } else {
    newNode(Node::Kind::Mapping, event, event.data.mapping_start.tag,
            event.data.mapping_start.anchor);
  }
  return {};
}

Result<void> TreeBuilder::alias(std::string_view anchor) {
  ++writtenNodes_;
  auto found = anchors_.find(std::string(anchor));
  if (found == anchors_.end()) {
    return Error("yaml: unknown anchor '" + std::string(anchor) + "' referenced");
  }
  if (!found->second.complete) {
    return Error("yaml: anchor '" + std::string(anchor) + "' value contains itself");
  }
  const Node& target = *found->second.node;
  if (Result<void> counted = countCopies(expandedSize(target)); !counted) return counted;
  attach(target);
  return {};
}

Result<void> TreeBuilder::close() {
  Open frame = std::move(open_.back());
  open_.pop_back();
  Node& node = *frame.node;
  uint64_t size = 1;
  if (node.isMapping()) {
    if (Result<void> merged = applyMerges(node); !merged) return merged;
    for (const auto& [key, value] : node.pairs) {
      size = addCapped(size, addCapped(expandedSize(*key), expandedSize(*value)));
    }
  } else {
    for (const Node* item : node.items) size = addCapped(size, expandedSize(*item));
  }
  expandedSize_[&node] = size;
  if (auto anchored = anchors_.find(frame.anchor);
      anchored != anchors_.end() && anchored->second.node == &node) {
    anchored->second.complete = true;
  }
  attach(node);
  return {};
}

// YAML merge keys (https://yaml.org/type/merge.html): the pairs of the merged mappings are
// added for the keys that the mapping itself lacks; of several merged mappings the earlier one
// wins, and of several "<<" keys the later one, as for any repeated key.
Result<void> TreeBuilder::applyMerges(Node& mapping) {
  std::vector<const Node*> sources;
  std::vector<Node::Pair> ownPairs;
  for (auto pair = mapping.pairs.rbegin(); pair != mapping.pairs.rend(); ++pair) {
    if (!isMergeKey(*pair->first)) {
      ownPairs.push_back(*pair);
      continue;
    }
    const Node& value = *pair->second;
    const std::vector<const Node*> single{&value};
    for (const Node* source : value.isSequence() ? value.items : single) {
      if (!source->isMapping()) {
        return Error("yaml: map merge requires map or sequence of maps as the value");
      }
      sources.push_back(source);
    }
  }
  if (sources.empty()) return {};
  std::reverse(ownPairs.begin(), ownPairs.end());

  std::unordered_set<std::string_view> taken;
  for (const auto& [key, value] : ownPairs) {
    if (key->isScalar()) taken.insert(key->value);
  }
  std::vector<Node::Pair> pairs;
  uint64_t copied = 0;
  for (const Node* source : sources) {
    // Within one source its last pair of a key is the one that counts.
    const size_t chunkStart = pairs.size();
    for (auto pair = source->pairs.rbegin(); pair != source->pairs.rend(); ++pair) {
      if (pair->first->isScalar() && !taken.insert(pair->first->value).second) continue;
      pairs.push_back(*pair);
      copied =
          addCapped(copied, addCapped(expandedSize(*pair->first), expandedSize(*pair->second)));
    }
    std::reverse(pairs.begin() + static_cast<std::ptrdiff_t>(chunkStart), pairs.end());
  }
  pairs.insert(pairs.end(), ownPairs.begin(), ownPairs.end());
  mapping.pairs = std::move(pairs);
  return countCopies(copied);
}

// Aliases share nodes, so the tree itself stays small, but whoever walks it visits every copy:
// a document whose walk would be mostly copies is refused before it is handed out.
Result<void> TreeBuilder::countCopies(uint64_t copiedNodes) {
  copiedNodes_ = addCapped(copiedNodes_, copiedNodes);
  const uint64_t expanded = addCapped(writtenNodes_, copiedNodes_);
  if (copiedNodes_ > 100 && expanded > 1000 &&
      static_cast<double>(copiedNodes_) / static_cast<double>(expanded) >
          allowedCopyRatio(expanded)) {
    return Error("yaml: document contains excessive aliasing");
  }
  return {};
}

void TreeBuilder::attach(const Node& node) {
  if (open_.empty()) {
    document_.root_ = &node;
    return;
  }
  Open& parent = open_.back();
  if (parent.node->isSequence()) {
    parent.node->items.push_back(&node);
  } else if (parent.pendingKey == nullptr) {
    parent.pendingKey = &node;
  } else {
    parent.node->pairs.emplace_back(parent.pendingKey, &node);
    parent.pendingKey = nullptr;
  }
}

Result<Document> parseDocument(std::string_view text) {
  LibyamlParser parser(text);
  Document document;
  TreeBuilder builder(document);
  while (!builder.done()) {
    Event next;
    if (yaml_parser_parse(&parser.get(), &next.event) == 0) {
      return Error(syntaxErrorText(parser.get()));
    }
    if (Result<void> taken = builder.take(next.event); !taken) return taken.error();
  }
  // What follows the first document must be the start of another or the end of the stream.
  // Reading that one event makes libyaml report a broken rest ("did not find expected
  // <document start>" for keys indented less than the first ones) instead of dropping it.
  if (document.root() != nullptr) {
    Event next;
    if (yaml_parser_parse(&parser.get(), &next.event) == 0) {
      return Error(syntaxErrorText(parser.get()));
    }
  }
  return document;
}

}  // namespace frontd::yaml
