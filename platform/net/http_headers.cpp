/*
 * Keeps header fields in a vector searched linearly; value, set, add and remove all match names
 * through headerNameEquals, so the first field matching in any case is the one read or changed,
 * while remove drops every match.
 */
#include "platform/net/http_headers.hpp"

#include <algorithm>

namespace tamrel {

bool headerNameEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded; other bytes compare exactly, so "Content-Type" equals
    // "content-type".
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

HTTPHeaders::Field* HTTPHeaders::find(std::string_view name) {
  for (auto& f : fields_)
    if (headerNameEquals(f.first, name)) return &f;
  return nullptr;
}

const HTTPHeaders::Field* HTTPHeaders::find(std::string_view name) const {
  // find does not modify the fields, so the const overload shares it.
  return const_cast<HTTPHeaders*>(this)->find(name);
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
  if (auto* f = find(name)) return f->second;
  return std::nullopt;
}

void HTTPHeaders::set(std::string_view name, std::string_view value) {
  if (auto* f = find(name)) {
    f->second = value;
  } else {
    fields_.emplace_back(name, value);
  }
}

void HTTPHeaders::add(std::string_view name, std::string_view value) {
  if (auto* f = find(name)) {
    f->second += ", ";
    f->second += value;
  } else {
    fields_.emplace_back(name, value);
  }
}

void HTTPHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return headerNameEquals(f.first, name); });
}

}  // namespace tamrel
