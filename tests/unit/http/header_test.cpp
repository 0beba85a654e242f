// The header table: canonical names, order, case-insensitive operations, tokens in a field.
#include "http/header.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace frontd::http {
namespace {

std::vector<std::string> list(const FieldValues& values) { return {values.begin(), values.end()}; }

TEST(CanonicalName, Table) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"te", "Te"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"", ""},
      {"bad name", "bad name"},
      {"bad\x01", "bad\x01"},
      {"x_y", "X_y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(canonicalName(row.in), row.want);
  }
}

// Every byte value at every place of names of each length that takes another path (gathered
// bytes, half words, whole words with an overlapping last one), against the rule byte by byte.
TEST(CanonicalName, AgreesWithBytewiseRuleAtEveryLengthAndPlace) {
  auto byRule = [](const std::string& in) {
    std::string out = in;
    bool up = true;
    for (char& c : out) {
      if (!isTokenChar(static_cast<unsigned char>(c))) return in;
      if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      up = c == '-';
    }
    return out;
  };
  const std::string spelled = "aCCept-lANGuage-X-yy-Zz";
  for (size_t length = 1; length <= 20; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::string name = spelled.substr(0, length);
      int wrong = 0;
      for (int c = 0; c < 256; ++c) {
        name[at] = static_cast<char>(c);
        wrong += canonicalName(name) != byRule(name);
      }
      EXPECT_EQ(wrong, 0) << "length " << length << ", byte " << at;
    }
  }
}

TEST(Header, SetAddDelGetIgnoreCaseAndKeepOrder) {
  Header h;
  h.add("x-b", "1");
  h.add("Accept", "text/html");
  h.add("X-B", "2");
  h.set("content-type", "a");
  h.set("CONTENT-TYPE", "b");

  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0].name, "X-B");
  EXPECT_EQ(list(h.fields()[0].values), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.fields()[1].name, "Accept");
  EXPECT_EQ(h.fields()[2].name, "Content-Type");
  EXPECT_EQ(list(h.fields()[2].values), (std::vector<std::string>{"b"}));

  EXPECT_EQ(h.get("x-b"), "1");
  EXPECT_EQ(h.get("missing"), "");
  EXPECT_TRUE(h.has("ACCEPT"));
  ASSERT_NE(h.values("X-b"), nullptr);
  EXPECT_EQ(h.values("X-b")->size(), 2u);
  EXPECT_EQ(h.values("nope"), nullptr);

  h.set("x-b", "3");
  EXPECT_EQ(list(h.fields()[0].values), (std::vector<std::string>{"3"}));
  h.add("x-b", "4");
  EXPECT_EQ(list(h.fields()[0].values), (std::vector<std::string>{"3", "4"}));
  h.del("x-B");
  EXPECT_FALSE(h.has("X-B"));
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "Accept");
  h.del("absent");
  EXPECT_EQ(h.fields().size(), 2u);
}

// delAll passes over names of other lengths without comparing them: names of the same length
// as one asked for, of other spellings, and longer than 63 bytes must all be told apart.
TEST(Header, DelAllRemovesEveryNameAskedForAndKeepsTheOrder) {
  const std::string longName(70, 'x');
  const std::string otherLongName = std::string(69, 'x') + "y";
  const std::vector<std::string_view> names = {"keep-alive", "TE", longName, "Absent"};
  for (int extra : {0, 40}) {  // a small table, and one with its name index
    SCOPED_TRACE(extra);
    Header h;
    for (std::string_view name :
         {std::string_view("Host"), std::string_view("Keep-Alive"), std::string_view("Keep-Alivf"),
          std::string_view("Te"), std::string_view("Tf"), std::string_view(longName),
          std::string_view(otherLongName)}) {
      h.add(name, name.size() == 2 ? "two bytes" : "n");
    }
    for (int i = 0; i < extra; ++i) h.add("x-n" + std::to_string(i), "n");
    h.delAll(names);
    std::vector<std::string> left;
    for (const Header::Field& field : h.fields()) left.emplace_back(field.name);
    left.resize(4);
    EXPECT_EQ(left,
              (std::vector<std::string>{"Host", "Keep-Alivf", "Tf", canonicalName(otherLongName)}));
    EXPECT_EQ(h.fields().size(), 4u + extra);
    EXPECT_FALSE(h.has("keep-alive"));
    EXPECT_FALSE(h.has(longName));
    EXPECT_EQ(h.get("Tf"), "two bytes");
    if (extra > 0) {
      EXPECT_EQ(h.get("X-N39"), "n");
    }
  }
}

