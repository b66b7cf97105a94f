#include "media_type/media_type_syntax.h"

#include "common/ascii.h"
#include "media_type/text_case.h"

namespace encore {
namespace {

void skipSpace(std::string_view& text) {
  while (!text.empty() && isLinearSpace(text.front())) text.remove_prefix(1);
}

// Takes the longest token from the front of `text`.
std::string_view takeToken(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && isMimeTokenChar(text[n])) ++n;
  auto token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// Takes a quoted-string from the front of `text` (which starts with '"'),
// undoing its quoted-pairs. Only ASCII text and tabs may appear inside.
bool takeQuoted(std::string_view& text, std::string& value) {
  text.remove_prefix(1);
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    text.remove_prefix(1);
    if (c == '"') return true;
    if (c == '\\') {
      if (text.empty()) return false;
      // An escaped byte obeys the same rule as a plain one: a control byte
      // could not be written back in a form that parses again.
      const auto escaped = static_cast<unsigned char>(text.front());
      if ((escaped < 0x20 && escaped != '\t') || escaped >= 0x7F) return false;
      value.push_back(static_cast<char>(escaped));
      text.remove_prefix(1);
      continue;
    }
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
    value.push_back(static_cast<char>(c));
  }
  return false;
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view text) {
  text = trimLinearSpace(text);
  const auto semicolon = text.find(';');
  const auto bare = trimLinearSpace(text.substr(0, semicolon));
  if (bare.empty()) return fail("mime: no media type");
  const auto slash = bare.find('/');
  if (slash == std::string_view::npos || !isMimeToken(bare.substr(0, slash)) || !isMimeToken(bare.substr(slash + 1))) {
    return fail("mime: invalid media type");
  }

  MediaType result;
  result.Type = lowerCaseText(bare);
  if (semicolon == std::string_view::npos) return result;

  auto rest = text.substr(semicolon);
  while (!rest.empty()) {
    // `rest` starts at a ";".
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing ";" adds nothing
    const auto name = takeToken(rest);
    skipSpace(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return fail("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      if (!takeQuoted(rest, value)) return fail("mime: invalid media parameter");
    } else {
      const auto token = takeToken(rest);
      if (token.empty()) return fail("mime: invalid media parameter");
      value = token;
    }
    skipSpace(rest);
    if (!rest.empty() && rest.front() != ';') return fail("mime: invalid media parameter");
    // A repeated name leaves the meaning open; refuse it rather than guess.
    if (!result.Parameters.emplace(lowerCaseText(name), std::move(value)).second) {
      return fail("mime: invalid media parameter");
    }
  }
  return result;
}

std::string formatMediaType(const MediaType& mediaType) {
  std::string out = mediaType.Type;
  for (const auto& [name, value] : mediaType.Parameters) {
    out += "; ";
    out += name;
    out += '=';
    if (isMimeToken(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace encore
