// The header table.
#include "http/header.hpp"

namespace frontd::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// RFC 9110 section 5.6.2 token characters.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string canonicalName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return out;
  }
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
  return out;
}

bool hasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    std::string_view element = trimBlanks(value.substr(0, comma));
    bool ascii = true;
    for (unsigned char c : element) ascii = ascii && c < 0x80;
    if (ascii && equalFold(element, token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

Header::Field* Header::find(std::string_view name) {
  for (Field& f : fields_) {
    if (equalFold(f.name, name)) return &f;
  }
  return nullptr;
}

const Header::Field* Header::find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.name, name)) return &f;
  }
  return nullptr;
}

const std::vector<std::string>* Header::values(std::string_view name) const {
  const Field* f = find(name);
  return f ? &f->values : nullptr;
}

std::string_view Header::get(std::string_view name) const {
  const Field* f = find(name);
  return (f && !f->values.empty()) ? std::string_view(f->values.front()) : std::string_view();
}

void Header::set(std::string_view name, std::string value) {
  if (Field* f = find(name)) {
    f->values.clear();
    f->values.push_back(std::move(value));
    return;
  }
  fields_.push_back(Field{canonicalName(name), {std::move(value)}});
}

void Header::add(std::string_view name, std::string value) {
  if (Field* f = find(name)) {
    f->values.push_back(std::move(value));
    return;
  }
  fields_.push_back(Field{canonicalName(name), {std::move(value)}});
}

void Header::del(std::string_view name) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (equalFold(it->name, name)) {
      fields_.erase(it);
      return;
    }
  }
}

}  // namespace frontd::http
