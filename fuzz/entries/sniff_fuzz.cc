// Content sniffing. The input is the first bytes of a reply body.
//
// Properties: the result is never empty, is a media type that parses, and
// depends only on the first kSniffBytes bytes.
#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "media_type/media_type_syntax.h"
#include "media_type/sniff.h"

namespace encore::fuzz {

void fuzzSniff(std::string_view data) {
  const std::string type = sniffMediaType(data);
  fuzzRequire(!type.empty(), "sniffing gave an empty type");
  fuzzRequire(parseMediaType(type).has_value(), "sniffing gave a type that does not parse");
  fuzzRequire(sniffMediaType(data.substr(0, kSniffBytes)) == type, "sniffing looked past its bytes");
}

}  // namespace encore::fuzz
