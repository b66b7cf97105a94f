// The signature table is tried in order and the first match wins, so the
// order matters: HTML and XML first (they may follow white space), then the
// binary formats by their magic numbers at byte 0, and plain text last.
#include "media_type/sniff.h"

#include <array>
#include <cstdint>
#include <variant>

namespace encore {
namespace {

// The HTML tag is compared ignoring the case of its letters, and must be
// followed by a space or ">" so that "<HTMLX" or "<Bold" do not count.
struct HtmlTag {
  std::string_view Tag;
};

// data[i] & Mask[i] == Pattern[i] for every i of the pattern.
struct Masked {
  std::string_view Pattern;
  std::string_view Mask;
  bool SkipWhiteSpace;
  std::string_view Result;
};

// The data begins with the bytes, at position 0.
struct Exact {
  std::string_view Prefix;
  std::string_view Result;
};

// An ISO base media file whose "ftyp" box names the "mp4" brand.
struct Mp4 {};

// No byte of the binary control set after the leading white space.
struct Text {};

using Signature = std::variant<HtmlTag, Masked, Exact, Mp4, Text>;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainUtf8 = "text/plain; charset=utf-8";

using namespace std::literals;

// String literals with embedded NUL bytes need the ""sv form to keep them.
constexpr std::array<Signature, 51> kSignatures = {{
    HtmlTag{"<!DOCTYPE HTML"},
    HtmlTag{"<HTML"},
    HtmlTag{"<HEAD"},
    HtmlTag{"<SCRIPT"},
    HtmlTag{"<IFRAME"},
    HtmlTag{"<H1"},
    HtmlTag{"<DIV"},
    HtmlTag{"<FONT"},
    HtmlTag{"<TABLE"},
    HtmlTag{"<A"},
    HtmlTag{"<STYLE"},
    HtmlTag{"<TITLE"},
    HtmlTag{"<B"},
    HtmlTag{"<BODY"},
    HtmlTag{"<BR"},
    HtmlTag{"<P"},
    HtmlTag{"<!--"},
    Masked{"<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    Exact{"%PDF-", "application/pdf"},
    Exact{"%!PS-Adobe-", "application/postscript"},
    // Byte order marks.
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, kPlainUtf8},
    // Images.
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
    Exact{"BM", "image/bmp"},
    Exact{"GIF87a", "image/gif"},
    Exact{"GIF89a", "image/gif"},
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
           "image/webp"},
    Exact{"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    Exact{"\xFF\xD8\xFF", "image/jpeg"},
    // Audio and video.
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    Masked{"ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "audio/midi"},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    Mp4{},
    Exact{"\x1A\x45\xDF\xA3", "video/webm"},
    // Fonts: the embedded-OpenType magic "LP" sits at offset 34.
    Masked{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           false, "application/vnd.ms-fontobject"},
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"},
    Exact{"OTTO", "font/otf"},
    Exact{"ttcf", "font/collection"},
    Exact{"wOFF", "font/woff"},
    Exact{"wOF2", "font/woff2"},
    // Archives and compressed data.
    Exact{"\x1F\x8B\x08", "application/x-gzip"},
    Exact{"PK\x03\x04", "application/zip"},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Exact{"\x00"
          "asm"sv,
          "application/wasm"},
    Text{},
}};

bool isSniffSpace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Control bytes that do not occur in text: everything below 0x20 except tab,
// line feed, form feed, carriage return and escape (0x1B).
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

struct Matcher {
  std::string_view Data;     // cut to kSniffBytes
  std::string_view Trimmed;  // from the first byte that is not white space

  std::string_view operator()(const HtmlTag& sig) const {
    const auto tag = sig.Tag;
    if (Trimmed.size() < tag.size() + 1) return {};
    for (size_t i = 0; i < tag.size(); ++i) {
      auto b = static_cast<unsigned char>(Trimmed[i]);
      if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;  // fold lower-case letters
      if (b != static_cast<unsigned char>(tag[i])) return {};
    }
    const char after = Trimmed[tag.size()];
    return after == ' ' || after == '>' ? kHtml : std::string_view();
  }

  std::string_view operator()(const Masked& sig) const {
    const auto data = sig.SkipWhiteSpace ? Trimmed : Data;
    if (data.size() < sig.Pattern.size()) return {};
    for (size_t i = 0; i < sig.Pattern.size(); ++i) {
      const auto masked = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.Mask[i]);
      if (masked != static_cast<unsigned char>(sig.Pattern[i])) return {};
    }
    return sig.Result;
  }

  std::string_view operator()(const Exact& sig) const {
    return Data.starts_with(sig.Prefix) ? sig.Result : std::string_view();
  }

  std::string_view operator()(const Mp4&) const {
    // Box layout: size (4 bytes, big-endian) "ftyp" major-brand (4)
    // minor-version (4) compatible-brands (4 each) up to the box size.
    if (Data.size() < 12) return {};
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(Data[i])); };
    const uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (boxSize > Data.size() || boxSize % 4 != 0) return {};
    if (Data.substr(4, 4) != "ftyp") return {};
    for (uint32_t offset = 8; offset < boxSize; offset += 4) {
      if (offset == 12) continue;  // the minor version, not a brand
      if (Data.substr(offset, 3) == "mp4") return "video/mp4";
    }
    return {};
  }

  std::string_view operator()(const Text&) const {
    for (unsigned char c : Trimmed) {
      if (isBinaryByte(c)) return {};
    }
    return kPlainUtf8;
  }
};

}  // namespace

std::string sniffMediaType(std::string_view data) {
  data = data.substr(0, kSniffBytes);
  size_t start = 0;
  while (start < data.size() && isSniffSpace(static_cast<unsigned char>(data[start]))) ++start;
  const Matcher matcher{data, data.substr(start)};
  for (const auto& signature : kSignatures) {
    const auto result = std::visit(matcher, signature);
    if (!result.empty()) return std::string(result);
  }
  return "application/octet-stream";
}

}  // namespace encore
