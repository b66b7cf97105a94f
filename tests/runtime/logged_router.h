// A router with the access-log stage as the service runs it, its lines kept
// for the test, and one route: GET / answering {"status":"ok"}.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/pipeline/access_log_stage.h"
#include "server/pipeline/router.h"

namespace encore::testing_support {

class LoggedRouter {
 public:
  LoggedRouter() {
    AccessLogSettings logging;
    logging.Output = [this](std::string_view line) {
      std::lock_guard hold(lock_);
      lines_.emplace_back(line);
    };
    logging.OutputDescriptor = -1;
    router_.use(newAccessLogStage(logging));
    router_.handle("GET", "/", [](RequestContext& c) { c.writeJson(200, {{"status", "ok"}}); });
  }

  Router& router() { return router_; }
  std::vector<std::string> lines() const {
    std::lock_guard hold(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  Router router_;
};

}  // namespace encore::testing_support
