// The header table.
#include "http/header.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace frontd::http {

namespace {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Each byte's canonical form inside a word ([0]) and at its start ([1]); 0 for a byte that is
// no token character. Every name a header table adds is put in canonical form: one load per
// byte.
constexpr std::array<std::array<char, 256>, 2> kCanonical = [] {
  std::array<std::array<char, 256>, 2> table{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChars[c]) continue;
    table[0][c] = lower(static_cast<char>(c));
    table[1][c] = upper(static_cast<char>(c));
  }
  return table;
}();

// Most header tables hold a dozen fields or fewer (a proxied reply: the back-end's, the CORS
// ones, "Permissions-Policy"): room for that many from the start saves the vector's regrowths.
constexpr size_t kTypicalFields = 12;
// Beyond this many names a scan costs more than a hash lookup.
constexpr size_t kIndexedFrom = 32;

// Hashing and equality of names without regard to ASCII letter case (FNV-1a over the
// lower-cased bytes); both take views, so a lookup copies no name.
struct FoldedHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const noexcept {
    uint64_t h = 14695981039346656037ull;
    for (char c : name) {
      h = (h ^ static_cast<unsigned char>(lower(c))) * 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
};

struct FoldedEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return equalFold(a, b); }
};

// Bit 7 of each byte of word that lies in [first, last] (both below 0x80), the other bits
// clear: adding to the low seven bits of a byte never carries into the next one.
constexpr uint64_t bytesIn(uint64_t word, char first, char last) {
  using detail::kEachByte;
  const uint64_t low = word & (0x7f * kEachByte);
  const uint64_t fromFirst = low + static_cast<uint64_t>(0x80 - first) * kEachByte;
  const uint64_t pastLast = low + static_cast<uint64_t>(0x80 - last - 1) * kEachByte;
  return fromFirst & ~pastLast & ~word & (0x80 * kEachByte);
}

// The canonical form of the first `size` bytes (1 to 8) of word, the first of which follows
// a hyphen or begins the name when wordStart is set; false when one of them is no letter, digit
// or hyphen (the byte-wise path then takes the name).
bool canonicalWord(uint64_t word, size_t size, bool wordStart, uint64_t& out) {
  using detail::kEachByte;
  const uint64_t present = (0x80 * kEachByte) >> (8 * (8 - size));
  const uint64_t lowered = detail::lowerWord(word);
  const uint64_t letters = bytesIn(lowered, 'a', 'z');
  const uint64_t hyphens = bytesIn(word, '-', '-');
  if (((letters | hyphens | bytesIn(word, '0', '9')) & present) != present) return false;
  const uint64_t starts = hyphens << 8 | (wordStart ? 0x80 : 0);
  out = lowered & ~((starts & letters) >> 2);
  return true;
}

// Names of eight bytes and more, made of letters, digits and hyphens (nearly all of them),
// eight bytes at a time in place; the last word overlaps the one before it, which the
// canonical form, being the same for a canonical name, allows. False, with some bytes changed,
// for any other name.
bool canonicalizeWords(char* p, size_t n) {
  for (size_t i = 0;; i += 8) {
    const size_t at = i + 8 < n ? i : n - 8;
    uint64_t out;
    if (!canonicalWord(detail::loadWord(p + at), 8, at == 0 || p[at - 1] == '-', out)) {
      return false;
    }
    std::memcpy(p + at, &out, sizeof out);
    if (at == n - 8) return true;
  }
}

