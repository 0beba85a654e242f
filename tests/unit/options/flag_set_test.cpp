// The command-line option parser: words to values, messages and the usage listing.
#include "options/flag_set.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace frontd::options {
namespace {

// A program's options: two texts without default, one with, one integer.
struct Options {
  std::string crt, key, f;
  // Starts at a value that differs from the declared default, so a 56112 seen later must have been
  // written by declare.
  int64_t p = -1;
};

// The listing is ordered by name (crt, f, key, p), not in the order declare uses. The empty
// defaults of crt and key get no note. A text default is shown in quotes, an integer one bare.
const char kUsage[] =
    "Usage of prog:\n"
    "  -crt string\n"
    "    \tpath to .crt\n"
    "  -f string\n"
    "    \tfile of {domain:{\"\":{\"\": {to:\"\", basicAuth:\"\"}}}} (default \"/dev/null\")\n"
    "  -key string\n"
    "    \tpath to .key\n"
    "  -p int\n"
    "    \tport to listen on (default 56112)\n";

// The set keeps hold of the fields it is given: parse later writes into them without being passed
// the Options. So o must live as long as fs is used for parsing. The order here (crt, key, p, f)
// differs from the listing's on purpose of the check, which expects sorted names.
void declare(FlagSet& fs, Options& o) {
  fs.stringOption(o.crt, "crt", "", "path to .crt");
  fs.stringOption(o.key, "key", "", "path to .key");
  fs.int64Option(o.p, "p", 56112, "port to listen on");
  // Quotes inside a usage text reach the listing as they are; just the default value is quoted and
  // escaped there.
  fs.stringOption(o.f, "f", "/dev/null", R"(file of {domain:{"":{"": {to:"", basicAuth:""}}}})");
}

// Brackets keep empty words and word boundaries visible: the words "", "-p", "2" give "[][-p][2]",
// while no words at all give "".
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

// Nothing is parsed here: the values must be in place as soon as the options are declared.
TEST(FlagSet, DeclaringWritesDefaults) {
  std::ostringstream out;
  FlagSet fs("prog", out);
  Options o;
  // An empty default must overwrite too; without this old value, a declaration that skipped empty
  // defaults would pass unnoticed.
  o.crt = "stale";
  declare(fs, o);
  EXPECT_EQ(o.crt, "");
  EXPECT_EQ(o.key, "");
  EXPECT_EQ(o.p, 56112);
  EXPECT_EQ(o.f, "/dev/null");
}

struct Row {
  // Just the words after the program name: the first one is already read as an option.
  std::vector<std::string> args;
  std::string error;  // empty: parse succeeds
  std::string crt, key, f;
  int64_t p;
  // Compared for rows that parse; in the error rows it is left empty and not looked at.
  std::string remaining;  // the words left after the options, each in brackets
};

// Each row runs with its own set, stream and values, so nothing carries over. For example, in "-p
// 1 x -p 2" the first -p takes 1, then x is no option and ends the parsing: p stays 1 and
// "[x][-p][2]" remains. The two out-of-range rows lie one past either end of int64_t.
TEST(FlagSet, ParseTable) {
  // The default of f, expected wherever a row does not set it. An explicit empty value still
  // replaces it, as the row with "-f" and "" expects.
  const std::string dn = "/dev/null";
  // clang-format off
  const Row rows[] = {
      // Values: next word, or after "=", with one or two hyphens.
      {{},                           "", "",      "",     dn,     56112, ""},
      {{"-p", "8080"},               "", "",      "",     dn,     8080,  ""},
      {{"--p", "8080"},              "", "",      "",     dn,     8080,  ""},
      {{"-p=8080"},                  "", "",      "",     dn,     8080,  ""},
      {{"--p=8080"},                 "", "",      "",     dn,     8080,  ""},
      {{"-p", "0x1F90"},             "", "",      "",     dn,     8080,  ""},
      {{"-p", "8_080"},              "", "",      "",     dn,     8080,  ""},
      {{"-p", "-1"},                 "", "",      "",     dn,     -1,    ""},
      {{"-crt", "a.pem", "-key", "a.key"}, "", "a.pem", "a.key", dn, 56112, ""},
      {{"-crt=a=b"},                 "", "a=b",   "",     dn,     56112, ""},
      {{"-crt="},                    "", "",      "",     dn,     56112, ""},
      {{"-f", ""},                   "", "",      "",     "",     56112, ""},
      // A value may look like an option.
      {{"-crt", "-key"},             "", "-key",  "",     dn,     56112, ""},
      {{"-crt", "--"},               "", "--",    "",     dn,     56112, ""},
      {{"-f", "-"},                  "", "",      "",     "-",    56112, ""},
      // The last value wins.
      {{"-p", "1", "-p", "2"},       "", "",      "",     dn,     2,     ""},
      {{"-f", "a", "--f=b"},         "", "",      "",     "b",    56112, ""},
      // The end of the options.
      {{"-p", "1", "x", "-p", "2"},  "", "",      "",     dn,     1,     "[x][-p][2]"},
      {{"--", "-p", "2"},            "", "",      "",     dn,     56112, "[-p][2]"},
      {{"-p", "3", "--", "--"},      "", "",      "",     dn,     3,     "[--]"},
      {{"-", "-p", "2"},             "", "",      "",     dn,     56112, "[-][-p][2]"},
      {{"", "-p", "2"},              "", "",      "",     dn,     56112, "[][-p][2]"},
      {{"x", "-x"},                  "", "",      "",     dn,     56112, "[x][-x]"},
      // Errors.
      {{"-x"},             "flag provided but not defined: -x",                 "", "", dn, 56112, ""},
      {{"--x=1"},          "flag provided but not defined: -x",                 "", "", dn, 56112, ""},
      {{"-x=a=b"},         "flag provided but not defined: -x",                 "", "", dn, 56112, ""},
      {{"-P", "1"},        "flag provided but not defined: -P",                 "", "", dn, 56112, ""},
      {{"-hh"},            "flag provided but not defined: -hh",                "", "", dn, 56112, ""},
      {{"-p"},             "flag needs an argument: -p",                        "", "", dn, 56112, ""},
      {{"--crt"},          "flag needs an argument: -crt",                      "", "", dn, 56112, ""},
      {{"-p", "abc"},      "invalid value \"abc\" for flag -p: parse error",    "", "", dn, 56112, ""},
      {{"-p="},            "invalid value \"\" for flag -p: parse error",       "", "", dn, 56112, ""},
      {{"-p", "--"},       "invalid value \"--\" for flag -p: parse error",     "", "", dn, 56112, ""},
      {{"-p", "a\"\\\n"},  "invalid value \"a\\\"\\\\\\n\" for flag -p: parse error", "", "", dn, 56112, ""},
      {{"-p", "1_"},       "invalid value \"1_\" for flag -p: parse error",     "", "", dn, 56112, ""},
      {{"-p", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -p: value out of range", "", "", dn, 56112, ""},
      {{"--p=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -p: value out of range", "", "", dn, 56112, ""},
      {{"---p"},           "bad flag syntax: ---p",                             "", "", dn, 56112, ""},
      {{"-=p"},            "bad flag syntax: -=p",                              "", "", dn, 56112, ""},
      {{"--=p"},           "bad flag syntax: --=p",                             "", "", dn, 56112, ""},
      {{"-="},             "bad flag syntax: -=",                               "", "", dn, 56112, ""},
      {{"-h"},             "flag: help requested",                              "", "", dn, 56112, ""},
      {{"-help"},          "flag: help requested",                              "", "", dn, 56112, ""},
      {{"--h"},            "flag: help requested",                              "", "", dn, 56112, ""},
      {{"--help"},         "flag: help requested",                              "", "", dn, 56112, ""},
      {{"-h=1"},           "flag: help requested",                              "", "", dn, 56112, ""},
      {{"-p", "7", "-h"},  "flag: help requested",                              "", "", dn, 7,     ""},
      // Words after an error are not read.
      {{"-x", "-p", "9"},  "flag provided but not defined: -x",                 "", "", dn, 56112, ""},
  };
  // clang-format on
  for (const Row& row : rows) {
    // All rows fail at the same source lines, so the trace tells which row it was; the quotes make
    // an empty word visible.
    std::string trace = "args";
    for (const auto& a : row.args) trace += " \"" + a + "\"";
    SCOPED_TRACE(trace);
    std::ostringstream out;
    FlagSet fs("prog", out);
    Options o;
    declare(fs, o);
    Result<void> r = fs.parse(row.args);
    if (row.error.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run. The streamed text
      // is evaluated on failure alone, when there is an error to read.
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(joined(fs.remaining()), row.remaining);
    } else {
      // Must come before the error is read, since a successful result has none.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), row.error);
      // Help writes the listing alone; every other error its message first.
      std::string expected = row.error == kHelpRequested ? kUsage : row.error + "\n" + kUsage;
      EXPECT_EQ(out.str(), expected);
    }
    // The values are checked after errors too: options read before the error keep their new value
    // ("-p 7 -h" leaves 7), and a value that does not convert leaves the old one ("-p abc" leaves
    // 56112).
    EXPECT_EQ(o.crt, row.crt);
    EXPECT_EQ(o.key, row.key);
    EXPECT_EQ(o.f, row.f);
    EXPECT_EQ(o.p, row.p);
  }
}

// The listing can be had without parsing and without an error.
TEST(FlagSet, UsageListing) {
  std::ostringstream out;
  FlagSet fs("prog", out);
  Options o;
  declare(fs, o);
  EXPECT_EQ(fs.usage(), kUsage);
}

struct UsageRow {
  std::string name;
  // Expected both from usage() and as the whole output of a help request.
  std::string expected;
};

TEST(FlagSet, UsageForms) {
  // Heading without a name, zero and empty defaults without a note, a quoted default with
  // escapes, a negative default, and a usage text of two lines.
  // clang-format off
  const UsageRow rows[] = {
      {"", "Usage:\n"
           "  -a int\n    \tzero\n"
           "  -b int\n    \tnegative (default -5)\n"
           "  -c string\n    \tquoted (default \"x\\\"y\\\\z\\t\")\n"
           "  -d string\n    \tfirst\n    \tsecond\n"},
      {"/usr/bin/prog", "Usage of /usr/bin/prog:\n"
                        "  -a int\n    \tzero\n"
                        "  -b int\n    \tnegative (default -5)\n"
                        "  -c string\n    \tquoted (default \"x\\\"y\\\\z\\t\")\n"
                        "  -d string\n    \tfirst\n    \tsecond\n"},
  };
  // clang-format on
  for (const UsageRow& row : rows) {
    SCOPED_TRACE("name \"" + row.name + "\"");
    std::ostringstream out;
    FlagSet fs(row.name, out);
    // Left uninitialized: declaring writes the defaults before anything reads them.
    int64_t a, b;
    std::string c, d;
    // Declared from d back to a, while the listing must run from a to d. The line break in this
    // text makes a second line with the same indent as the first.
    fs.stringOption(d, "d", "", "first\nsecond");
    fs.stringOption(c, "c", "x\"y\\z\t", "quoted");
    fs.int64Option(b, "b", -5, "negative");
    fs.int64Option(a, "a", 0, "zero");
    EXPECT_EQ(fs.usage(), row.expected);
    // A help request counts as a failed parse, although its output is just the listing.
    EXPECT_FALSE(fs.parse(std::vector<std::string>{"-h"}).ok());
    EXPECT_EQ(out.str(), row.expected);
  }
}

// A declared h takes the place of the built-in help: "-h" then consumes the next word as its value
// and prints nothing, where the same word in ParseTable, with no h declared, asks for help.
TEST(FlagSet, DeclaredHelpIsAnOption) {
  std::ostringstream out;
  FlagSet fs("prog", out);
  std::string h;
  fs.stringOption(h, "h", "", "a value named h");
  ASSERT_TRUE(fs.parse(std::vector<std::string>{"-h", "v"}).ok());
  EXPECT_EQ(h, "v");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace frontd::options
