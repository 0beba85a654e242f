// The node tree: syntax errors with their lines, anchors, aliases, merge keys, documents.
#include "yaml/document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace frontd::yaml {
namespace {

// A compact form of a tree: plain scalars bare, other scalars in single quotes, tags in front.
std::string render(const Node& node) {
  std::string out = node.tag.empty() ? "" : "<" + node.tag + ">";
  if (node.isScalar()) return out + (node.plain ? node.value : "'" + node.value + "'");
  if (node.isSequence()) {
    out += "[";
    for (const Node* item : node.items) out += (out.back() == '[' ? "" : ", ") + render(*item);
    return out + "]";
  }
  out += "{";
  for (const auto& [key, value] : node.pairs) {
    out += (out.back() == '{' ? "" : ", ") + render(*key) + ": " + render(*value);
  }
  return out + "}";
}

std::string parsedOrError(const std::string& text) {
  Result<Document> document = parseDocument(text);
  if (!document) return "error: " + document.error().text();
  return document->root() == nullptr ? "no document" : render(*document->root());
}

struct Row {
  const char* input;
  const char* want;
};

TEST(ParseDocument, SyntaxErrorsNameTheirLine) {
  const Row rows[] = {
      // Problems in the characters: the line counted from 1.
      {"a: b: c", "error: yaml: line 1: mapping values are not allowed in this context"},
      {"a: 1\nb: c: d", "error: yaml: line 2: mapping values are not allowed in this context"},
      {"key: @x", "error: yaml: line 1: found character that cannot start any token"},
      {"a:\n\tb: 1", "error: yaml: line 2: found character that cannot start any token"},
      {"a: \"abc", "error: yaml: line 1: found unexpected end of stream"},
      // Problems in the structure: the line counted from 0, else the enclosing construct's.
      {"a:\n  b: 1\n c: 2", "error: yaml: line 2: did not find expected key"},
      {"a: 1\n- b", "error: yaml: line 1: did not find expected key"},
      {"- a\nb: 1", "error: yaml: line 1: did not find expected '-' indicator"},
      {"x: 1\ny:\n  - [a, b\nz: 2", "error: yaml: line 3: did not find expected ',' or ']'"},
      {"[a, b", "error: yaml: line 1: did not find expected ',' or ']'"},  // at the end's line
      {"{a: 1, b: 2]", "error: yaml: did not find expected ',' or '}'"},
      // What follows the first document must start another one.
      {"  a: 1\nb: 2", "error: yaml: line 1: did not find expected <document start>"},
      // Bad characters carry no position.
      {"a: \x01", "error: yaml: control characters are not allowed"},
      {"a: \xff", "error: yaml: invalid leading UTF-8 octet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(parsedOrError(row.input), row.want);
  }
}

TEST(ParseDocument, DocumentsAndScalars) {
  const Row rows[] = {
      {"", "no document"},
      {"# only a comment\n\n", "no document"},
      {"---\n", ""},
      {"a: 1\n---\nb: 2\n", "{a: 1}"},
      {"a: 1\n---\n: : bad: [\n", "{a: 1}"},  // a further document is not read
      {"a: 'x'\nb: \"y\\tz\"\nc: |\n  lit\nd:\n", "{a: 'x', b: 'y\tz', c: 'lit\n', d: }"},
      {"a: !!str 1\nb: !custom x\n!!map {}: [1, {c: d}]",
       "{a: <tag:yaml.org,2002:str>1, b: <!custom>x, <tag:yaml.org,2002:map>{}: [1, {c: d}]}"},
      {"a: 1\na: 2", "{a: 1, a: 2}"},  // repeated keys are kept for the decoder to weigh
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(parsedOrError(row.input), row.want);
  }
}

TEST(ParseDocument, AnchorsAliasesAndMerges) {
  const Row rows[] = {
      {"a: &x [1, 2]\nb: *x", "{a: [1, 2], b: [1, 2]}"},
      {"a: &x 1\na2: *x\nb: &x 2\nc: *x", "{a: 1, a2: 1, b: 2, c: 2}"},  // redefined anchor
      {"a: *x", "error: yaml: unknown anchor 'x' referenced"},
      {"a: &x [*x]", "error: yaml: anchor 'x' value contains itself"},
      {"a: &x {b: {c: *x}}", "error: yaml: anchor 'x' value contains itself"},
      // Own keys win over merged ones, wherever "<<" stands.
      {"d: &d {a: 1, b: 1}\ne: {b: 2, <<: *d, c: 2}", "{d: {a: 1, b: 1}, e: {a: 1, b: 2, c: 2}}"},
      // Of several merged mappings the earlier wins; of a mapping's repeated key, its last.
      {"p: &p {a: 1, a: 3}\nq: &q {a: 2, b: 2}\nr: {<<: [*p, *q]}",
       "{p: {a: 1, a: 3}, q: {a: 2, b: 2}, r: {a: 3, b: 2}}"},
      {"r: {<<: {a: 1}, x: 0}", "{r: {a: 1, x: 0}}"},
      {"r: {'<<': {a: 1}}", "{r: {'<<': {a: 1}}}"},  // a quoted "<<" is an ordinary key
      {"r: {<<: 5}", "error: yaml: map merge requires map or sequence of maps as the value"},
      {"r: {<<: [{a: 1}, 5]}",
       "error: yaml: map merge requires map or sequence of maps as the value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(parsedOrError(row.input), row.want);
  }
}

TEST(ParseDocument, LinesOfNodesAndSharedAliases) {
  Result<Document> document = parseDocument("a:\n  - x\n  - &y {k: v}\nb: *y\n");
  ASSERT_TRUE(document.ok()) << document.error().text();
  const Node& root = *document->root();
  ASSERT_EQ(root.pairs.size(), 2u);
  const Node& list = *root.pairs[0].second;
  EXPECT_EQ(root.line, 1);
  EXPECT_EQ(list.line, 2);
  EXPECT_EQ(list.items[1]->line, 3);
  EXPECT_EQ(root.pairs[1].first->line, 4);
  EXPECT_EQ(root.pairs[1].second, list.items[1]);  // the alias is the anchored node itself
}

// Nine levels of nine aliases each would expand to 10^9 nodes.
std::string billionLaughs() {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string previous = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) text += (i ? ", " : "") + previous;
    text += "]\n";
  }
  return text;
}

// Each mapping merges the one before and adds a key: the copies grow with the square.
std::string mergeChain(int length) {
  std::string text = "m0: &m0 {k0: 0}\n";
  for (int i = 1; i < length; ++i) {
    const std::string n = std::to_string(i);
    text += "m" + n + ": &m" + n + " {<<: *m" + std::to_string(i - 1) + ", k" + n + ": 0}\n";
  }
  return text;
}

// Many endpoints sharing one set of defaults, as real files use anchors.
std::string sharedDefaults(int endpoints) {
  std::string text = "defaults: &d {to: 'http://127.0.0.1:8080', redir: no, basicauth: 'a:b'}\n";
  for (int i = 0; i < endpoints; ++i) {
    text += "e" + std::to_string(i) + ": {<<: *d, to: x}\nf" + std::to_string(i) + ": *d\n";
  }
  return text;
}

TEST(ParseDocument, ExcessiveAliasingIsRefused) {
  const std::string excessive = "error: yaml: document contains excessive aliasing";
  EXPECT_EQ(parsedOrError(billionLaughs()), excessive);
  EXPECT_EQ(parsedOrError(mergeChain(3000)), excessive);
  EXPECT_TRUE(parseDocument(mergeChain(20)).ok());
  Result<Document> shared = parseDocument(sharedDefaults(2000));
  ASSERT_TRUE(shared.ok()) << shared.error().text();
  EXPECT_EQ(shared->root()->pairs.size(), 4001u);
}

TEST(ParseDocument, NestingIsBounded) {
  auto nested = [](int depth) {
    return "a: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  EXPECT_TRUE(parseDocument(nested(999)).ok());
  EXPECT_EQ(parsedOrError("\n" + nested(100000)),
            "error: yaml: line 2: exceeded max depth of 1000");
}

TEST(ParseDocument, DocumentOutlivesMove) {
  Result<Document> parsed = parseDocument("a: &x [1]\nb: *x");
  ASSERT_TRUE(parsed.ok());
  Document moved = std::move(parsed).value();
  EXPECT_EQ(render(*moved.root()), "{a: [1], b: [1]}");
}

}  // namespace
}  // namespace frontd::yaml
