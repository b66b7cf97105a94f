// Header fields of a request or a reply. Names are kept in canonical form
// ("Content-Type", "X-Metrics-Size": first letter and every letter after a
// hyphen in upper case, the rest in lower case), so lookups ignore case and
// iteration yields the names in ascending byte order, which is the order in
// which the listener writes them. A name may hold several values, kept in the
// order they were added.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace encore {

std::string canonicalHeaderName(std::string_view name);

class HeaderMap {
 public:
  using Values = std::vector<std::string>;
  using Fields = std::map<std::string, Values, std::less<>>;

  // Replaces every value of `name` by `value`.
  void set(std::string_view name, std::string value);
  // Replaces every value of `name` by `values`; an empty list keeps the name
  // present without values.
  void setValues(std::string_view name, Values values);
  // Appends `value` to the values of `name`.
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);

  // All values of `name`, or nullptr when the name is absent.
  const Values* find(std::string_view name) const;
  // The first value of `name`, or "" when it is absent or has no value.
  std::string_view first(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  Fields::const_iterator begin() const { return fields_.begin(); }
  Fields::const_iterator end() const { return fields_.end(); }

 private:
  Fields fields_;
};

}  // namespace encore
