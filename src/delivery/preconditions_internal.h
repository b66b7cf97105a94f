// The single precondition tests and the entity-tag syntax, for the
// evaluation in preconditions.cc, its tests and its fuzz target.
#pragma once

#include <string_view>

#include "delivery/preconditions.h"

namespace encore {

// An entity tag at the front of a text, and the text after it.
struct EntityTagScan {
  std::string_view Tag;   // with its quotes and any "W/"; empty when there is none
  std::string_view Rest;  // what follows the closing quote
};

// After trimming spaces, tabs, CR and LF at both ends: an optional "W/", a
// double quote, bytes 0x21, 0x23-0x7E or 0x80-0xFF, and a double quote.
// Anything else gives an empty Tag.
EntityTagScan scanEntityTag(std::string_view text);

// Strong comparison: equal byte for byte, and not a weak tag.
bool isStrongMatch(std::string_view tag, std::string_view replyTag);
// Weak comparison: equal once a leading "W/" is removed from each.
bool isWeakMatch(std::string_view tag, std::string_view replyTag);

// The single tests. `replyHeaders` supplies the reply's "Etag" (its first
// value, or empty); `modified` is the file's modification time.
ConditionResult checkIfMatch(const Request& request, const HeaderMap& replyHeaders);
ConditionResult checkIfUnmodifiedSince(const Request& request, FileTime modified);
ConditionResult checkIfNoneMatch(const Request& request, const HeaderMap& replyHeaders);
// GET and HEAD only; conditionNone for every other method.
ConditionResult checkIfRange(const Request& request, const HeaderMap& replyHeaders, FileTime modified);

}  // namespace encore
