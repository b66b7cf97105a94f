// Start-up: builds the request pipeline once, registers the routes, and runs
// the listener on the port named by PORT until the process is ended.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "server/pipeline/router.h"

namespace encore {

// The router with the global stages (access log, recovery, access log,
// recovery, cross-origin) and the two routes, GET /health and POST /. Reads
// TRUSTED_PROXY_NETWORKS (comma-separated address/prefix-length entries) for
// the access log and ENCORE_ALLOWED_ORIGINS (front_end_policy.h) for the
// cross-origin stage; fails on an entry that does not parse, naming it.
Result<std::unique_ptr<Router>> buildRouter();

// ":" + PORT, or ":8080" when PORT is unset or empty.
std::string listenAddressFromEnvironment();

// The whole life of the service; returns the process exit status. A start
// failure writes "Failed to start server:<error>" to the application log.
int runService();

}  // namespace encore
