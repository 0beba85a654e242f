// The header table: canonical names, each with its values in order, fields in arrival order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The values of one field, in order. Nearly every field has exactly one, which is kept inline;
// a name that repeats moves its values to a vector. Iterators are pointers.
class FieldValues {
 public:
  FieldValues() = default;
  explicit FieldValues(std::string value) : one_(std::move(value)), hasOne_(true) {}
  FieldValues(const FieldValues& other);
  FieldValues& operator=(const FieldValues& other);
  FieldValues(FieldValues&&) noexcept = default;
  FieldValues& operator=(FieldValues&&) noexcept = default;

  size_t size() const { return many_ ? many_->size() : static_cast<size_t>(hasOne_); }
  bool empty() const { return size() == 0; }
  const std::string* begin() const { return many_ ? many_->data() : &one_; }
  const std::string* end() const { return begin() + size(); }
  const std::string& front() const { return *begin(); }
  const std::string& operator[](size_t i) const { return begin()[i]; }

  void push_back(std::string value);
  // Replaces every value with this one.
  void assign(std::string value);

 private:
  std::string one_;
  // Every value once there are two or more; behind a pointer, so that the common field stays
  // small and a table of a dozen fields fits one small allocation.
  std::unique_ptr<std::vector<std::string>> many_;
  bool hasOne_ = false;
};

// Names compare without regard to ASCII letter case, so every operation accepts any spelling;
// names are stored in canonical form. Fields keep the order in which their names first came,
// so a client's header order reaches the back-end unchanged. Lookups scan the fields, which
// beats hashing for the tens of fields a table holds; a table of many more names is indexed
// as well, so that a peer sending thousands of distinct names cannot make filling it
// quadratic.
class Header {
 public:
  struct Field {
    std::string name;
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

  // Replaces the values of a name with one value.
  void set(std::string_view name, std::string value);
  void set(CanonicalName name, std::string value);
  // Appends one value to a name, adding the name after the others when it is new.
  void add(std::string_view name, std::string value);
  void add(CanonicalName name, std::string value);
  // Appends every value of other, as add() would one by one; the second form moves them and
  // leaves other empty.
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
  void clear();

  bool empty() const { return fields_.empty(); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  struct NameIndex;

  // set() and add() for a name whose nameBit() is bit, which is canonical already when
  // canonical is set.
  void setNamed(std::string_view name, uint64_t bit, bool canonical, std::string&& value);
  void addNamed(std::string_view name, uint64_t bit, bool canonical, std::string&& value);
  // Adds a field without values after the others, its name put in canonical form unless it
  // is so already; bit is the name's nameBit().
  Field& appendNamed(std::string_view name, uint64_t bit, bool canonical);
  // Adds a field after the others; its name is canonical already.
  Field& append(Field&& field, uint64_t bit);
  void noteAppended(uint64_t bit);
  Field* find(std::string_view name, uint64_t bit);
  const Field* find(std::string_view name, uint64_t bit) const;
  const Field* find(std::string_view name) const;
  // Makes nameFilter_ and the index match fields_ after fields went.
  void rebuildIndex();

  std::vector<Field> fields_;
  std::unique_ptr<NameIndex> index_;  // once fields_ holds more than kIndexedFrom names
  // One bit for each name present, from its length and last byte: most lookups of an absent
  // name end here, without a pass over the fields.
  uint64_t nameFilter_ = 0;
};

// True when some value of the named field holds token, as hasToken tells.
bool anyValueHasToken(const Header& header, std::string_view name, std::string_view token);

}  // namespace frontd::http
