#include "server/listener/listener.h"

namespace encore {

Result<void> listenAndServe(const std::string& address, RequestHandler&) {
  return fail("listen tcp " + address + ": not implemented");
}

}  // namespace encore
