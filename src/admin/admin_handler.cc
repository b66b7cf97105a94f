#include "admin/admin_handler.h"

#include "admin/exposition.h"
#include "admin/metrics_page.h"
#include "common/service_counters.h"

namespace encore {
namespace {

void sendText(ResponseSink& reply, int status, std::string_view contentType, std::string_view body) {
  reply.headers().set("Content-Type", std::string(contentType));
  reply.writeHeader(status);
  (void)reply.write(body);
}

}  // namespace

AdminHandler::AdminHandler(AdminSettings settings) : settings_(std::move(settings)), readiness_(settings_.Readiness) {}

void AdminHandler::serve(Request& request, ResponseSink& reply) {
  if (request.Method == "GET" && request.Path == "/metrics") {
    sendText(reply, 200, kExpositionContentType,
             renderMetricsPage(readServiceCounts(), readProcessStats(settings_.Process), settings_.Version));
    return;
  }
  if (request.Method == "GET" && request.Path == "/ready") {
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