TEST(Header, AddAllAppendsAfterTheValuesThereAndKeepsTheOrder) {
  Header from;
  from.add("accept", "a");
  from.add("X-Many", "1");
  from.add("x-many", "2");
  from.announce("announced");  // a trailer announced but never sent
  from.add("Vary", "v");

  Header to;
  to.add("vary", "first");
  to.addAll(from);
  ASSERT_EQ(to.fields().size(), 3u);
  EXPECT_EQ(to.fields()[0].name, "Vary");
  EXPECT_EQ(list(to.fields()[0].values), (std::vector<std::string>{"first", "v"}));
  EXPECT_EQ(to.fields()[1].name, "Accept");
  EXPECT_EQ(to.fields()[2].name, "X-Many");
  EXPECT_EQ(list(to.fields()[2].values), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(to.has("Announced"));
  // A copy: changing the source later leaves the destination alone.
  from.set("X-Many", "3");
  EXPECT_EQ(to.values("X-Many")->size(), 2u);

  // Moving gives the same table and empties the source.
  Header moved;
  moved.add("vary", "first");
  Header source = from;
  moved.addAll(std::move(source));
  EXPECT_TRUE(source.empty());
  ASSERT_EQ(moved.fields().size(), 3u);
  EXPECT_EQ(list(moved.fields()[0].values), (std::vector<std::string>{"first", "v"}));
  EXPECT_EQ(list(moved.fields()[2].values), (std::vector<std::string>{"3"}));
}

// Past a few dozen names the table keeps an index beside its fields: every operation must see
// the same table as through a scan, after removals, copies and moves too.
TEST(Header, ManyNamesBehaveAsFew) {
  Header h;
  for (int i = 0; i < 100; ++i) h.add("x-n" + std::to_string(i), std::to_string(i));
  h.add("X-N7", "again");
  h.announce("x-n8");
  ASSERT_EQ(h.fields().size(), 100u);
  EXPECT_EQ(list(*h.values("x-N7")), (std::vector<std::string>{"7", "again"}));

  h.del("X-n3");
  EXPECT_FALSE(h.has("x-n3"));
  EXPECT_EQ(h.fields()[3].name, "X-N4");
  EXPECT_EQ(h.get("X-N99"), "99");
  h.set("x-n50", "fifty");
  EXPECT_EQ(h.fields()[49].name, "X-N50");
  EXPECT_EQ(list(*h.values("X-N50")), (std::vector<std::string>{"fifty"}));

  Header copy = h;
  copy.add("x-new", "1");
  h.add("X-N99", "more");
  EXPECT_FALSE(h.has("X-New"));
  EXPECT_EQ(copy.get("x-new"), "1");
  EXPECT_EQ(copy.values("x-n99")->size(), 1u);
  EXPECT_EQ(h.values("x-n99")->size(), 2u);

  Header moved = std::move(copy);
  EXPECT_EQ(moved.get("X-N0"), "0");
  Header merged;
  merged.add("x-n0", "first");
  merged.addAll(moved);
  EXPECT_EQ(merged.fields().size(), moved.fields().size());
  EXPECT_EQ(list(*merged.values("X-N0")), (std::vector<std::string>{"first", "0"}));

  // Down to a few names again, and cleared.
  for (int i = 0; i < 100; ++i) h.del("x-n" + std::to_string(i));
  EXPECT_TRUE(h.empty());
  h.add("a", "1");
  EXPECT_EQ(h.get("A"), "1");
  merged.clear();
  EXPECT_FALSE(merged.has("x-n0"));
  merged.add("x-n0", "1");
  EXPECT_EQ(merged.fields().size(), 1u);
}

// A table keeps one bit per name present, from the name's length and last byte: names that
// share a bit, or differ only in case, must still be told apart after removals.
TEST(Header, NamesSharingAFilterBitStayApart) {
  static_assert(nameBit("X-Aa") == nameBit("x-bA"));
  Header h;
  h.add("X-Aa", "a");
  h.add("x-ba", "b");
  h.add("X-Other", "o");
  EXPECT_EQ(h.get("x-AA"), "a");
  EXPECT_EQ(h.get("X-BA"), "b");
  EXPECT_FALSE(h.has("X-Ca"));
  h.del("x-aa");
  EXPECT_FALSE(h.has("X-Aa"));
  EXPECT_EQ(h.get("x-Ba"), "b");
  const std::string_view names[] = {"X-BA"};
  h.delAll(names);
  EXPECT_FALSE(h.has("X-Ba"));
  EXPECT_EQ(h.get("x-other"), "o");
  h.add("x-aa", "again");
  EXPECT_EQ(h.fields().back().name, "X-Aa");
  EXPECT_EQ(h.get("X-AA"), "again");
}

// Names written canonically in the source are stored as they are and meet the same field as
// any other spelling.
TEST(Header, CanonicalNamesMeetOtherSpellings) {
  static_assert(CanonicalName("Content-Length").bit() == nameBit("content-LENGTH"));
  Header h;
  h.set("content-length", "1");
  h.set(CanonicalName("Content-Length"), "2");
  h.add(CanonicalName("Vary"), "a");
  h.add("VARY", "b");
  h.add(CanonicalName("Vary"), "c");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "Content-Length");
  EXPECT_EQ(list(h.fields()[0].values), (std::vector<std::string>{"2"}));
  EXPECT_EQ(h.fields()[1].name, "Vary");
  EXPECT_EQ(list(*h.values("vary")), (std::vector<std::string>{"a", "b", "c"}));
}

