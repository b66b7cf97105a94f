// The stack text of a recovery report: one entry per call frame, innermost
// first.
//
//   /src/service/upload.cc:42 (0x55d0c0a1b2c3)
//   	handleUpload(encore::RequestContext&): throw std::runtime_error("...");
//
// The first line of an entry is "<file>:<line> (0x<address>)". The second,
// a tab, the function name, ": " and that source line trimmed, follows only
// when the source file can be read at run time; "???" stands for a function
// without a name and for a line outside the file. A frame without debug
// information (system libraries) shows the path of its module and line 0,
// with no second line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace encore {

struct StackFrame {
  uintptr_t Address = 0;
  std::string File;  // source path, or the module path when HasSource is false
  int Line = 0;
  std::string Function;  // qualified name as the platform gives it; "" if unknown
  bool HasSource = false;
};

// Looks up file, line and function of each return address (from
// throw_trace.h). Costly: meant for the moment a report is written.
std::vector<StackFrame> symbolizeFrames(const std::vector<uintptr_t>& addresses);

// The function name as the stack text shows it: within the qualified name
// (the part before any parameter or template list), everything up to and
// including the last "/" dropped, then everything up to and including the
// first "."; compiler suffixes such as " [clone .isra.0]" dropped; "???"
// when empty.
std::string shortFunctionName(std::string_view name);

// The stack text of `frames`. Source files are read as the frames name
// them, again whenever the file changes from one frame to the next.
std::string formatStackText(const std::vector<StackFrame>& frames);

}  // namespace encore
