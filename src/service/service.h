// Start-up: reads the settings, builds the request pipeline once, registers
// the routes, and runs the listener on the port named by PORT until the
// process is ended.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "server/pipeline/router.h"
#include "service/settings.h"

namespace encore {

// The router with the global stages (access log, recovery, access log,
// recovery, cross-origin) and the two routes, GET /health and POST /, as
// `settings` configure them.
std::unique_ptr<Router> buildRouter(const ServiceSettings& settings);

// The same with the settings of the environment; fails with the first
// setting that cannot be used.
Result<std::unique_ptr<Router>> buildRouter();

// ":" + PORT, or ":8080" when PORT is unset or empty.
std::string listenAddressFromEnvironment();

// The whole life of the service; returns the process exit status. A start
// failure writes "Failed to start server:<error>" to the application log.
// A start that succeeds writes nothing: `encore --check` is where an operator
// reads what would be served and what is amiss (config_check.h).
int runService();

}  // namespace encore
