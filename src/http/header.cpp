// The header table.
#include "http/header.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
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
// ones, "Permissions-Policy") and a few hundred bytes of text: room for that many from the
// start, in a block of 1 KiB, saves regrowths.
constexpr size_t kTypicalFields = 12;
constexpr size_t kTypicalText = 1024 - kTypicalFields * sizeof(Header::Field);
// What a copied table has room for beyond what it copies: the fields a proxy adds to the
// request it passes on ("X-Forwarded-For", "X-Forwarded-Proto", ...) and their text.
constexpr size_t kCopiedFieldsRoom = 4;
constexpr size_t kCopiedTextRoom = 128;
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

// The canonical form of the first `size` bytes (1 to 8) of word, the first of which follows
// a hyphen or begins the name when wordStart is set; false when one of them is no letter, digit
// or hyphen (the byte-wise path then takes the name).
bool canonicalWord(uint64_t word, size_t size, bool wordStart, uint64_t& out) {
  using detail::kEachByte;
  const uint64_t present = (0x80 * kEachByte) >> (8 * (8 - size));
  const uint64_t lowered = detail::lowerWord(word);
  using detail::bytesIn;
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

// Puts the n bytes at p, a copy of source, in canonical form, or leaves them as source when
// source holds a byte that is no token character.
void canonicalize(char* p, size_t n, std::string_view source) {
  if (n == 0) return;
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

// Lists of values in a table's text, and a table's text copied into another's, start at this
// alignment: that of the views the lists hold.
constexpr size_t kTextAlign = alignof(std::string_view);

// Where an empty value points: the table's text may move or be freed, this stays.
constexpr std::string_view kEmptyValue = "";

// A table's block stays below this, so that its counts fit 32 bits; the parsers' limits keep
// any table far below it.
constexpr size_t kMaxBlockBytes = uint32_t{1} << 31;

}  // namespace

// The position of each name in the fields.
struct Header::NameIndex {
  std::unordered_map<std::string, size_t, FoldedHash, FoldedEqual> at;
};

size_t FieldValues::listGrowth() const {
  if (size_ == 1) return 2;
  return size_ > 1 && std::has_single_bit(size_) ? size_t{2} * size_ : 0;
}

Header::Header() = default;
Header::~Header() { freeBlock(); }

Header::Header(Header&& other) noexcept { take(other); }

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    freeBlock();
    take(other);
  }
  return *this;
}

void Header::take(Header& other) noexcept {
  fields_ = std::exchange(other.fields_, nullptr);
  size_ = std::exchange(other.size_, 0);
  fieldRoom_ = std::exchange(other.fieldRoom_, 0);
  textUsed_ = std::exchange(other.textUsed_, 0);
  textRoom_ = std::exchange(other.textRoom_, 0);
  index_ = std::move(other.index_);
  nameFilter_ = std::exchange(other.nameFilter_, 0);
}

// Freed with its size, which spares the allocator looking it up.
void Header::freeBlock() {
  if (fields_) ::operator delete(fields_, blockBytes());
}

// Room for the fields and text a proxy adds to a copied request ("X-Forwarded-For", ...) from
// the start; an empty table, such as the trailer of most requests, stays without storage.
Header::Header(const Header& other)
    : index_(other.index_ ? std::make_unique<NameIndex>(*other.index_) : nullptr),
      nameFilter_(other.nameFilter_) {
  if (other.size_ == 0) return;
  const size_t fieldRoom = std::max<size_t>(other.size_ + kCopiedFieldsRoom, kTypicalFields);
  const size_t textRoom = other.textUsed_ + kCopiedTextRoom;
  fields_ = static_cast<Field*>(::operator new(fieldRoom * sizeof(Field) + textRoom));
  copyBlock(other, fields_, reinterpret_cast<char*>(fields_ + fieldRoom));
  size_ = other.size_;
  fieldRoom_ = static_cast<uint32_t>(fieldRoom);
  textUsed_ = other.textUsed_;
  textRoom_ = static_cast<uint32_t>(textRoom);
}

Header& Header::operator=(const Header& other) {
  if (this != &other) *this = Header(other);
  return *this;
}

void Header::copyBlock(const Header& from, Field* fields, char* text) {
  const char* fromText = from.text();
  if (from.size_ != 0) std::memcpy(fields, from.fields_, from.size_ * sizeof(Field));
  if (from.textUsed_ != 0) std::memcpy(text, fromText, from.textUsed_);
  auto move = [&](std::string_view& view) {
    if (from.inText(view.data())) view = {text + (view.data() - fromText), view.size()};
  };
  for (Field& field : std::span(fields, from.size_)) {
    move(field.name);
    FieldValues& values = field.values;
    if (values.size_ <= 1) {
      move(values.one_);
      continue;
    }
    values.list_ = reinterpret_cast<std::string_view*>(
        text + (reinterpret_cast<const char*>(values.list_) - fromText));
    for (std::string_view& value : std::span(values.list_, values.size_)) move(value);
  }
}

