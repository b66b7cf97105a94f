#include "admin/admin_listener.h"

#include <charconv>
#include <future>
#include <memory>
#include <thread>

#include "common/app_log.h"
#include "server/http1/http_server.h"

namespace encore {

Result<AdminAddress> parseAdminAddress(std::string_view text) {
  // A URL is the likeliest slip, as the listener is reached by one: say so,
  // rather than what its colons look like.
  if (const size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    return fail("want host:port, not a URL: leave out \"" + std::string(text.substr(0, scheme + 3)) + "\"");
  }
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    return fail("want host:port without a path: leave out \"" + std::string(text.substr(slash)) + "\"");
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("want host:port or :port, such as 127.0.0.1:9090 or :9090");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return fail("malformed IPv6 address \"" + std::string(host) + "\"");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("an IPv6 address goes in brackets, as in [::1]:9090");
  }
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("the port after the last \":\" must be a number from 0 to 65535, not \"" + std::string(port) + "\"");
  }
  return AdminAddress{std::string(host), static_cast<uint16_t>(value)};
}

ConnectionLimits adminConnectionLimits(const ConnectionLimits& service) {
  ConnectionLimits limits = service;
  if (!limits.HeadTimeout) limits.HeadTimeout = std::chrono::seconds(10);
  if (!limits.IdleTimeout) limits.IdleTimeout = std::chrono::seconds(60);
  return limits;
}

Result<void> startAdminListener(const AdminAddress& address, RequestHandler& handler, const ConnectionLimits& limits,
                                bool useIoRing) {
  // Set once: the port listens, or listening failed.
  auto started = std::make_shared<std::promise<Result<void>>>();
  auto answer = started->get_future();
  std::thread([address, &handler, started, limits, useIoRing] {
    ListenerSettings settings;
    settings.Loops = 1;
    settings.Limits = limits;
    settings.MaxConnections = kAdminConnections;
    settings.UseIoRing = useIoRing;
    settings.BindHost = address.Host;
    settings.Counted = false;
    bool listening = false;
    settings.OnListening = [&](uint16_t) {
      listening = true;
      started->set_value(Result<void>{});
    };
    auto served = listenAndServe(":" + std::to_string(address.Port), handler, settings);
    if (!listening) {
      started->set_value(served ? fail("the admin listener ended before it listened")
                                : fail("admin listener: " + served.error().Message, served.error().SystemCode));
    } else if (!served) {
      appLog("admin: " + served.error().Message);
    }
  }).detach();
  return answer.get();
}

}  // namespace encore
