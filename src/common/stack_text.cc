#include "common/stack_text.h"

#include <dlfcn.h>

#include <fstream>

#include <fmt/format.h>
#include <boost/stacktrace/frame.hpp>

#include "common/ascii.h"

namespace encore {
namespace {

// The lines of one source file, kept while consecutive frames name it.
class SourceFile {
 public:
  // Switches to `path`, reading it when it differs from the current one.
  void open(const std::string& path) {
    if (path == path_) return;
    path_ = path;
    lines_.clear();
    std::ifstream in(path);
    readable_ = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) lines_.push_back(std::move(line));
  }
  bool readable() const { return readable_; }
  // The trimmed text of line `number` (from 1), or "???" outside the file.
  std::string_view line(int number) const {
    if (number < 1 || static_cast<size_t>(number) > lines_.size()) return "???";
    return trimAsciiSpace(lines_[static_cast<size_t>(number) - 1]);
  }

 private:
  std::string path_;
  bool readable_ = false;
  std::vector<std::string> lines_;
};

}  // namespace

std::vector<StackFrame> symbolizeFrames(const std::vector<uintptr_t>& addresses) {
  std::vector<StackFrame> frames;
  frames.reserve(addresses.size());
  for (uintptr_t address : addresses) {
    StackFrame frame;
    frame.Address = address;
    // A return address points past its call instruction, possibly into the
    // next line or function; the byte before it belongs to the call.
    boost::stacktrace::frame symbols(reinterpret_cast<const void*>(address - 1));
    frame.Function = symbols.name();
    frame.File = symbols.source_file();
    frame.Line = static_cast<int>(symbols.source_line());
    frame.HasSource = !frame.File.empty() && frame.Line > 0;
    if (!frame.HasSource) {
      Dl_info module{};
      frame.File = dladdr(reinterpret_cast<void*>(address - 1), &module) != 0 && module.dli_fname != nullptr
                       ? module.dli_fname
                       : "???";
      frame.Line = 0;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::string shortFunctionName(std::string_view name) {
  // Optimised copies carry suffixes such as " [clone .isra.0]"; they are
  // the compiler's, not part of the name.
  for (size_t clone; (clone = name.rfind(" [clone ")) != std::string_view::npos && name.ends_with(']');) {
    name = name.substr(0, clone);
  }
  // The qualifier rule looks only at the name before its parameter or
  // template list, so that "f(...)" or "g<1.5>" keep their dots and slashes.
  std::string_view qualified = name.substr(0, name.find_first_of("(<"));
  size_t cut = 0;
  if (size_t slash = qualified.rfind('/'); slash != std::string_view::npos) cut = slash + 1;
  if (size_t dot = qualified.find('.', cut); dot != std::string_view::npos) cut = dot + 1;
  name.remove_prefix(cut);
  return name.empty() ? "???" : std::string(name);
}

std::string formatStackText(const std::vector<StackFrame>& frames) {
  std::string text;
  SourceFile source;
  for (const auto& frame : frames) {
    text += fmt::format("{}:{} (0x{:x})\n", frame.File, frame.Line, frame.Address);
    if (!frame.HasSource) continue;
    source.open(frame.File);
    if (!source.readable()) continue;
    text += fmt::format("\t{}: {}\n", shortFunctionName(frame.Function), source.line(frame.Line));
  }
  return text;
}

}  // namespace encore
