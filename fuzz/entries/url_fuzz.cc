// The URL path helpers. The input is a path as it may appear in a request
// target, escapes and all.
//
// Properties: escapeUrlPath output decodes back to its input; cleanPath is
// idempotent and gives a path without empty or "." elements, and without
// ".." in a rooted path; the decoded path obeys the same rules.
#include <string>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "server/http/url.h"

namespace encore::fuzz {
namespace {

void checkCleanPath(std::string_view path) {
  const std::string clean = cleanPath(path);
  fuzzRequire(!clean.empty(), "cleanPath gave an empty path");
  fuzzRequire(cleanPath(clean) == clean, "cleanPath is not idempotent");
  const bool rooted = !path.empty() && path.front() == '/';
  fuzzRequire(rooted == (clean.front() == '/'), "cleanPath changed whether the path is rooted");
  if (clean == "/" || clean == ".") return;
  fuzzRequire(clean.back() != '/', "cleanPath left a trailing slash");
  std::string_view rest = clean;
  if (rooted) rest.remove_prefix(1);
  bool leading = true;  // still in the run of ".." that starts an unrooted path
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    fuzzRequire(!element.empty() && element != ".", "cleanPath left an empty or \".\" element");
    if (element == "..") {
      fuzzRequire(!rooted && leading, "cleanPath left a \"..\" it could remove");
    } else {
      leading = false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

void fuzzUrl(std::string_view data) {
  const std::string escaped = escapeUrlPath(data);
  auto unescaped = percentDecode(escaped);
  fuzzRequire(unescaped.has_value(), "an escaped path does not decode");
  fuzzRequire(*unescaped == data, "an escaped path decodes to another path");
  fuzzRequire(escapeUrlPath(*unescaped) == escaped, "escaping is not stable");

  checkCleanPath(data);
  auto decoded = percentDecode(data);
  if (!decoded) {
    fuzzRequire(decoded.error().Message == "invalid URL escape", "a decode failure with an unexpected text");
    return;
  }
  fuzzRequire(decoded->size() <= data.size(), "decoding made the path longer");
  checkCleanPath(*decoded);
}

}  // namespace encore::fuzz
