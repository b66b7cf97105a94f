// Media types (media_type): the content sniffer, which the file
// responder runs when the registry has no type for a file's extension, and
// the lookup by extension itself. The registry reads a fixed database written
// here, never the host's, so the figures do not depend on the machine.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "media_type/media_type_registry.h"
#include "media_type/sniff.h"

namespace {

using namespace std::string_literals;

// `start` followed by `filler` repeated up to the kSniffBytes the sniffer
// reads, as the first block of a file would be.
std::string fileStart(std::string start, std::string_view filler) {
  while (start.size() < encore::kSniffBytes) start += filler;
  start.resize(encore::kSniffBytes);
  return start;
}

// An ID3v2.4 tag (10-byte header, a title frame) ahead of the audio frames.
const std::string kMp3Start = fileStart(
    "ID3\x04\x00\x00\x00\x00\x0F\x76"s
    "TIT2\x00\x00\x00\x0C\x00\x00\x03"
    "Calibration"s,
    "\xFF\xFB\x90\x64\x00\x0F\xF0\x00\x00\x69\x00\x00\x00\x08\x00\x00"s);
const std::string kHtml =
    fileStart("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Listening room</title>\n",
              "<p>Tracks are served as they were uploaded.</p>\n");
const std::string kPlainText =
    fileStart("Track list, side one\n", "A quiet piece for piano and strings, recorded live. ");

void benchSniffMediaType(benchmark::State& state, const std::string* content, std::string_view want) {
  for (auto _ : state) {
    std::string type = encore::sniffMediaType(*content);
    benchmark::DoNotOptimize(type);
  }
  if (encore::sniffMediaType(*content) != want) state.SkipWithError("unexpected media type");
}
BENCHMARK_CAPTURE(benchSniffMediaType, mp3, &kMp3Start, "audio/mpeg");
BENCHMARK_CAPTURE(benchSniffMediaType, html, &kHtml, "text/html; charset=utf-8");
BENCHMARK_CAPTURE(benchSniffMediaType, plainText, &kPlainText, "text/plain; charset=utf-8");

// A registry over a small globs2 database, loaded once. The file is gone
// again before the first measurement: the registry reads it only at its
// first lookup.
encore::MediaTypeRegistry& fixedRegistry() {
  static encore::MediaTypeRegistry* registry = [] {
    std::string directory = (std::filesystem::temp_directory_path() / "encore-bench-XXXXXX").string();
    if (::mkdtemp(directory.data()) == nullptr) return new encore::MediaTypeRegistry({{}, {}});
    const std::string globs = directory + "/globs2";
    std::ofstream(globs, std::ios::binary) << "# a slice of a desktop MIME database\n"
                                              "50:audio/mpeg:*.mp3\n"
                                              "50:audio/flac:*.flac\n"
                                              "50:audio/ogg:*.ogg\n"
                                              "50:audio/x-wav:*.wav\n"
                                              "50:audio/mp4:*.m4a\n"
                                              "50:image/jpeg:*.jpg\n"
                                              "50:image/jpeg:*.jpeg\n"
                                              "50:text/plain:*.txt\n"
                                              "50:text/markdown:*.md\n"
                                              "50:application/x-tar:*.tar\n"
                                              "50:application/zip:*.zip\n";
    auto* loaded = new encore::MediaTypeRegistry({{globs}, {}});
    (void)loaded->lookup(".mp3");
    std::filesystem::remove_all(directory);
    return loaded;
  }();
  return *registry;
}

void benchLookupMediaType(benchmark::State& state, std::string_view extension, std::string_view want) {
  encore::MediaTypeRegistry& registry = fixedRegistry();
  for (auto _ : state) {
    benchmark::DoNotOptimize(extension);
    std::string_view type = registry.lookup(extension);
    benchmark::DoNotOptimize(type);
  }
  if (registry.lookup(extension) != want) state.SkipWithError("unexpected media type");
}
BENCHMARK_CAPTURE(benchLookupMediaType, fromDatabase, ".mp3", "audio/mpeg");
BENCHMARK_CAPTURE(benchLookupMediaType, builtIn, ".html", "text/html; charset=utf-8");
BENCHMARK_CAPTURE(benchLookupMediaType, upperCase, ".MP3", "audio/mpeg");
BENCHMARK_CAPTURE(benchLookupMediaType, unknown, ".xyz", "");

}  // namespace
