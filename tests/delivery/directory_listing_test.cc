/*
 * Checks the HTML page made for a directory, first the link for one name and then the whole reply.
 * The listing is read through a descriptor the caller opened and still owns afterwards, sorted,
 * and written to a recording sink. When the directory cannot be read, the reply is a plain 500 and
 * a line goes to standard error.
 */
#include "delivery/directory_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

using testing_support::RecordingSink;
using testing_support::TempDir;

UniqueFd openForReading(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// One name is escaped in two ways: percent escapes in the link and HTML escapes in the visible
// text. So a space is %20 in the first and stays as it is in the second, and & stays in the first
// but becomes &amp; in the second.
TEST(ListingEntryTest, LinksAreEscapedAndNamesHtmlEscaped) {
  const struct {
    const char* name;
    const char* want;
  } kCases[] = {
      {"a.mp3", "<a href=\"a.mp3\">a.mp3</a>"},
      {"c/", "<a href=\"c/\">c/</a>"},
      {"a b", "<a href=\"a%20b\">a b</a>"},
      {"x:y", "<a href=\"./x:y\">x:y</a>"},  // not to be read as a scheme
      {"x:y/", "<a href=\"./x:y/\">x:y/</a>"},
      {"?#%", "<a href=\"%3F%23%25\">?#%</a>"},
      {"caf\xc3\xa9", "<a href=\"caf%C3%A9\">caf\xc3\xa9</a>"},
      {"<b>&'\"", "<a href=\"%3Cb%3E&%27%22\">&lt;b&gt;&amp;&#39;&#34;</a>"},
      {"$&+,;=@~", "<a href=\"$&+,;=@~\">$&amp;+,;=@~</a>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatListingEntry(c.name), c.want);
  }
}

// Order is by unsigned byte value: B (0x42) comes before a (0x61), and 0xc3 comes last. Compared
// as signed characters, the high bytes would sort first.
TEST(DirectoryListingTest, ListsEntriesSortedByBytesWithDirectoriesMarked) {
  TempDir dir;
  dir.writeFile("album.mp3/b", "b");
  dir.writeFile("album.mp3/a.mp3", "a");
  dir.makeDirectory("album.mp3/c");
  dir.writeFile("album.mp3/B", "upper case sorts first");
  dir.writeFile("album.mp3/\xc3\xa9", "high bytes sort last");
  dir.makeDirectory("album.mp3/b.d");
  UniqueFd fd = openForReading(dir.pathOf("album.mp3"));
  ASSERT_TRUE(fd);

  RecordingSink sink;
  ReplyWriter reply(sink);
  // The descriptor is only lent. The check at the end reads six names through it again, which
  // would fail if it had been closed.
  sendDirectoryListing(reply, fd.get());

  EXPECT_EQ(sink.status(), 200);
  EXPECT_EQ(sink.sentHeaders().first("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(sink.sentHeaders().contains("Content-Length"));
  EXPECT_FALSE(sink.sentHeaders().contains("Accept-Ranges"));
  EXPECT_EQ(sink.body(),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a.mp3\">a.mp3</a>\n"
            "<a href=\"b\">b</a>\n"
            "<a href=\"b.d/\">b.d/</a>\n"
            "<a href=\"c/\">c/</a>\n"
            "<a href=\"%C3%A9\">\xc3\xa9</a>\n"
            "</pre>\n");
  // The caller's descriptor is still open and usable.
  EXPECT_EQ(readDirectoryNames(fd.get()).value().size(), 6u);
}

TEST(DirectoryListingTest, EmptyDirectoryGivesAnEmptyList) {
  TempDir dir;
  UniqueFd fd = openForReading(dir.path());
  RecordingSink sink;
  ReplyWriter reply(sink);
  sendDirectoryListing(reply, fd.get());
  EXPECT_EQ(sink.body(), "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
}

TEST(DirectoryListingTest, UnreadableDirectoryIsA500PlainErrorThatKeepsLastModified) {
  TempDir dir;
  dir.writeFile("not-a-directory", "x");
  // A regular file opens without trouble, so the failure comes only when its entries are read.
  UniqueFd fd = openForReading(dir.pathOf("not-a-directory"));
  RecordingSink sink;
  ReplyWriter reply(sink);
  // Set before the call, as a caller would have done by then; the error reply replaces the content
  // type but has to leave this one in place.
  reply.headers().set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");

  ::testing::internal::CaptureStderr();
  sendDirectoryListing(reply, fd.get());
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(sink.status(), 500);
  EXPECT_EQ(sink.body(), "Error reading directory\n");
  EXPECT_EQ(sink.sentHeaders().first("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sink.sentHeaders().first("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(sink.sentHeaders().first("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  // "YYYY/MM/DD HH:MM:SS " and the message.
  ASSERT_EQ(log.size(), 20 + std::string("http: error reading directory: Not a directory\n").size()) << log;
  // The time stamp varies, so only its length is checked: 10 for the date, 8 for the time and 2
  // spaces make the 20 skipped here.
  EXPECT_EQ(log.substr(20), "http: error reading directory: Not a directory\n");
}

}  // namespace
}  // namespace encore
