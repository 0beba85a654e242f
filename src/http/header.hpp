// The header table: canonical names, each with its values in order, fields in arrival order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/field_syntax.hpp"

namespace frontd::http {

// "content-type" -> "Content-Type": the first letter and each letter after a hyphen in upper
// case, the others in lower case. Names holding a byte that cannot appear in a field name
// (a blank, a control byte, ...) are returned unchanged.
std::string canonicalName(std::string_view name);

// Which bit of a header table's name filter a name sets: from its length and its last byte,
// with the byte's case bit set, so that every spelling of a name sets the same one.
constexpr uint64_t nameBit(std::string_view name) {
  const uint32_t last = name.empty() ? 0 : static_cast<unsigned char>(name.back()) | 0x20;
  const uint32_t key = static_cast<uint32_t>(name.size()) << 8 | last;
  return uint64_t{1} << ((key * 0x9E3779B1u) >> 26);
}

// A field name written in canonical form in the source, checked and given its filter bit as
// the program is compiled: a table stores it as it is. For the names that replies and
// requests are given on every exchange; a name that is not canonical does not compile.
class CanonicalName {
 public:
  template <size_t N>
  explicit consteval CanonicalName(const char (&name)[N])
      : name_(name, N - 1), bit_(nameBit(name_)) {
    bool up = true;
    for (char c : name_) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!kTokenChars[static_cast<unsigned char>(c)] || (letter && up != (c <= 'Z'))) {
        throw "not a field name in canonical form";
      }
      up = c == '-';
    }
  }
  constexpr std::string_view view() const { return name_; }
  constexpr uint64_t bit() const { return bit_; }

 private:
  std::string_view name_;
  uint64_t bit_;
};

// A field value that the program holds for its whole run (a literal in the source): a table
// views it where it is instead of copying it. A value with a line break does not compile.
class FixedValue {
 public:
  template <size_t N>
  explicit consteval FixedValue(const char (&value)[N]) : value_(value, N - 1) {
    for (char c : value_) {
      if (c == '\r' || c == '\n') throw "a field value holds a line break";
    }
  }
  constexpr std::string_view view() const { return value_; }

 private:
  std::string_view value_;
};

// The values of one field, in order, as views into the text of the table that holds it. Nearly
// every field has exactly one, kept in the field itself; a name that repeats keeps the list of
// its values in the table's text. Iterators are pointers. A copy views the same text: it stays
// valid while the table is not changed other than by removing fields.
class FieldValues {
 public:
  FieldValues() : one_() {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string_view* begin() const { return size_ > 1 ? list_ : &one_; }
  const std::string_view* end() const { return begin() + size_; }
  const std::string_view& front() const { return *begin(); }
  const std::string_view& operator[](size_t i) const { return begin()[i]; }

 private:
  friend class Header;

  // How many entries the list needs once one more value comes, or 0 when it has room: lists
  // hold a power of two from two entries on, so their room need not be kept.
  size_t listGrowth() const;

  union {
    std::string_view one_;    // the value while there is at most one
    std::string_view* list_;  // every value once there are two or more
  };
  uint32_t size_ = 0;
};

// Names compare without regard to ASCII letter case, so every operation accepts any spelling;
// names are stored in canonical form. Fields keep the order in which their names first came,
// so a client's header order reaches the back-end unchanged. Lookups scan the fields, which
// beats hashing for the tens of fields a table holds; a table of many more names is indexed
// as well, so that a peer sending thousands of distinct names cannot make filling it
// quadratic.
//
// A table keeps its fields and their text in one block of its own, which it replaces by one
// twice as large when either runs out: building, copying and destroying a table of the usual
// size make one allocation. Every name and value views that text, except the names given as a
// CanonicalName and the values given as a FixedValue, which are viewed where the program holds
// them. The names and values taken from a table, and copies of its FieldValues, are valid until
// it is changed other than by removing fields; what values() and fields() point to, until it is
// changed.
class Header {
 public:
  struct Field {
    std::string_view name;
    FieldValues values;
  };

  Header();
  ~Header();
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;

  // The values of a name, or null when the name is absent.
  const FieldValues* values(std::string_view name) const;
  // The first value of a name, or empty text.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return values(name) != nullptr; }

