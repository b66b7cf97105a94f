// The HTML listing sent for a directory that has no index.html: one link per
// entry, sorted by name, directories marked with a trailing "/".
//
//   <!doctype html>
//   <meta name="viewport" content="width=device-width">
//   <pre>
//   <a href="a.mp3">a.mp3</a>
//   <a href="c/">c/</a>
//   </pre>
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

// The names of the entries of the open directory `directoryFd` ("." and ".."
// left out), each directory's name followed by "/", sorted by the bytes of
// the names before the "/" was added. Reads through its own descriptor, so
// `directoryFd` stays open and unchanged. Fails with the system's error text.
Result<std::vector<std::string>> readDirectoryNames(int directoryFd);

// One entry line without its line feed: the link is the name escaped as a URL
// path, behind "./" when the part before the first "/" holds a ":" (which
// would otherwise read as a URL scheme); the shown name is HTML-escaped.
std::string formatListingEntry(std::string_view name);

// Writes the whole listing reply for `directoryFd`: "Content-Type"
// "text/html; charset=utf-8", status left as recorded (200), no
// Content-Length. When the entries cannot be read it writes the application
// log line "http: error reading directory: <error>" and answers with
// sendPlainError 500 "Error reading directory", keeping the headers that
// were set before (Last-Modified among them).
void sendDirectoryListing(ReplyWriter& reply, int directoryFd);

}  // namespace encore
