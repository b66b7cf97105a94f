#include "media_type/media_type_tables.h"

#include <array>
#include <utility>

#include "common/ascii.h"
#include "media_type/media_type_syntax.h"
#include "media_type/text_case.h"

namespace encore {
namespace {

// The types this service knows without any host file. Their texts are already
// in the form registerExtension would store.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kBuiltinMediaTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Extensions up to this length are lower-cased on the stack at lookup time.
constexpr size_t kShortExtension = 32;

void store(std::map<std::string, std::string, std::less<>>& table, std::string_view key, std::string value) {
  auto it = table.find(key);
  if (it == table.end()) {
    table.emplace(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

}  // namespace

void MediaTypeTables::addBuiltins() {
  for (const auto& [extension, mediaType] : kBuiltinMediaTypes) {
    store(exact_, extension, std::string(mediaType));
    store(lower_, extension, std::string(mediaType));
  }
}

void MediaTypeTables::registerExtension(std::string_view extension, std::string_view mediaType) {
  auto parsed = parseMediaType(mediaType);
  if (!parsed) return;
  std::string stored(mediaType);
  // Text without a declared charset is sent as UTF-8, so that browsers do not
  // guess one from the content.
  if (mediaType.starts_with("text/")) {
    auto& parameters = parsed->Parameters;
    auto charset = parameters.find("charset");
    if (charset == parameters.end() || charset->second.empty()) {
      parameters["charset"] = "utf-8";
      stored = formatMediaType(*parsed);
    }
  }
  store(lower_, lowerCaseText(extension), stored);
  store(exact_, extension, std::move(stored));
}

bool MediaTypeTables::hasExact(std::string_view extension) const { return exact_.find(extension) != exact_.end(); }

std::string_view MediaTypeTables::find(std::string_view extension) const {
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;

  if (extension.size() <= kShortExtension && isAsciiText(extension)) {
    char buffer[kShortExtension];
    for (size_t i = 0; i < extension.size(); ++i) buffer[i] = toAsciiLower(extension[i]);
    auto it = lower_.find(std::string_view(buffer, extension.size()));
    return it == lower_.end() ? std::string_view() : std::string_view(it->second);
  }
  auto it = lower_.find(lowerCaseText(extension));
  return it == lower_.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace encore
