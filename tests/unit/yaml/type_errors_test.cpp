// The report of collected type errors.
#include "yaml/type_errors.hpp"

#include <gtest/gtest.h>

namespace frontd::yaml {
namespace {

TEST(TypeErrors, LinesTagsAndShortenedValues) {
  Result<Document> document = parseDocument(
      "a: &late {x: 1}\n"
      "b: 'abcdefghij'\n"
      "c: abcdefghijk\n"
      "d: [1]\n"
      "e: \"äöüßäöüßäöü\"\n"
      "f: !!binary aGVsbG8=\n"
      "g: *late\n");
  ASSERT_TRUE(document.ok()) << document.error().text();
  const auto& pairs = document->root()->pairs;
  TypeErrors errors;
  EXPECT_TRUE(errors.empty());
  for (size_t i = 1; i < pairs.size(); ++i) errors.add(*pairs[i].second, "int");
  errors.add(*pairs[0].first, "frontd.Thing");
  EXPECT_FALSE(errors.empty());
  // Sorted by line, and in the order added within a line: the alias on line 7 reports the
  // anchored mapping of line 1.
  EXPECT_EQ(errors.error().text(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!map into int\n"
            "  line 1: cannot unmarshal !!str `a` into frontd.Thing\n"
            "  line 2: cannot unmarshal !!str `abcdefghij` into int\n"
            "  line 3: cannot unmarshal !!str `abcdefg...` into int\n"
            "  line 4: cannot unmarshal !!seq into int\n"
            "  line 5: cannot unmarshal !!str `äöüßäöü...` into int\n"
            "  line 6: cannot unmarshal !!binary `aGVsbG8=` into int");
}

}  // namespace
}  // namespace frontd::yaml
