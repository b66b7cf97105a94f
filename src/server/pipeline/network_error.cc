/*
 * Builds the whole message at construction and keeps the raw errno value beside it, so the
 * broken-connection check compares numbers and never depends on the message text.
 */
#include "server/pipeline/network_error.h"

#include <cerrno>
#include <system_error>

namespace encore {
namespace {

std::string errnoText(int code) { return std::generic_category().message(code); }

}  // namespace

NetworkOperationError::NetworkOperationError(const std::string& operation, const std::string& systemCall, int code)
    : std::runtime_error(operation + ": " + systemCall + ": " + errnoText(code)), code_(code) {}

bool isBrokenConnection(const NetworkOperationError& error) {
  return error.code() == EPIPE || error.code() == ECONNRESET;
}

}  // namespace encore