// The same for names of one to seven bytes, gathered into one word: from four bytes on, the
// first four and the rest taken from the overlapping last four.
bool canonicalizeShort(char* p, size_t n) {
  uint64_t word = 0;
  if (n >= 4) {
    word = detail::loadHalfWord(p) | (uint64_t{detail::loadHalfWord(p + n - 4)} >> (8 * (8 - n)))
                                         << 32;
  } else {
    for (size_t i = 0; i < n; ++i) word |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  uint64_t out;
  if (!canonicalWord(word, n, true, out)) return false;
  if (n >= 4) {
    const auto first = static_cast<uint32_t>(out);
    const auto last = static_cast<uint32_t>(out >> (8 * (n - 4)));
    std::memcpy(p, &first, sizeof first);
    std::memcpy(p + n - 4, &last, sizeof last);
  } else {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(out >> (8 * i));
  }
  return true;
}

// Puts name, which holds a copy of source, in canonical form, or leaves it as source when
// source holds a byte that is no token character.
void canonicalize(std::string& name, std::string_view source) {
  const size_t n = name.size();
  if (n == 0) return;
  char* p = name.data();
  if constexpr (std::endian::native == std::endian::little) {
    const bool done = n >= 8 ? canonicalizeWords(p, n) : canonicalizeShort(p, n);
    if (done) return;
    std::memcpy(p, source.data(), n);
  }
  bool up = true;
  for (size_t i = 0; i < n; ++i) {
    const char canonical = kCanonical[up][static_cast<unsigned char>(p[i])];
    if (canonical == 0) {
      std::memcpy(p, source.data(), n);
      return;
    }
    up = p[i] == '-';
    p[i] = canonical;
  }
}

}  // namespace

// The position of each name in fields_.
struct Header::NameIndex {
  std::unordered_map<std::string, size_t, FoldedHash, FoldedEqual> at;
};

Header::Header() = default;
Header::~Header() = default;
Header::Header(Header&& other) noexcept = default;
Header& Header::operator=(Header&& other) noexcept = default;

// Room for the fields a proxy adds to a copied request ("X-Forwarded-For", ...) from the start;
// an empty table, such as the trailer of most requests, stays without storage.
Header::Header(const Header& other)
    : index_(other.index_ ? std::make_unique<NameIndex>(*other.index_) : nullptr),
      nameFilter_(other.nameFilter_) {
  if (other.fields_.empty()) return;
  fields_.reserve(std::max(other.fields_.size(), kTypicalFields));
  fields_.insert(fields_.end(), other.fields_.begin(), other.fields_.end());
}

Header& Header::operator=(const Header& other) {
  if (this != &other) *this = Header(other);
  return *this;
}

std::string canonicalName(std::string_view name) {
  std::string out(name);
  canonicalize(out, name);
  return out;
}

Header::Field* Header::find(std::string_view name, uint64_t bit) {
  return const_cast<Field*>(std::as_const(*this).find(name, bit));
}

const Header::Field* Header::find(std::string_view name) const { return find(name, nameBit(name)); }

const Header::Field* Header::find(std::string_view name, uint64_t bit) const {
  if ((nameFilter_ & bit) == 0) return nullptr;
  if (index_) {
    auto it = index_->at.find(name);
    return it == index_->at.end() ? nullptr : &fields_[it->second];
  }
  for (const Field& f : fields_) {
    if (equalFold(f.name, name)) return &f;
  }
  return nullptr;
}

void Header::rebuildIndex() {
  nameFilter_ = 0;
  for (const Field& field : fields_) nameFilter_ |= nameBit(field.name);
  if (fields_.size() <= kIndexedFrom) {
    index_.reset();
    return;
  }
  if (!index_) index_ = std::make_unique<NameIndex>();
  index_->at.clear();
  for (size_t i = 0; i < fields_.size(); ++i) index_->at.emplace(fields_[i].name, i);
}

FieldValues::FieldValues(const FieldValues& other)
    : one_(other.one_),
      many_(other.many_ ? std::make_unique<std::vector<std::string>>(*other.many_) : nullptr),
      hasOne_(other.hasOne_) {}

FieldValues& FieldValues::operator=(const FieldValues& other) {
  if (this != &other) *this = FieldValues(other);
  return *this;
}

void FieldValues::push_back(std::string value) {
  if (!many_) {
    if (!hasOne_) {
      one_ = std::move(value);
      hasOne_ = true;
      return;
    }
    many_ = std::make_unique<std::vector<std::string>>();
    many_->push_back(std::move(one_));
  }
  many_->push_back(std::move(value));
}

void FieldValues::assign(std::string value) {
  many_.reset();
  one_ = std::move(value);
  hasOne_ = true;
}

bool anyValueHasToken(const Header& header, std::string_view name, std::string_view token) {
  const FieldValues* values = header.values(name);
  if (!values) return false;
  for (const std::string& value : *values) {
    if (hasToken(value, token)) return true;
  }
  return false;
}