bool Header::inText(const char* p) const {
  const std::less<const char*> before;
  const char* begin = text();
  return fields_ != nullptr && !before(p, begin) && before(p, begin + textUsed_);
}

void Header::grow(size_t fields, size_t bytes, std::initializer_list<std::string_view*> keep) {
  // The first block has the typical room for both, even when its first field brings no text (a
  // name and a value the table views).
  const bool first = fields_ == nullptr;
  const size_t fieldRoom = !first && size_ + fields <= fieldRoom_
                               ? fieldRoom_
                               : std::max({size_t{2} * fieldRoom_, size_ + fields, kTypicalFields});
  const size_t textRoom = !first && textUsed_ + bytes <= textRoom_
                              ? textRoom_
                              : std::max({size_t{2} * textRoom_, textUsed_ + bytes, kTypicalText});
  const size_t total = fieldRoom * sizeof(Field) + textRoom;
  if (total > kMaxBlockBytes) throw std::length_error("header table too large");
  auto* block = static_cast<Field*>(::operator new(total));
  char* newText = reinterpret_cast<char*>(block + fieldRoom);
  copyBlock(*this, block, newText);
  for (std::string_view* view : keep) {
    if (view && inText(view->data())) *view = {newText + (view->data() - text()), view->size()};
  }
  freeBlock();
  fields_ = block;
  fieldRoom_ = static_cast<uint32_t>(fieldRoom);
  textRoom_ = static_cast<uint32_t>(textRoom);
}

std::string_view Header::store(std::string_view text) {
  if (text.empty()) return kEmptyValue;
  char* at = this->text() + textUsed_;
  std::memcpy(at, text.data(), text.size());
  textUsed_ += static_cast<uint32_t>(text.size());
  return {at, text.size()};
}

void Header::alignText() {
  textUsed_ = static_cast<uint32_t>((textUsed_ + kTextAlign - 1) & ~(kTextAlign - 1));
}

std::string_view* Header::storeList(size_t entries) {
  alignText();
  auto* list = reinterpret_cast<std::string_view*>(text() + textUsed_);
  textUsed_ += static_cast<uint32_t>(entries * sizeof(std::string_view));
  return list;
}

std::string canonicalName(std::string_view name) {
  std::string out(name);
  canonicalize(out.data(), out.size(), name);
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
  for (const Field& f : fields()) {
    if (equalFold(f.name, name)) return &f;
  }
  return nullptr;
}

void Header::rebuildIndex() {
  nameFilter_ = 0;
  for (const Field& field : fields()) nameFilter_ |= nameBit(field.name);
  if (size_ <= kIndexedFrom) {
    index_.reset();
    return;
  }
  if (!index_) index_ = std::make_unique<NameIndex>();
  index_->at.clear();
  for (size_t i = 0; i < size_; ++i) index_->at.emplace(fields_[i].name, i);
}

