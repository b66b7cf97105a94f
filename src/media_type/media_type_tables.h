// The two extension tables behind the media type registry, and the rule by
// which an extension is registered. Not synchronised: the registry fills one
// instance under its one-time guard and only reads it afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace encore {

class MediaTypeTables {
 public:
  // Enters the 16 built-in extensions into both tables.
  void addBuiltins();

  // Registers `extension` (with its leading ".") for `mediaType`, replacing
  // any earlier entry. A type that does not parse as an RFC 2045 media type
  // is ignored. A type text that begins with "text/" and has no charset, or
  // an empty one, is stored rebuilt with "charset=utf-8" added; any other
  // type is stored exactly as written. The text goes under the extension in
  // the exact table and under its lower-case form in the lower-case table.
  void registerExtension(std::string_view extension, std::string_view mediaType);

  // True when the exact table has `extension`, written exactly so.
  bool hasExact(std::string_view extension) const;

  // The exact table first, then the lower-case table; "" when neither has it.
  // A short ASCII extension is lower-cased without allocating.
  std::string_view find(std::string_view extension) const;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;
  Table exact_;
  Table lower_;
};

}  // namespace encore
