// The header table.
#include "http/header.hpp"

#include <array>
#include <cstdint>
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

}  // namespace

// The position of each name in fields_.
struct Header::NameIndex {
  std::unordered_map<std::string, size_t, FoldedHash, FoldedEqual> at;
};

Header::Header() = default;
Header::~Header() = default;
Header::Header(Header&& other) noexcept = default;
Header& Header::operator=(Header&& other) noexcept = default;

Header::Header(const Header& other)
    : fields_(other.fields_),
      index_(other.index_ ? std::make_unique<NameIndex>(*other.index_) : nullptr) {}

Header& Header::operator=(const Header& other) {
  if (this != &other) *this = Header(other);
  return *this;
}

std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    char canonical = kCanonical[up][static_cast<unsigned char>(c)];
    if (canonical == 0) return std::string(name);
    up = c == '-';
    c = canonical;
  }
  return out;
}

Header::Field* Header::find(std::string_view name) {
  return const_cast<Field*>(std::as_const(*this).find(name));
}

const Header::Field* Header::find(std::string_view name) const {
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
  if (Field* f = find(name)) {
    f->values.assign(std::move(value));
    return;
  }
  append(Field{canonicalName(name), FieldValues(std::move(value))});
}

void Header::add(std::string_view name, std::string value) {
  if (Field* f = find(name)) {
    f->values.push_back(std::move(value));
    return;
  }
  append(Field{canonicalName(name), FieldValues(std::move(value))});
}

void Header::addAll(const Header& other) { addAll(Header(other)); }

void Header::addAll(Header&& other) {
  for (Field& field : other.fields_) {
    if (field.values.empty()) continue;
    if (Field* f = find(field.name)) {
      for (const std::string& value : field.values) f->values.push_back(value);
    } else {
      append(std::move(field));
    }
  }
  other.fields_.clear();
}

void Header::announce(std::string_view name) {
  if (!find(name)) append(Field{canonicalName(name), {}});
}

void Header::append(Field&& field) {
  if (fields_.empty()) fields_.reserve(kTypicalFields);
  fields_.push_back(std::move(field));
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
  if (index_) rebuildIndex();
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
  if (index_ && fields_.size() != before) rebuildIndex();
}

void Header::clear() {
  fields_.clear();
  index_.reset();
}

}  // namespace frontd::http
