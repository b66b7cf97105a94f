// The registration rule for extensions, and the media type syntax under it.
// The input is the extension on the first line and the type text after it.
//
// Properties: the extension is registered exactly when the type parses; the
// stored type parses, is the text itself unless it is a text type without a
// charset, and is found again under the lower-case form of the extension; a
// parsed type formats to a text that parses to the same type.
#include <string>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_support.h"
#include "media_type/media_type_syntax.h"
#include "media_type/media_type_tables.h"
#include "media_type/text_case.h"

namespace encore::fuzz {

void fuzzRegisterExtension(std::string_view data) {
  std::string_view mediaType;
  const std::string_view extension = firstLine(data, mediaType);

  auto parsed = parseMediaType(mediaType);
  if (parsed) {
    auto again = parseMediaType(formatMediaType(*parsed));
    fuzzRequire(again.has_value(), "a formatted media type does not parse");
    fuzzRequire(again->Type == parsed->Type && again->Parameters == parsed->Parameters,
                "a formatted media type parses to another type");
  }

  MediaTypeTables tables;
  tables.registerExtension(extension, mediaType);
  fuzzRequire(tables.hasExact(extension) == parsed.has_value(), "registered exactly when the type parses");
  if (!parsed) return;
  const std::string_view stored = tables.find(extension);
  auto storedType = parseMediaType(stored);
  fuzzRequire(storedType.has_value(), "a stored type does not parse");
  auto charset = storedType->Parameters.find("charset");
  const bool hasCharset = charset != storedType->Parameters.end() && !charset->second.empty();
  if (mediaType.starts_with("text/")) {
    fuzzRequire(hasCharset, "a text type was stored without a charset");
    auto declared = parsed->Parameters.find("charset");
    if (declared != parsed->Parameters.end() && !declared->second.empty()) {
      fuzzRequire(stored == mediaType, "a text type with its charset was rewritten");
    }
  } else {
    fuzzRequire(stored == mediaType, "a type was not stored as written");
  }
  fuzzRequire(tables.find(lowerCaseText(extension)) == stored, "the lower-case extension finds another type");
}

}  // namespace encore::fuzz
