/*
 * Compiles a cross-origin policy once into ready-made reply headers, then judges each request by
 * its Origin, Host and method. The build step checks and normalises the lists, renders one header
 * set for ordinary replies and one for preflights, and hands both to the returned chain entry. The
 * per-request step only reads them and writes to the reply. The allowed origin depends on the
 * request, so it is added after the prepared set.
 */
#include "server/pipeline/cross_origin.h"
#include "server/pipeline/cross_origin_internal.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "common/ascii.h"
#include "server/http/header_map.h"

namespace encore {
namespace {

std::string trimmedLower(std::string_view text) { return toAsciiLower(trimAsciiSpace(text)); }

// Joins with a bare comma after running each item through `convert`: "get" and "post" with
// upperCase give "GET,POST".
std::string joinWith(const std::vector<std::string>& items, std::string (*convert)(std::string_view)) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ',';
    joined += convert(item);
  }
  return joined;
}

std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toAsciiUpper(c);
  return out;
}

// Origin is "http://" or "https://" followed by exactly `host`.
bool isSameHost(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme) && origin.substr(scheme.size()) == host) return true;
  }
  return false;
}

void setAll(HeaderMap& headers, const ReplyHeaderSet& set) {
  // Each reply gets its own copies: a handler that changes them later must
  // not reach the shared set.
  for (const auto& [name, values] : set) headers.setValues(name, values);
}

}  // namespace

std::vector<std::string> normalizeTokenList(const std::vector<std::string>& tokens) {
  std::vector<std::string> normalised;
  for (const auto& token : tokens) {
    std::string entry = trimmedLower(token);
    if (std::find(normalised.begin(), normalised.end(), entry) == normalised.end()) {
      normalised.push_back(std::move(entry));
    }
  }
  return normalised;
}

Result<CompiledCrossOriginPolicy> compileCrossOriginPolicy(const CrossOriginPolicy& policy) {
  for (const auto& origin : policy.AllowedOrigins) {
    if (!origin.starts_with("http://") && !origin.starts_with("https://")) {
      return fail(fmt::format(
          "cross-origin policy: allowed origin \"{}\" does not begin with \"http://\" or \"https://\"", origin));
    }
  }
  const auto methods = normalizeTokenList(policy.AllowedMethods);
  const auto allowedHeaders = normalizeTokenList(policy.AllowedHeaders);
  const auto exposedHeaders = normalizeTokenList(policy.ExposedHeaders);

  CompiledCrossOriginPolicy compiled;
  compiled.Origins = normalizeTokenList(policy.AllowedOrigins);
  auto& ordinary = compiled.OrdinaryReplyHeaders;
  auto& preflight = compiled.PreflightReplyHeaders;
  if (policy.CredentialsAllowed) {
    ordinary.push_back({"Access-Control-Allow-Credentials", {"true"}});
    preflight.push_back({"Access-Control-Allow-Credentials", {"true"}});
  }
  if (!exposedHeaders.empty()) {
    ordinary.push_back({"Access-Control-Expose-Headers", {joinWith(exposedHeaders, canonicalHeaderName)}});
  }
  if (!methods.empty()) {
    // Lower-casing served to find duplicates, so methods return to upper case here: "get" and "
    // GET" give a single GET.
    preflight.push_back({"Access-Control-Allow-Methods", {joinWith(methods, upperCase)}});
  }
  if (!allowedHeaders.empty()) {
    preflight.push_back({"Access-Control-Allow-Headers", {joinWith(allowedHeaders, canonicalHeaderName)}});
  }
  // A negative age, like zero, leaves the header out.
  if (policy.PreflightMaxAge > 0) {
    preflight.push_back({"Access-Control-Max-Age", {std::to_string(policy.PreflightMaxAge)}});
  }
  // Replies differ by Origin, and preflights also by what they ask for.
  ordinary.push_back({"Vary", {"Origin"}});
  preflight.push_back({"Vary", {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}});
  return compiled;
}

void applyCrossOriginPolicy(const CompiledCrossOriginPolicy& policy, RequestContext& context) {
  const Request& request = context.request();
  const std::string_view origin = request.Headers.first("Origin");
  if (origin.empty()) return;
  if (isSameHost(origin, request.Host)) return;
  // The request's Origin is compared as sent, so one with upper-case letters does not match the
  // lower-cased list. Nor does "null", since each configured entry had to begin with a scheme.
  if (std::find(policy.Origins.begin(), policy.Origins.end(), origin) == policy.Origins.end()) {
    context.abortWithStatus(403);
    return;
  }
  HeaderMap& headers = context.reply().headers();
  if (request.Method == "OPTIONS") {
    setAll(headers, policy.PreflightReplyHeaders);
    context.setReplyHeader("Access-Control-Allow-Origin", origin);
    // Committed only now, with every header in place.
    context.abortWithStatus(204);
    return;
  }
  setAll(headers, policy.OrdinaryReplyHeaders);
  // Set before later entries run, so the headers are already in place when one of them commits the
  // reply.
  context.setReplyHeader("Access-Control-Allow-Origin", origin);
}

Result<ChainEntry> buildCrossOriginPolicy(const CrossOriginPolicy& policy) {
  auto compiled = compileCrossOriginPolicy(policy);
  if (!compiled) return fail(compiled.error());
  // Copies of the entry share this one const policy instead of duplicating its lists.
  auto shared = std::make_shared<const CompiledCrossOriginPolicy>(std::move(*compiled));
  return ChainEntry([shared](RequestContext& context) { applyCrossOriginPolicy(*shared, context); });
}

}  // namespace encore
