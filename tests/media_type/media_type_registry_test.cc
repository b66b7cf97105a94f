#include "media_type/media_type_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "media_type/media_type_tables.h"
#include "media_type/mime_database_files.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

// A temporary directory for fixture MIME files, removed with the fixture.
class MediaTypeRegistryTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) { return dir_.writeFile(name, content); }
  std::string missing(const std::string& name) { return dir_.pathOf(name); }

  testing_support::TempDir dir_;
};

TEST_F(MediaTypeRegistryTest, BuiltinsWithoutAnyFile) {
  MediaTypeRegistry registry({{missing("globs2")}, {missing("mime.types")}});
  EXPECT_EQ(registry.lookup(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(registry.lookup(".wasm"), "application/wasm");
  EXPECT_EQ(registry.lookup(".JSON"), "application/json");
  EXPECT_EQ(registry.lookup(".mp3"), "");
  EXPECT_EQ(registry.lookup(""), "");
}

TEST_F(MediaTypeRegistryTest, FirstGlobsFileThatOpensIsReadAlone) {
  const auto first = write("first.globs2", "50:audio/mpeg:*.mp3\r\n");
  const auto second = write("second.globs2", "50:audio/flac:*.flac\n");
  const auto types = write("mime.types", "audio/ogg ogg\naudio/x-other mp3\n");
  MediaTypeRegistry registry({{missing("absent.globs2"), first, second}, {types}});
  EXPECT_EQ(registry.lookup(".mp3"), "audio/mpeg");  // CR of a CR LF line dropped
  EXPECT_EQ(registry.lookup(".flac"), "");
  EXPECT_EQ(registry.lookup(".ogg"), "");
}

TEST_F(MediaTypeRegistryTest, EmptyGlobsFileStillEndsTheLoad) {
  const auto globs = write("globs2", "");
  const auto types = write("mime.types", "audio/mpeg mp3\n");
  MediaTypeRegistry registry({{globs}, {types}});
  EXPECT_EQ(registry.lookup(".mp3"), "");
}

TEST_F(MediaTypeRegistryTest, GlobsLinesThatDoNotNameAPlainExtensionAreSkipped) {
  const auto globs = write("globs2",
                           "# comment:text/x-comment:*.cmt\n"
                           "50:audio/x-bracket:*.[mM]p3\n"
                           "50:audio/x-question:*.mp?\n"
                           "50:application/x-tar:*.tar.*\n"
                           "50:text/x-short:*.\n"
                           "50:text/x-makefile:makefile\n"
                           ":audio/x-noweight:*.nw\n"
                           "50:audio/x-twofields\n"
                           "50:not a type:*.bad\n"
                           "50:application/x-other:*.json\n"  // built-in wins
                           "50:audio/mpeg:*.mp3:cs:more\n"    // fields after the glob ignored
                           "40:audio/x-later:*.mp3\n");       // earlier line wins
  MediaTypeRegistry registry({{globs}, {}});
  for (const auto* extension : {".cmt", ".[mM]p3", ".mp?", ".tar.*", ".", ".nw", ".bad"}) {
    EXPECT_EQ(registry.lookup(extension), "") << extension;
  }
  EXPECT_EQ(registry.lookup(".json"), "application/json");
  EXPECT_EQ(registry.lookup(".mp3"), "audio/mpeg");
}

TEST_F(MediaTypeRegistryTest, TypesFilesAreAllReadAndLaterEntriesOverride) {
  const auto first = write("first.types",
                           "# audio/x-commented mp3\n"
                           "application/x-json json\n"  // replaces the built-in
                           "audio/mpeg\tmp3  mpga # mp2 comment\n"
                           "audio/x-alone\n"
                           "audio/ogg ogg oga\n");
  const auto second = write("second.types", "audio/x-vorbis oga\n");
  MediaTypeRegistry registry({{missing("globs2")}, {first, missing("gone.types"), second}});
  EXPECT_EQ(registry.lookup(".json"), "application/x-json");
  EXPECT_EQ(registry.lookup(".mp3"), "audio/mpeg");
  EXPECT_EQ(registry.lookup(".mpga"), "audio/mpeg");
  EXPECT_EQ(registry.lookup(".mp2"), "");
  EXPECT_EQ(registry.lookup(".#"), "");
  EXPECT_EQ(registry.lookup(".ogg"), "audio/ogg");
  EXPECT_EQ(registry.lookup(".oga"), "audio/x-vorbis");
}

TEST_F(MediaTypeRegistryTest, CapitalsFindTheLowerCaseEntry) {
  const auto types = write("mime.types",
                           "audio/mpeg mp3\n"
                           "audio/x-upper MP4A\n"
                           "audio/x-umlaut m\xC3\xBCsik\n"   // "müsik"
                           "audio/x-capital \xC3\x84UDIO\n"  // "ÄUDIO"
                           "audio/x-long extension-longer-than-thirty-two-bytes\n");
  MediaTypeRegistry registry({{}, {types}});
  EXPECT_EQ(registry.lookup(".MP3"), "audio/mpeg");
  EXPECT_EQ(registry.lookup(".Mp3"), "audio/mpeg");
  EXPECT_EQ(registry.lookup(".MP4A"), "audio/x-upper");            // exact table
  EXPECT_EQ(registry.lookup(".mp4a"), "audio/x-upper");            // registered in lower case too
  EXPECT_EQ(registry.lookup(".M\xC3\x9CSIK"), "audio/x-umlaut");   // ".MÜSIK"
  EXPECT_EQ(registry.lookup(".\xC3\xA4udio"), "audio/x-capital");  // ".äudio"
  EXPECT_EQ(registry.lookup(".EXTENSION-LONGER-THAN-THIRTY-TWO-BYTES"), "audio/x-long");
}

TEST_F(MediaTypeRegistryTest, LinesUpTo64KiBAreRead) {
  const std::string prefix = "audio/x-long ";
  auto lineOf = [&](size_t length, const std::string& extension) {
    return prefix + std::string(length - prefix.size() - extension.size() - 1, 'x') + " " + extension + "\n";
  };
  const auto types = write(
      "mime.types", lineOf(kMaxMimeFileLine, "fits") + lineOf(kMaxMimeFileLine + 1, "toolong") + "audio/mpeg mp3\n");
  MediaTypeRegistry registry({{}, {types}});
  EXPECT_EQ(registry.lookup(".fits"), "audio/x-long");
  EXPECT_EQ(registry.lookup(".toolong"), "");
  EXPECT_EQ(registry.lookup(".mp3"), "audio/mpeg");  // reading went on
}

TEST_F(MediaTypeRegistryTest, ConcurrentFirstLookupsAllSeeTheLoadedTables) {
  std::string content;
  for (int i = 0; i < 2000; ++i)
    content += "application/x-filler-" + std::to_string(i) + " f" + std::to_string(i) + "\n";
  content += "audio/mpeg mp3\n";
  MediaTypeRegistry registry({{}, {write("mime.types", content)}});
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = registry.lookup(".mp3"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : seen) EXPECT_EQ(result, "audio/mpeg");
}

TEST(MediaTypeTablesTest, RegisterAppliesTheTextCharsetRule) {
  const struct {
    std::string_view registered;
    std::string_view stored;
  } kCases[] = {
      {"text/x-lyrics", "text/x-lyrics; charset=utf-8"},
      {"text/X-Lyrics; Format=Flowed", "text/x-lyrics; charset=utf-8; format=Flowed"},
      {"text/plain; charset=\"\"", "text/plain; charset=utf-8"},
      {"text/plain;title=\"a b\";a=\"q\\\"t\"", "text/plain; a=\"q\\\"t\"; charset=utf-8; title=\"a b\""},
      {"text/plain;charset=ISO-8859-1", "text/plain;charset=ISO-8859-1"},  // kept as written
      {"TEXT/plain", "TEXT/plain"},                                        // the rule looks at the text as written
      {"audio/MPEG", "audio/MPEG"},
      {"audio/mpeg ; rate=44100", "audio/mpeg ; rate=44100"},
      {"text/plain; charset=a; charset=b", ""},  // repeated parameter
      {"audio", ""},
      {"audio/", ""},
      {"audio/mp eg", ""},
      {"text/plain; name", ""},
      {"text/plain; name=\"open", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.registered);
    MediaTypeTables tables;
    tables.registerExtension(".x", c.registered);
    EXPECT_EQ(tables.find(".x"), c.stored);
  }
}

TEST(MediaTypeSourcesTest, EnvironmentReplacesTheHostLists) {
  ::unsetenv("ENCORE_MIME_GLOBS");
  ::unsetenv("ENCORE_MIME_TYPES");
  auto sources = MediaTypeSources::host();
  EXPECT_EQ(sources.GlobsFiles, (std::vector<std::string>{"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"}));
  EXPECT_EQ(sources.TypesFiles, (std::vector<std::string>{"/etc/mime.types", "/etc/apache2/mime.types",
                                                          "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}));

  ::setenv("ENCORE_MIME_GLOBS", "", 1);
  ::setenv("ENCORE_MIME_TYPES", "/a/mime.types::/b/mime.types", 1);
  sources = MediaTypeSources::host();
  EXPECT_TRUE(sources.GlobsFiles.empty());
  EXPECT_EQ(sources.TypesFiles, (std::vector<std::string>{"/a/mime.types", "/b/mime.types"}));
  ::unsetenv("ENCORE_MIME_GLOBS");
  ::unsetenv("ENCORE_MIME_TYPES");
}

}  // namespace
}  // namespace encore
