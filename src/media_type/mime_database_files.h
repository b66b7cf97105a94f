// Readers for the two formats of host MIME database files: the shared
// MIME-info "globs2" format ("weight:type:glob[:flags]" per line) and the
// "mime.types" format ("type ext ext ..." per line). Both feed the
// registration rule of MediaTypeTables.
//
// Lines end at LF; a CR before it is dropped. Lines of up to 64 KiB are read
// whole. A longer line is skipped entirely (it cannot be a sensible entry, and
// skipping bounds the memory a broken file can take); reading goes on with
// the next line.
#pragma once

#include <string>

#include "media_type/media_type_tables.h"

namespace encore {

// Longest line, in bytes and without its line end, that the readers accept.
inline constexpr size_t kMaxMimeFileLine = 64 * 1024;

// Reads a globs2 file into `tables`. Only "*.ext" globs are used; a glob with
// "?", "*" or "[" after its "*." is ignored, and an extension the exact table
// already has is left as it is. Returns false, touching nothing, when the file
// cannot be opened; malformed lines are skipped silently.
bool loadGlobsFile(MediaTypeTables& tables, const std::string& path);

// Reads a mime.types file into `tables`. Every extension of a line is
// registered, replacing earlier entries (built-in ones too). A "#" at the
// start of a field starts a comment. Returns false, touching nothing, when the
// file cannot be opened; malformed lines are skipped silently.
bool loadTypesFile(MediaTypeTables& tables, const std::string& path);

}  // namespace encore
