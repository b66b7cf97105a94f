/*
 * Stores header fields in an ordered map keyed by canonical name. Lookups build a CanonicalKey on
 * the stack and search with its view, which the map's transparent comparator accepts, so a
 * std::string key is made only when a new name is inserted.
 */
#include "server/http/header_map.h"

#include <array>

#include "common/ascii.h"

namespace encore {
namespace {

char canonicalChar(char c, bool upper) { return upper ? toAsciiUpper(c) : toAsciiLower(c); }

// Canonical form of `name` without allocating for the usual short names:
// lookups happen several times per request.
class CanonicalKey {
 public:
  // Names of up to 64 bytes go to small_, longer ones to large_. The flag starts true and is set
  // again after each hyphen, so "x-metrics-SIZE" becomes "X-Metrics-Size".
  explicit CanonicalKey(std::string_view name) {
    char* out = name.size() <= small_.size() ? small_.data() : (large_.resize(name.size()), large_.data());
    bool upper = true;
    for (size_t i = 0; i < name.size(); ++i) {
      out[i] = canonicalChar(name[i], upper);
      upper = name[i] == '-';
    }
    view_ = std::string_view(out, name.size());
  }
  std::string_view view() const { return view_; }

 private:
  std::array<char, 64> small_;  // NOLINT: only the first name.size() bytes are used
  std::string large_;
  // Points into small_ or large_ of this same object, so a copied key would still refer to the
  // original's buffer.
  std::string_view view_;
};

}  // namespace

std::string canonicalHeaderName(std::string_view name) { return std::string(CanonicalKey(name).view()); }

void HeaderMap::set(std::string_view name, std::string value) {
  CanonicalKey key(name);
  auto it = fields_.find(key.view());
  if (it == fields_.end()) it = fields_.emplace(std::string(key.view()), Values{}).first;
  it->second.assign(1, std::move(value));
}

void HeaderMap::setValues(std::string_view name, Values values) {
  CanonicalKey key(name);
  auto it = fields_.find(key.view());
  if (it == fields_.end()) {
    fields_.emplace(std::string(key.view()), std::move(values));
  } else {
    it->second = std::move(values);
  }
}

void HeaderMap::add(std::string_view name, std::string value) {
  CanonicalKey key(name);
  auto it = fields_.find(key.view());
  if (it == fields_.end()) it = fields_.emplace(std::string(key.view()), Values{}).first;
  it->second.push_back(std::move(value));
}

void HeaderMap::remove(std::string_view name) {
  CanonicalKey key(name);
  auto it = fields_.find(key.view());
  if (it != fields_.end()) fields_.erase(it);
}

// The pointer leads into the map node: adding other names leaves it valid, removing this name does
// not.
const HeaderMap::Values* HeaderMap::find(std::string_view name) const {
  if (fields_.empty()) return nullptr;  // most replies and requests carry few fields
  CanonicalKey key(name);
  auto it = fields_.find(key.view());
  return it == fields_.end() ? nullptr : &it->second;
}

std::string_view HeaderMap::first(std::string_view name) const {
  const Values* values = find(name);
  return values == nullptr || values->empty() ? std::string_view() : std::string_view(values->front());
}

}  // namespace encore
