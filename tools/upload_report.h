// What encore-upload --decode prints: an upload body read the way the service
// reads it (inspectMetrics, the decoder behind parseMetrics), with the reason
// for a rejection that the service itself only logs as "unexpected EOF", and
// the answer the service would give.
#pragma once

#include <string>
#include <string_view>

namespace encore {

struct UploadReport {
  std::string Text;       // lines for standard output, each ending in "\n"
  bool Accepted = false;  // the service decodes it (an empty body counts)
};

// The report for `body`. Records are listed as TYPE:VALUE:TIMESTAMP, the
// form encore-upload takes, so that a decoded upload can be edited and sent
// again.
UploadReport reportUpload(std::string_view body);

}  // namespace encore
