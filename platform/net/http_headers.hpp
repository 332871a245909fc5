#pragma once
// HTTP header fields in their order, with names compared without regard to case.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel {

class HTTPHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the field named `name` (any case), or none.
  std::optional<std::string> value(std::string_view name) const;
  // Sets the field, replacing the value of a field of the same name (any case), which keeps its
  // place and its spelling; a new field goes last.
  void set(std::string_view name, std::string_view value);
  // Adds a value: a new field, or the existing field's value followed by ", " and this one (how
  // repeated fields of an answer are merged).
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const noexcept { return fields_; }
  bool empty() const noexcept { return fields_.empty(); }
  std::size_t size() const noexcept { return fields_.size(); }

 private:
  Field* find(std::string_view name);
  const Field* find(std::string_view name) const;
  std::vector<Field> fields_;
};

// Whether two header names are equal without regard to ASCII case.
bool headerNameEquals(std::string_view a, std::string_view b) noexcept;

}  // namespace tamrel
