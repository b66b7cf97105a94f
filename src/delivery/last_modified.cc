/*
 * Decides which file times count as real, for the Last-Modified header here and the date
 * conditions in preconditions.cc alike.
 */
#include "delivery/last_modified.h"

#include "server/http/http_date.h"

namespace encore {

bool isUnsetTime(FileTime time) { return time == kZeroTime || time == FileTime{}; }

void setLastModifiedHeader(ReplyWriter& reply, FileTime time) {
  if (isUnsetTime(time)) return;
  reply.headers().set("Last-Modified", formatHttpDate(static_cast<std::time_t>(time.Seconds)));
}

}  // namespace encore
