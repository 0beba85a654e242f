// Tests of the worker's kept back-end URLs: a text finds only its own URL, however many
// targets come and go.
#include "upstream/parsed_targets.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace frontd::upstream {
namespace {

std::string hostOf(size_t i) { return "10.0.0." + std::to_string(i) + ":80"; }
std::string targetText(size_t i) { return "http://" + hostOf(i) + "/p"; }

TEST(ParsedTargets, FindsTheLastKeptTextsEachWithItsOwnURL) {
  ParsedTargets kept;
  const size_t count = ParsedTargets::kKept + 3;
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) texts.push_back(targetText(i));

  // Three rounds over more texts than are kept: every find gives the URL of its own text or
  // nothing, and what was just kept, with the kKept before it, is found.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < count; ++i) {
      std::shared_ptr<const url::URL> found = kept.find(texts[i]);
      if (found) {
        EXPECT_EQ(found->host, hostOf(i)) << texts[i];
      } else {
        EXPECT_EQ(kept.keep(texts[i], url::parse(texts[i]).value())->host, hostOf(i));
      }
      for (size_t back = 0; back < ParsedTargets::kKept; ++back) {
        if (round == 0 && back > i) break;
        const size_t recent = (i + count - back) % count;
        std::shared_ptr<const url::URL> again = kept.find(texts[recent]);
        ASSERT_NE(again, nullptr) << texts[recent] << " after keeping " << texts[i];
        EXPECT_EQ(again->host, hostOf(recent));
        EXPECT_EQ(again->path, "/p");
      }
    }
  }
  // The oldest is gone once kKept others came after it; a text never kept is not found.
  EXPECT_EQ(kept.find(texts[(count - ParsedTargets::kKept - 1) % count]), nullptr);
  EXPECT_EQ(kept.find("http://10.0.0.1:80"), nullptr);
}

TEST(ParsedTargets, AURLHeldByARequestOutlivesItsReplacement) {
  ParsedTargets kept;
  std::shared_ptr<const url::URL> held =
      kept.keep(targetText(0), url::parse(targetText(0)).value());
  for (size_t i = 1; i <= ParsedTargets::kKept; ++i) {
    kept.keep(targetText(i), url::parse(targetText(i)).value());
  }
  EXPECT_EQ(kept.find(targetText(0)), nullptr);
  EXPECT_EQ(held->host, hostOf(0));
  EXPECT_EQ(held->path, "/p");
}

}  // namespace
}  // namespace frontd::upstream