  // Replaces the values of a name with one value. Names and values are copied into the table,
  // and may view its own text.
  void set(std::string_view name, std::string_view value);
  void set(CanonicalName name, std::string_view value);
  // The same with a value that is viewed, not copied: the fields every reply of a kind gets.
  void set(CanonicalName name, FixedValue value);
  // Appends one value to a name, adding the name after the others when it is new.
  void add(std::string_view name, std::string_view value);
  void add(CanonicalName name, std::string_view value);
  // Appends every value of other, as add() would one by one; the second form leaves other
  // empty, and takes its storage when the two hold no name in common.
  void addAll(const Header& other);
  void addAll(Header&& other);
  // Adds a name without values, unless it is there already: a trailer field that "Trailer"
  // announced and that has not come yet.
  void announce(std::string_view name);
  // Removes a name with all its values.
  void del(std::string_view name);
  // Removes every one of names with all its values, in one pass over the fields: a field whose
  // name has none of the names' lengths is passed over without a comparison.
  void delAll(std::span<const std::string_view> names);
  // Removes every field; the table keeps its block for the next ones.
  void clear();

  bool empty() const { return size_ == 0; }
  std::span<const Field> fields() const { return {fields_, size_}; }

 private:
  struct NameIndex;
  // How a name given to the table is stored: put in canonical form in the table's text,
  // copied there as it is (canonical already), or viewed where it is (a CanonicalName, or a
  // name of another table that is not in that table's text).
  enum class NameForm { Given, Canonical, Fixed };

  void setNamed(std::string_view name, uint64_t bit, NameForm form, std::string_view value);
  void addNamed(std::string_view name, uint64_t bit, NameForm form, std::string_view value);
  // Adds a field after the others, with value unless it is null; bit is the name's nameBit().
  void append(std::string_view name, uint64_t bit, NameForm form, const std::string_view* value);
  // Appends value to the values of the field at index at.
  void appendValue(size_t at, std::string_view value);
  void noteAppended(uint64_t bit);
  Field* find(std::string_view name, uint64_t bit);
  const Field* find(std::string_view name, uint64_t bit) const;
  const Field* find(std::string_view name) const;
  // Makes nameFilter_ and the index match the fields after fields went.
  void rebuildIndex();

  char* text() const { return reinterpret_cast<char*>(fields_ + fieldRoom_); }
  bool inText(const char* p) const;
  // Makes room for fields more fields and bytes more text, moving the block when it lacks
  // either; the views in keep that point into the text (arguments that view the table itself)
  // are moved with it.
  void reserve(size_t fields, size_t bytes, std::initializer_list<std::string_view*> keep = {}) {
    if (size_ + fields > fieldRoom_ || textUsed_ + bytes > textRoom_) grow(fields, bytes, keep);
  }
  void grow(size_t fields, size_t bytes, std::initializer_list<std::string_view*> keep);
  size_t blockBytes() const { return fieldRoom_ * sizeof(Field) + textRoom_; }
  void freeBlock();
  // Takes other's block and fields, leaving other empty; this table must hold no block.
  void take(Header& other) noexcept;
  // A copy of text at the end of the table's text, for which reserve() made room.
  std::string_view store(std::string_view text);
  // Room for entries views at the end of the table's text, for which reserve() made room.
  std::string_view* storeList(size_t entries);
  // Inserts the fields of front, none of whose names this table holds, before its own.
  void putInFront(const Header& front);
  // Rounds the end of the text up to where a list of values may start.
  void alignText();
  // Copies the fields and text of from into a block of at least its size, moving every view
  // into from's text to the copy.
  static void copyBlock(const Header& from, Field* fields, char* text);

  Field* fields_ = nullptr;  // the block: fieldRoom_ fields, then textRoom_ bytes of text
  uint32_t size_ = 0;
  uint32_t fieldRoom_ = 0;
  uint32_t textUsed_ = 0;
  uint32_t textRoom_ = 0;
  std::unique_ptr<NameIndex> index_;  // once the table holds more than kIndexedFrom names
  // One bit for each name present, from its length and last byte: most lookups of an absent
  // name end here, without a pass over the fields.
  uint64_t nameFilter_ = 0;
};

// True when some value of the named field holds token, as hasToken tells.
bool anyValueHasToken(const Header& header, std::string_view name, std::string_view token);

}  // namespace frontd::http
