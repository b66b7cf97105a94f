#include "delivery/file_responder.h"

namespace encore {

// Placeholder until file delivery lands.
void sendFileResponse(ReplyWriter& reply, const Request&, std::string_view) {
  reply.setStatus(501);
  reply.commitHeader();
}

}  // namespace encore
