/*
 * Turns a flat object into JSON text and sends it as the reply, setting status and content type
 * before the write.
 */
#include "server/pipeline/json_reply.h"

#include "server/http/status_text.h"
#include "server/pipeline/json_text.h"
#include "server/pipeline/request_context.h"

namespace encore {

std::string encodeJson(const JsonObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : object) {
    if (!first) out += ',';
    first = false;
    appendJsonText(out, name, JsonTextUse::Reply);
    out += ':';
    appendJsonText(out, value, JsonTextUse::Reply);
  }
  out += '}';
  return out;
}

void RequestContext::writeJson(int status, const JsonObject& object) {
  // Encoding is skipped when the status allows no body, as the text would be dropped below.
  writeEncodedJson(status, statusAllowsBody(status) ? encodeJson(object) : std::string());
}

void RequestContext::writeEncodedJson(int status, std::string_view encoded) {
  reply_.setStatus(status);
  // A Content-Type that a handler has already set is kept.
  if (!reply_.headers().contains("Content-Type")) reply_.headers().set("Content-Type", kJsonContentType);
  if (!statusAllowsBody(status)) {
    reply_.commitHeader();
    return;
  }
  // Encoding texts cannot fail, so there is no encoding error to record.
  auto written = reply_.write(encoded);
  // A failed write is recorded on the request and stops the remaining chain entries.
  if (!written) {
    recordError(written.error());
    abortChain();
  }
}

}  // namespace encore