const FieldValues* Header::values(std::string_view name) const {
  const Field* f = find(name);
  return f ? &f->values : nullptr;
}

std::string_view Header::get(std::string_view name) const {
  const Field* f = find(name);
  return (f && !f->values.empty()) ? std::string_view(f->values.front()) : std::string_view();
}

void Header::set(std::string_view name, std::string value) {
  setNamed(name, nameBit(name), false, std::move(value));
}

void Header::set(CanonicalName name, std::string value) {
  setNamed(name.view(), name.bit(), true, std::move(value));
}

void Header::add(std::string_view name, std::string value) {
  addNamed(name, nameBit(name), false, std::move(value));
}

void Header::add(CanonicalName name, std::string value) {
  addNamed(name.view(), name.bit(), true, std::move(value));
}

void Header::setNamed(std::string_view name, uint64_t bit, bool canonical, std::string&& value) {
  if (Field* f = find(name, bit)) {
    f->values.assign(std::move(value));
    return;
  }
  appendNamed(name, bit, canonical).values = FieldValues(std::move(value));
}

void Header::addNamed(std::string_view name, uint64_t bit, bool canonical, std::string&& value) {
  if (Field* f = find(name, bit)) {
    f->values.push_back(std::move(value));
    return;
  }
  appendNamed(name, bit, canonical).values = FieldValues(std::move(value));
}

void Header::addAll(const Header& other) { addAll(Header(other)); }

void Header::addAll(Header&& other) {
  for (Field& field : other.fields_) {
    if (field.values.empty()) continue;
    const uint64_t bit = nameBit(field.name);
    if (Field* f = find(field.name, bit)) {
      for (const std::string& value : field.values) f->values.push_back(value);
    } else {
      append(std::move(field), bit);
    }
  }
  other.clear();
}

void Header::announce(std::string_view name) {
  const uint64_t bit = nameBit(name);
  if (!find(name, bit)) appendNamed(name, bit, false);
}

Header::Field& Header::appendNamed(std::string_view name, uint64_t bit, bool canonical) {
  if (fields_.size() == fields_.capacity()) {
    // name may view text inside this table, which growing it moves.
    Field field{std::string(name), {}};
    if (!canonical) canonicalize(field.name, name);
    return append(std::move(field), bit);
  }
  Field& field = fields_.emplace_back();
  field.name = std::string(name);
  if (!canonical) canonicalize(field.name, name);
  noteAppended(bit);
  return field;
}

Header::Field& Header::append(Field&& field, uint64_t bit) {
  if (fields_.empty()) fields_.reserve(kTypicalFields);
  fields_.push_back(std::move(field));
  noteAppended(bit);
  return fields_.back();
}

void Header::noteAppended(uint64_t bit) {
  nameFilter_ |= bit;
  if (index_) {
    index_->at.emplace(fields_.back().name, fields_.size() - 1);
  } else if (fields_.size() > kIndexedFrom) {
    rebuildIndex();
  }
}

void Header::del(std::string_view name) {
  const Field* f = find(name);
  if (!f) return;
  fields_.erase(fields_.begin() + (f - fields_.data()));
  rebuildIndex();
}

void Header::delAll(std::span<const std::string_view> names) {
  uint64_t shortLengths = 0;  // bit n: some name is n bytes long, for n below 64
  bool anyLong = false;
  for (std::string_view name : names) {
    if (name.size() < 64) {
      shortLengths |= uint64_t{1} << name.size();
    } else {
      anyLong = true;
    }
  }
  size_t before = fields_.size();
  std::erase_if(fields_, [&](const Field& field) {
    size_t size = field.name.size();
    if (size < 64 ? (shortLengths >> size & 1) == 0 : !anyLong) return false;
    for (std::string_view name : names) {
      if (equalFold(field.name, name)) return true;
    }
    return false;
  });
  if (fields_.size() != before) rebuildIndex();
}

void Header::clear() {
  fields_.clear();
  index_.reset();
  nameFilter_ = 0;
}

}  // namespace frontd::http
