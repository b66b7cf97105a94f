#include "admin/admin_handler.h"

#include <string>

#include "admin/exposition.h"
#include "admin/metrics_page.h"
#include "common/service_counters.h"

namespace encore {
namespace {

// The length is announced up front: a metrics page outgrows the reply buffer
// and would otherwise go out chunked, leaving a HEAD without any length.
void sendText(ResponseSink& reply, int status, std::string_view contentType, std::string_view body) {
  reply.headers().set("Content-Type", std::string(contentType));
  reply.headers().set("Content-Length", std::to_string(body.size()));
  reply.writeHeader(status);
  (void)reply.write(body);
}

// HEAD asks what GET would answer: the connection's reply keeps the head
// (Content-Length included) and drops the body.
bool isGetOrHead(const Request& request) { return request.Method == "GET" || request.Method == "HEAD"; }

}  // namespace

AdminHandler::AdminHandler(AdminSettings settings) : settings_(std::move(settings)), readiness_(settings_.Readiness) {}

void AdminHandler::serve(Request& request, ResponseSink& reply) {
  if (isGetOrHead(request) && request.Path == "/metrics") {
    sendText(reply, 200, kExpositionContentType,
             renderMetricsPage(readServiceCounts(), readProcessStats(settings_.Process), settings_.Version,
                               settings_.Revision,
                               settings_.CertificateExpiry ? settings_.CertificateExpiry() : std::nullopt));
    return;
  }
  if (isGetOrHead(request) && request.Path == "/ready") {
    if (auto reason = readiness_.notReadyReason()) {
      sendText(reply, 503, "text/plain; charset=utf-8", *reason + "\n");
    } else {
      sendText(reply, 200, "text/plain; charset=utf-8", "ready\n");
    }
    return;
  }
  sendText(reply, 404, "text/plain; charset=utf-8", "404 page not found\n");
}

}  // namespace encore
