// Header fields of a request or a reply. Names are kept in canonical form
// ("Content-Type", "X-Metrics-Size": first letter and every letter after a
// hyphen in upper case, the rest in lower case), so lookups ignore case and
// iteration yields the names in ascending byte order, which is the order in
// which the listener writes them. A name may hold several values, kept in the
// order they were added.
//
// The fields sit in one sorted vector rather than a tree: a request or a
// reply has a handful of them, so a scan finds a name sooner than a tree
// walk would, and the fields share one allocation instead of a node each.
// Nearly every name holds one value, which sits inside its field: a name
// costs an allocation of its own only from its second value on.
#pragma once

#include <array>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace encore {

std::string canonicalHeaderName(std::string_view name);

class HeaderMap {
 public:
  using Values = boost::container::small_vector<std::string, 1>;
  using Field = std::pair<std::string, Values>;
  using Fields = std::vector<Field>;

  // Replaces every value of `name` by `value`.
  void set(std::string_view name, std::string value);
  // Replaces every value of `name` by `values`; an empty list keeps the name
  // present without values.
  void setValues(std::string_view name, Values values);
  // Appends `value` to the values of `name`.
  void add(std::string_view name, std::string value);
  // For a request head's fields, which a client may send by the thousand:
  // appendInOrder takes each field as add would, but only at the end, for
  // fields that come sorted by their canonical names (equal names one after
  // another, their values in order), so that a whole head costs its sort
  // and no insertions. A name that would sort before the last field's is a
  // caller's error, which debug builds stop at. reserve makes room for that
  // many fields at once: a head's fields then move nowhere as they come.
  void reserve(size_t fields) { fields_.reserve(fields); }
  void appendInOrder(std::string_view name, std::string value);
  void remove(std::string_view name);

  // All values of `name`, or nullptr when the name is absent.
  const Values* find(std::string_view name) const;
  // The first value of `name`, or "" when it is absent or has no value.
  std::string_view first(std::string_view name) const;
  // The values of each of `names`, or nullptr for a name that is absent, in
  // the order of `names`: one pass over the fields for the few that a reader
  // of every request or reply looks at, rather than a lookup for each.
  // The names must be canonical, as the fields' are: they are compared as
  // they are.
  template <typename... Names>
  std::array<const Values*, sizeof...(Names)> findEach(const Names&... names) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  // Empties the map, keeping its room only if that is for `fields` fields
  // or fewer: for a map reused from one request or reply to the next.
  void clearKeeping(size_t fields);
  Fields::const_iterator begin() const { return fields_.begin(); }
  Fields::const_iterator end() const { return fields_.end(); }

 private:
  // The field named `name` (in any case), or null.
  const Field* lookup(std::string_view name) const;
  // The field named `canonical`, already in canonical form, by a binary
  // search; or null.
  const Field* lookupCanonical(std::string_view canonical) const;
  // Past this many fields, findEach searches for each name rather than
  // walking them all: a head of a hundred thousand fields costs it a few
  // dozen comparisons, not half a million.
  static constexpr size_t kWalkedByFindEach = 64;
  // The field named `name`, made in its sorted place, without values, if
  // it was absent.
  Field& fieldFor(std::string_view name);

  Fields fields_;
};

template <typename... Names>
std::array<const HeaderMap::Values*, sizeof...(Names)> HeaderMap::findEach(const Names&... names) const {
  const std::array<std::string_view, sizeof...(Names)> wanted{std::string_view(names)...};
  std::array<const Values*, sizeof...(Names)> found{};
  if (fields_.size() > kWalkedByFindEach) {
    for (size_t i = 0; i < wanted.size(); ++i) {
      const Field* field = lookupCanonical(wanted[i]);
      found[i] = field == nullptr ? nullptr : &field->second;
    }
    return found;
  }
  for (const Field& field : fields_) {
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (field.first == wanted[i]) {
        found[i] = &field.second;
        break;
      }
    }
  }
  return found;
}

}  // namespace encore
