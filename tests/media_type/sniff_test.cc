#include "media_type/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace encore {
namespace {

using namespace std::literals;

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(SniffMediaTypeTest, SignatureTable) {
  const struct {
    std::string data;
    std::string_view want;
  } kCases[] = {
      // HTML tags: any case, after leading white space, then " " or ">".
      {"<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {" \t\r\n\f<html>", "text/html; charset=utf-8"},
      {"<HeAd>", "text/html; charset=utf-8"},
      {"<script src=x>", "text/html; charset=utf-8"},
      {"<iframe>", "text/html; charset=utf-8"},
      {"<h1>Title", "text/html; charset=utf-8"},
      {"<div>", "text/html; charset=utf-8"},
      {"<font>", "text/html; charset=utf-8"},
      {"<table>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<style>", "text/html; charset=utf-8"},
      {"<title>", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<body>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // a letter after the tag
      {"<html", "text/plain; charset=utf-8"},    // nothing after the tag
      {"<bold>", "text/plain; charset=utf-8"},
      // XML: case-sensitive, after white space.
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"<?XML version", "text/plain; charset=utf-8"},
      // Exact prefixes count only at byte 0.
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks.
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x01"s, "text/plain; charset=utf-8"},
      // Images.
      {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"BM\x36\x00"s, "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x12\x34\x56\x78WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      // Audio and video.
      {"FORM\x00\x01\x02\x03"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x04\x00\x00\x00\x00\x00\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"OggS!", "text/plain; charset=utf-8"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\xFF\x00\xAB\x01"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      // Fonts.
      {repeat('\x01', 34) + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
      {"OTTO\x00\x0B"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
      {"\x00"
       "asm\x01\x00"s,
       "application/wasm"},
      // Text and everything else.
      {"", "text/plain; charset=utf-8"},
      {" \t\r\n\f", "text/plain; charset=utf-8"},
      {"\x1B[1mbold\x1B[0m\n", "text/plain; charset=utf-8"},  // escape is text
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"text\x0B", "application/octet-stream"},
      // MPEG audio frames without a tag: no signature; binary bytes decide.
      {"\xFF\xFB\x90\x64\x00\x00"s, "application/octet-stream"},
      {"\xFF\xFB\x90\x64", "text/plain; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    EXPECT_EQ(sniffMediaType(c.data), c.want);
  }
}

TEST(SniffMediaTypeTest, Mp4NeedsFtypBoxNamingTheMp4Brand) {
  auto box = [](uint8_t size, std::string rest) { return "\x00\x00\x00"s + static_cast<char>(size) + "ftyp" + rest; };
  const struct {
    std::string data;
    std::string_view want;
  } kCases[] = {
      {box(24, "isom\x00\x00\x02\x00isommp41"s), "video/mp4"},  // brand at offset 20
      {box(16, "mp42\x00\x00\x00\x00"s), "video/mp4"},          // major brand, offset 8
      // "mp4" at offset 12 is the minor version, which is skipped.
      {box(16, "isommp41"), "application/octet-stream"},
      // Box size larger than the data, or not a multiple of 4.
      {box(28, "mp42\x00\x00\x00\x00"s), "application/octet-stream"},
      {box(18, "mp42\x00\x00\x00\x00\x00\x00"s), "application/octet-stream"},
      // Fewer than 12 bytes.
      {box(8, "mp4"), "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    EXPECT_EQ(sniffMediaType(c.data), c.want);
  }
}

TEST(SniffMediaTypeTest, OnlyTheFirst512BytesCount) {
  std::string data = repeat('a', 512) + '\x00';
  EXPECT_EQ(sniffMediaType(data), "text/plain; charset=utf-8");
  data[511] = '\x00';
  EXPECT_EQ(sniffMediaType(data), "application/octet-stream");
  // White space filling the whole window leaves nothing for a tag to match.
  EXPECT_EQ(sniffMediaType(repeat(' ', 512) + "<html>"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffMediaType(repeat(' ', 505) + "<html>"), "text/html; charset=utf-8");
}

TEST(SniffMediaTypeTest, EarlierRowsWin) {
  // A tagged MP3 with binary header bytes is audio, not octet-stream.
  EXPECT_EQ(sniffMediaType("ID3\x03\x00\x00\x00\x00\x0F\x76TIT2"s), "audio/mpeg");
  // A byte order mark is not white space, so a tag after it is not seen.
  EXPECT_EQ(sniffMediaType("\xEF\xBB\xBF<html>"), "text/plain; charset=utf-8");
  // The WEBP row needs "VP" after "WEBP"; other RIFF forms go on down.
  EXPECT_EQ(sniffMediaType("RIFF\x00\x00\x00\x00WEBPXX"s), "application/octet-stream");
}

}  // namespace
}  // namespace encore
