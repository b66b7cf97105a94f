#include "server/http/header_map.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "common/ascii.h"

namespace encore {
namespace {

// Fields reserved at the first one: most requests and replies have no more
// (a browser's requests grow past it), and a request that waits for its
// body keeps little more room than its fields need.
constexpr size_t kUsualFields = 2;

// Up to this many fields a scan finds a name; past it, a binary search.
constexpr size_t kScannedFields = 16;

bool namedBefore(const HeaderMap::Field& field, std::string_view name) { return field.first < name; }

// Room for the usual fields at the first one: no regrowth later.
void reserveAtFirst(HeaderMap::Fields& fields) {
  if (fields.capacity() == 0) fields.reserve(kUsualFields);
}

// `values` holding `value` alone, moved in: assign(1, v) and a braced list
// would copy it, a second allocation for any value past the short-string size.
void setOnly(HeaderMap::Values& values, std::string value) {
  values.clear();
  values.push_back(std::move(value));
}

char canonicalChar(char c, bool upper) { return upper ? toAsciiUpper(c) : toAsciiLower(c); }

// Canonical form of `name` without allocating for the usual short names:
// fields are set several times per reply.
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

const HeaderMap::Field* HeaderMap::lookupCanonical(std::string_view canonical) const {
  auto at = std::lower_bound(fields_.begin(), fields_.end(), canonical, namedBefore);
  return at != fields_.end() && at->first == canonical ? &*at : nullptr;
}

const HeaderMap::Field* HeaderMap::lookup(std::string_view name) const {
  if (fields_.size() > kScannedFields) return lookupCanonical(CanonicalKey(name).view());
  // Stored names are canonical, so a name in any case matches its field
  // exactly when the two are equal ignoring case: no canonical copy needed.
  for (const Field& field : fields_) {
    if (field.first.size() == name.size() && equalsIgnoringAsciiCase(field.first, name)) return &field;
  }
  return nullptr;
}

HeaderMap::Field& HeaderMap::fieldFor(std::string_view name) {
  CanonicalKey key(name);
  reserveAtFirst(fields_);
  auto at = std::lower_bound(fields_.begin(), fields_.end(), key.view(), namedBefore);
  if (at != fields_.end() && at->first == key.view()) return *at;
  return *fields_.emplace(at, std::string(key.view()), Values{});
}

void HeaderMap::set(std::string_view name, std::string value) { setOnly(fieldFor(name).second, std::move(value)); }

void HeaderMap::setValues(std::string_view name, Values values) { fieldFor(name).second = std::move(values); }

void HeaderMap::add(std::string_view name, std::string value) { fieldFor(name).second.push_back(std::move(value)); }

void HeaderMap::appendInOrder(std::string_view name, std::string value) {
  CanonicalKey key(name);
  if (!fields_.empty() && fields_.back().first == key.view()) {
    fields_.back().second.push_back(std::move(value));
    return;
  }
  assert((fields_.empty() || fields_.back().first < key.view()) && "appendInOrder was given a name out of order");
  reserveAtFirst(fields_);
  setOnly(fields_.emplace_back(std::string(key.view()), Values{}).second, std::move(value));
}

void HeaderMap::clearKeeping(size_t fields) {
  if (fields_.capacity() > fields) {
    Fields().swap(fields_);
  } else {
    fields_.clear();
  }
}

void HeaderMap::remove(std::string_view name) {
  if (const Field* field = lookup(name)) fields_.erase(fields_.begin() + (field - fields_.data()));
}

const HeaderMap::Values* HeaderMap::find(std::string_view name) const {
  const Field* field = lookup(name);
  return field == nullptr ? nullptr : &field->second;
}

std::string_view HeaderMap::first(std::string_view name) const {
  const Values* values = find(name);
  return values == nullptr || values->empty() ? std::string_view() : std::string_view(values->front());
}

}  // namespace encore
