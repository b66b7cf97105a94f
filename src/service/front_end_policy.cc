// Reading ENCORE_ALLOWED_ORIGINS into the service's cross-origin policy; the
// header says what an acceptable origin looks like and why the rules are
// strict.
#include "service/front_end_policy.h"

#include <charconv>

#include <fmt/format.h>

#include "common/ascii.h"
#include "server/http/host_syntax.h"

namespace encore {
namespace {

// Quoted in both error messages of parseAllowedOrigins, so that an operator sees which setting to
// correct.
constexpr std::string_view kVariable = "ENCORE_ALLOWED_ORIGINS";

// Applied to hosts without brackets only, since neither brackets nor colons are in the set.
bool isHostNameCharacter(char c) { return isAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_'; }

// What is wrong with `origin` as an allowed origin, or "" when nothing is.
std::string originProblem(std::string_view origin) {
  // The checks go from specific to general, so that the first one to match gives the most helpful
  // message; moving the general host check up would hide the advice on wildcards and slashes.
  const size_t schemeEnd = origin.find("://");
  if (schemeEnd == std::string_view::npos) return "want scheme://host[:port], such as http://localhost:5173";
  const std::string_view scheme = origin.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https") return "the scheme must be http or https, in lower case";
  std::string_view authority = origin.substr(schemeEnd + 3);
  if (authority.find('*') != std::string_view::npos) return "wildcards are not supported: list every origin";
  if (authority.ends_with('/') && authority.find('/') == authority.size() - 1) {
    return "remove the trailing \"/\": a browser sends an origin without one";
  }
  if (authority.find_first_of("/?#") != std::string_view::npos) return "an origin has no path, query or fragment";
  if (authority.find('@') != std::string_view::npos) return "an origin has no user name";

  // Host, then ":" and the port if any; an IPv6 literal keeps its colons
  // inside its brackets.
  constexpr std::string_view kBadHost = "the host is not a host name or an IP address";
  // For "[::1]:5173" this finds the bracket at 4 and the increment below makes it 5, giving host
  // "[::1]" and rest ":5173". For "localhost" there is no colon, and npos makes the host the whole
  // authority.
  size_t hostEnd = authority.find(authority.starts_with('[') ? ']' : ':');
  if (authority.starts_with('[')) {
    // Must come before the increment, which would wrap npos round to 0.
    if (hostEnd == std::string_view::npos) return std::string(kBadHost);
    ++hostEnd;
  }
  const std::string_view host = authority.substr(0, hostEnd);
  // npos is not below the size, so an authority without a port gets an empty rest instead of a
  // substr call that would throw.
  const std::string_view rest = hostEnd < authority.size() ? authority.substr(hostEnd) : std::string_view();
  // The test on the rest matters for brackets: "[::1]x" leaves "x", which is no port.
  if (host.empty() || !isValidAuthorityHost(host) || (!rest.empty() && rest.front() != ':')) {
    return std::string(kBadHost);
  }
  if (!host.starts_with('[')) {
    for (char c : host) {
      if (!isHostNameCharacter(c)) return std::string(kBadHost);
    }
  }
  if (rest.empty()) return "";

  const std::string_view port = rest.substr(1);
  unsigned number = 0;
  const auto [stop, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || port.front() == '0' || error != std::errc() || stop != port.data() + port.size() ||
      number > 65535) {
    return "the port must be a number from 1 to 65535, without leading zeros";
  }
  // A browser leaves the default port out of the origin it sends.
  if ((scheme == "http" && number == 80) || (scheme == "https" && number == 443)) {
    return fmt::format("leave out the default port: a browser sends {}://{}", scheme, host);
  }
  return "";
}

}  // namespace

std::vector<std::string> builtInFrontEndOrigins() { return {"http://localhost:3000", "http://frontend:3000"}; }

Result<std::vector<std::string>> parseAllowedOrigins(std::string_view text) {
  std::vector<std::string> origins;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    // At the last entry comma is npos, and npos - start still reaches past the end, so substr
    // takes the remainder. After a trailing comma start equals the size, which substr allows and
    // answers with an empty view.
    const std::string_view entry = trimHttpSpace(text.substr(start, comma - start));
    if (entry.empty()) {
      return fail(fmt::format("invalid {} \"{}\": entry {} is empty", kVariable, text, origins.size() + 1));
    }
    if (const std::string problem = originProblem(entry); !problem.empty()) {
      return fail(fmt::format("invalid {} entry \"{}\": {}", kVariable, entry, problem));
    }
    origins.emplace_back(entry);
    if (comma == std::string_view::npos) return origins;
    start = comma + 1;
  }
}

Result<int64_t> readPreflightMaxAge(const char* value) {
  if (value == nullptr || *value == '\0') return int64_t{0};
  const std::string_view text = value;
  int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kLongestPreflightMaxAge) {
    return fail(fmt::format("invalid ENCORE_CORS_MAX_AGE_SECONDS \"{}\": want whole seconds from 1 to {}", text,
                            kLongestPreflightMaxAge));
  }
  return seconds;
}

Result<CrossOriginPolicy> frontEndPolicy(const char* allowedOrigins, int64_t preflightMaxAge) {
  CrossOriginPolicy policy;
  if (allowedOrigins == nullptr || *allowedOrigins == '\0') {
    policy.AllowedOrigins = builtInFrontEndOrigins();
  } else {
    auto origins = parseAllowedOrigins(allowedOrigins);
    if (!origins) return fail(origins.error());
    policy.AllowedOrigins = std::move(*origins);
  }
  policy.AllowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  // X-Metrics-Size: the front end announces the upload's size.
  policy.AllowedHeaders = {"Origin", "Content-Type", "Accept", "Authorization", "X-Metrics-Size"};
  policy.ExposedHeaders = {"Content-Length"};
  policy.CredentialsAllowed = true;
  // None by default: every preflight is asked again. An operator who sets
  // one spares each page the second request of most uploads.
  policy.PreflightMaxAge = preflightMaxAge;
  return policy;
}

}  // namespace encore
