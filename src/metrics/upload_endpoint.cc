#include "metrics/upload_endpoint.h"

namespace encore {

// Placeholder until the upload decoder and track selection land.
void handleMetricsUpload(RequestContext& context) {
  context.writeJson(404, {{"error", "No MP3 files found"}});
}

}  // namespace encore