// A name taken from a value of the table itself, added when the table is full and must grow
// (which moves its values): at every size, past the room reserved and past the index. The
// underscore sends the name down the byte-wise path, which reads the name as given again.
TEST(Header, NameViewingTheTableItselfSurvivesGrowth) {
  for (int size = 1; size <= 40; ++size) {
    SCOPED_TRACE(size);
    Header h;
    h.add("X-Source", "x_grown");
    for (int i = 1; i < size; ++i) h.add("x-n" + std::to_string(i), "n");
    h.add(h.get("X-Source"), "v");
    ASSERT_EQ(h.fields().size(), static_cast<size_t>(size) + 1);
    EXPECT_EQ(h.fields().back().name, "X_grown");
    EXPECT_EQ(h.get("x_GROWN"), "v");
    EXPECT_EQ(h.get("x-source"), "x_grown");
  }
}

// Values taken from the table itself, given back to it as a field grows its list of values and
// the table its block: set, add and a new name, at every size past the first block's room.
TEST(Header, ValueViewingTheTableItselfSurvivesGrowth) {
  for (int size = 1; size <= 40; ++size) {
    SCOPED_TRACE(size);
    Header h;
    h.add("X-Source", std::string(40, 's'));
    for (int i = 1; i < size; ++i) h.add("x-n" + std::to_string(i), std::string(30, 'n'));
    h.add("x-source", h.get("X-Source"));
    h.set("X-Copy", h.values("X-Source")->front());
    h.add("X-Source", h.get("X-Copy").substr(1));
    EXPECT_EQ(list(*h.values("x-source")),
              (std::vector<std::string>{std::string(40, 's'), std::string(40, 's'),
                                        std::string(39, 's')}));
    EXPECT_EQ(h.get("X-Copy"), std::string(40, 's'));
    EXPECT_EQ(h.get("X-N" + std::to_string(size - 1)), size > 1 ? std::string(30, 'n') : "");
  }
}