bool anyValueHasToken(const Header& header, std::string_view name, std::string_view token) {
  const FieldValues* values = header.values(name);
  if (!values) return false;
  for (std::string_view value : *values) {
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
  return (f && !f->values.empty()) ? f->values.front() : std::string_view();
}

void Header::set(std::string_view name, std::string_view value) {
  setNamed(name, nameBit(name), NameForm::Given, value);
}

void Header::set(CanonicalName name, std::string_view value) {
  setNamed(name.view(), name.bit(), NameForm::Fixed, value);
}

void Header::set(CanonicalName name, FixedValue value) {
  Field* f = find(name.view(), name.bit());
  if (!f) {
    append(name.view(), name.bit(), NameForm::Fixed, nullptr);
    f = fields_ + size_ - 1;
  }
  f->values.one_ = value.view();
  f->values.size_ = 1;
}

void Header::add(std::string_view name, std::string_view value) {
  addNamed(name, nameBit(name), NameForm::Given, value);
}

void Header::add(CanonicalName name, std::string_view value) {
  addNamed(name.view(), name.bit(), NameForm::Fixed, value);
}

void Header::setNamed(std::string_view name, uint64_t bit, NameForm form, std::string_view value) {
  Field* f = find(name, bit);
  if (!f) {
    append(name, bit, form, &value);
    return;
  }
  FieldValues& values = f->values;
  // A value no longer than the one it replaces takes its place, so that setting a field again
  // and again does not grow the text.
  if (values.size_ == 1 && value.size() <= values.one_.size() && inText(values.one_.data())) {
    char* at = const_cast<char*>(values.one_.data());
    std::memmove(at, value.data(), value.size());
    values.one_ = value.empty() ? kEmptyValue : std::string_view(at, value.size());
    return;
  }
  const size_t at = static_cast<size_t>(f - fields_);
  reserve(0, value.size(), {&value});
  fields_[at].values.one_ = store(value);
  fields_[at].values.size_ = 1;
}

void Header::addNamed(std::string_view name, uint64_t bit, NameForm form, std::string_view value) {
  if (Field* f = find(name, bit)) {
    appendValue(static_cast<size_t>(f - fields_), value);
  } else {
    append(name, bit, form, &value);
  }
}

void Header::appendValue(size_t at, std::string_view value) {
  const size_t entries = fields_[at].values.listGrowth();
  const size_t listBytes = entries == 0 ? 0 : (entries + 1) * sizeof(std::string_view);
  reserve(0, listBytes + value.size(), {&value});
  FieldValues& values = fields_[at].values;
  if (values.size_ == 0) {
    values.one_ = store(value);
    values.size_ = 1;
    return;
  }
  const std::string_view stored = store(value);
  if (entries != 0) {
    std::string_view* list = storeList(entries);
    std::copy(values.begin(), values.end(), list);
    values.list_ = list;
  }
  values.list_[values.size_++] = stored;
}

void Header::addAll(const Header& other) {
  if (&other == this) {
    addAll(Header(other));
    return;
  }
  reserve(other.size_, other.textUsed_);
  for (const Field& field : other.fields()) {
    if (field.values.empty()) continue;
    const uint64_t bit = nameBit(field.name);
    if (const Field* f = find(field.name, bit)) {
      const size_t at = static_cast<size_t>(f - fields_);
      for (std::string_view value : field.values) appendValue(at, value);
      continue;
    }
    const NameForm form = other.inText(field.name.data()) ? NameForm::Canonical : NameForm::Fixed;
    append(field.name, bit, form, &field.values.front());
    for (size_t i = 1; i < field.values.size(); ++i) appendValue(size_ - 1, field.values[i]);
  }
}

// When no name is in both tables, other's block takes this table's fields in front of its own,
// which copies the few fields a handler set before forwarding instead of the back-end's many.
void Header::addAll(Header&& other) {
  const bool allValued =
      std::ranges::none_of(other.fields(), [](const Field& field) { return field.values.empty(); });
  const bool disjoint = std::ranges::none_of(
      fields(), [&](const Field& field) { return other.find(field.name, nameBit(field.name)); });
  if (!allValued || !disjoint) {
    addAll(std::as_const(other));
    other.clear();
    return;
  }
  if (!empty()) other.putInFront(*this);
  *this = std::move(other);
}

void Header::putInFront(const Header& front) {
  reserve(front.size_, front.textUsed_ + kTextAlign - 1);
  alignText();
  std::memmove(fields_ + front.size_, fields_, size_ * sizeof(Field));
  copyBlock(front, fields_, text() + textUsed_);
  size_ += front.size_;
  textUsed_ += front.textUsed_;
  nameFilter_ |= front.nameFilter_;
  if (index_ || size_ > kIndexedFrom) rebuildIndex();
}

void Header::announce(std::string_view name) {
  const uint64_t bit = nameBit(name);
  if (!find(name, bit)) append(name, bit, NameForm::Given, nullptr);
}

void Header::append(std::string_view name, uint64_t bit, NameForm form,
                    const std::string_view* value) {
  std::string_view given = value ? *value : std::string_view();
  const size_t nameBytes = form == NameForm::Fixed ? 0 : name.size();
  reserve(1, nameBytes + given.size(), {&name, &given});
  Field& field = *std::construct_at(fields_ + size_);
  if (form == NameForm::Fixed) {
    field.name = name;
  } else {
    field.name = store(name);
    if (form == NameForm::Given) {
      canonicalize(const_cast<char*>(field.name.data()), field.name.size(), name);
    }
  }
  if (value) {
    field.values.one_ = store(given);
    field.values.size_ = 1;
  }
  ++size_;
  noteAppended(bit);
}

void Header::noteAppended(uint64_t bit) {
  nameFilter_ |= bit;
  if (index_) {
    index_->at.emplace(fields_[size_ - 1].name, size_ - 1);
  } else if (size_ > kIndexedFrom) {
    rebuildIndex();
  }
}

void Header::del(std::string_view name) {
  const Field* f = find(name);
  if (!f) return;
  Field* at = fields_ + (f - fields_);
  std::move(at + 1, fields_ + size_, at);
  --size_;
  if (size_ == 0) textUsed_ = 0;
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
  Field* end = std::remove_if(fields_, fields_ + size_, [&](const Field& field) {
    size_t size = field.name.size();
    if (size < 64 ? (shortLengths >> size & 1) == 0 : !anyLong) return false;
    for (std::string_view name : names) {
      if (equalFold(field.name, name)) return true;
    }
    return false;
  });
  const auto left = static_cast<uint32_t>(end - fields_);
  if (left == size_) return;
  size_ = left;
  if (size_ == 0) textUsed_ = 0;
  rebuildIndex();
}

void Header::clear() {
  size_ = 0;
  textUsed_ = 0;
  index_.reset();
  nameFilter_ = 0;
}

}  // namespace frontd::http