// A value set over one no shorter takes its place; one that views its own old bytes, one that
// is longer, and an empty one must all read back as given.
TEST(Header, SettingAValueAgainKeepsWhatItViews) {
  Header h;
  h.set("A", "0123456789");
  h.set("B", "b");
  h.set("a", h.get("A").substr(3));
  EXPECT_EQ(h.get("A"), "3456789");
  h.set("a", h.get("A").substr(0, 4));
  EXPECT_EQ(h.get("A"), "3456");
  h.set("A", "a longer value than any before");
  EXPECT_EQ(h.get("A"), "a longer value than any before");
  h.set("A", "");
  ASSERT_TRUE(h.has("A"));
  EXPECT_EQ(h.get("A"), "");
  h.add("A", "two");
  EXPECT_EQ(list(*h.values("A")), (std::vector<std::string>{"", "two"}));
  h.set("A", "one");
  EXPECT_EQ(list(*h.values("A")), (std::vector<std::string>{"one"}));
  EXPECT_EQ(h.get("B"), "b");
}

// A value given as a FixedValue is viewed where the program holds it: a shorter value set over
// it later must not be written into those bytes, and it reads back through copies, moves, the
// block's growth and values added after it.
TEST(Header, FixedValuesAreViewedAndNeverWrittenOver) {
  static constexpr char kFixed[] = "GET, POST";
  Header h;
  h.set(CanonicalName("Allow"), FixedValue(kFixed));
  h.set("Content-Type", "text/plain");
  h.set(CanonicalName("Content-Type"), FixedValue("text/html"));
  EXPECT_EQ(h.values("allow")->front().data(), kFixed);
  for (int i = 0; i < 40; ++i) h.add("x-n" + std::to_string(i), std::string(30, 'n'));
  Header copy = h;
  Header moved = std::move(h);
  moved.set("Allow", "GET");
  moved.add("Content-Type", "text/css");
  EXPECT_EQ(std::string_view(kFixed), "GET, POST");
  EXPECT_EQ(moved.get("Allow"), "GET");
  EXPECT_EQ(list(*moved.values("Content-Type")),
            (std::vector<std::string>{"text/html", "text/css"}));
  EXPECT_EQ(copy.get("Allow"), "GET, POST");
  EXPECT_EQ(copy.get("Content-Type"), "text/html");
  ASSERT_EQ(copy.fields().size(), 42u);
  EXPECT_EQ(copy.fields()[1].name, "Content-Type");
}

// A copy holds text of its own: it outlives its source and changes on either side, values set
// in place among them, stay on that side; a name given as a CanonicalName is copied as a view.
TEST(Header, CopiesOwnTheirText) {
  auto source = std::make_unique<Header>();
  source->set(CanonicalName("Access-Control-Allow-Origin"), "*");
  source->add("x-many", "a value long enough to need storage");
  for (int i = 0; i < 20; ++i) source->add("X-Many", std::to_string(i));
  source->set("Empty", "");
  Header copy = *source;
  Header assigned;
  assigned.add("Gone", "x");
  assigned = copy;
  source->set("x-many", "short");
  source->set("Access-Control-Allow-Origin", "o");
  source.reset();
  for (const Header* h : {&copy, &assigned}) {
    ASSERT_EQ(h->fields().size(), 3u);
    EXPECT_EQ(h->fields()[0].name, "Access-Control-Allow-Origin");
    EXPECT_EQ(h->get("access-control-allow-origin"), "*");
    const FieldValues& many = *h->values("X-Many");
    ASSERT_EQ(many.size(), 21u);
    EXPECT_EQ(many[0], "a value long enough to need storage");
    EXPECT_EQ(many[20], "19");
    EXPECT_TRUE(h->has("empty"));
    EXPECT_FALSE(h->has("Gone"));
  }
  copy.add("X-Many", "20");
  EXPECT_EQ(copy.values("X-Many")->size(), 22u);
  EXPECT_EQ(assigned.values("X-Many")->size(), 21u);
}

// A copy of a field's values stays readable while fields are removed from the table, as
// removing the names that "Connection" lists does.
TEST(Header, ValuesCopiedOutSurviveRemovals) {
  Header h;
  h.add("Connection", "x-one, x-two");
  h.add("connection", "Connection");
  h.add("X-One", "1");
  h.add("X-Two", "2");
  h.add("X-Three", "3");
  const FieldValues named = *h.values("Connection");
  for (std::string_view value : named) {
    std::string_view name;
    while (nextListElement(value, name)) h.del(name);
  }
  EXPECT_EQ(list(named), (std::vector<std::string>{"x-one, x-two", "Connection"}));
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.get("X-Three"), "3");
}

// Moving a table into an empty one hands over its storage; fields without values (trailers
// announced and never sent) are still left out.
TEST(Header, AddAllMovedIntoAnEmptyTable) {
  for (bool announced : {false, true}) {
    SCOPED_TRACE(announced);
    Header from;
    from.add("Server", "a back-end with a long name");
    from.add(CanonicalName("Vary"), "a");
    from.add("vary", "b");
    if (announced) from.announce("X-Later");
    Header to;
    to.addAll(std::move(from));
    EXPECT_TRUE(from.empty());
    ASSERT_EQ(to.fields().size(), 2u);
    EXPECT_EQ(to.get("server"), "a back-end with a long name");
    EXPECT_EQ(list(*to.values("Vary")), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(to.has("X-Later"));
    from.add("Server", "again");
    EXPECT_EQ(to.get("Server"), "a back-end with a long name");
  }
}

// Moving a table into one that holds none of its names puts the fields already there first,
// their text copied into the moved table's block: lists of values, names given as a
// CanonicalName and tables past their name index must all come through, and grow on.
TEST(Header, AddAllMovedAfterFieldsOfOtherNames) {
  for (int extra : {0, 40}) {
    SCOPED_TRACE(extra);
    Header to;
    to.set(CanonicalName("Access-Control-Allow-Origin"), "*");
    to.add("X-Many", "a value long enough to need storage");
    to.add("x-many", "2");
    to.add("X-Many", "3");
    for (int i = 0; i < extra; ++i) to.add("x-to" + std::to_string(i), "t");
    Header from;
    from.add("Server", "a back-end with a long name");
    from.add("Set-Cookie", "a=1");
    from.add("set-cookie", "b=2");
    for (int i = 0; i < extra; ++i) from.add("x-from" + std::to_string(i), "f");
    to.addAll(std::move(from));
    EXPECT_TRUE(from.empty());
    ASSERT_EQ(to.fields().size(), 4u + 2 * extra);
    EXPECT_EQ(to.fields()[0].name, "Access-Control-Allow-Origin");
    EXPECT_EQ(to.fields()[1].name, "X-Many");
    EXPECT_EQ(to.fields()[2 + extra].name, "Server");
    EXPECT_EQ(to.get("access-control-allow-origin"), "*");
    EXPECT_EQ(list(*to.values("x-many")),
              (std::vector<std::string>{"a value long enough to need storage", "2", "3"}));
    EXPECT_EQ(list(*to.values("Set-Cookie")), (std::vector<std::string>{"a=1", "b=2"}));
    for (int i = 0; i < 30; ++i) to.add("X-Many", std::string(20, 'g'));
    to.add("Set-Cookie", "c=3");
    EXPECT_EQ(to.values("X-Many")->size(), 33u);
    EXPECT_EQ(to.values("x-many")->front(), "a value long enough to need storage");
    EXPECT_EQ(list(*to.values("set-cookie")), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    if (extra > 0) {
      EXPECT_EQ(to.get("X-To39"), "t");
      EXPECT_EQ(to.get("X-From39"), "f");
    }
  }
}

TEST(HasToken, AnyValueOfAField) {
  Header h;
  h.add("Connection", "keep-alive");
  h.add("connection", "Upgrade, x-trace");
  EXPECT_TRUE(anyValueHasToken(h, "CONNECTION", "upgrade"));
  EXPECT_TRUE(anyValueHasToken(h, "Connection", "keep-alive"));
  EXPECT_FALSE(anyValueHasToken(h, "Connection", "close"));
  EXPECT_FALSE(anyValueHasToken(h, "Upgrade", "upgrade"));
}

}  // namespace
}  // namespace frontd::http
