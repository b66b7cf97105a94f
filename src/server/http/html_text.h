// Text placed inside HTML: the five characters that could end an attribute
// or start markup are written as entities.
#pragma once

#include <string>
#include <string_view>

namespace encore {

// "&", "<", ">", '"' and "'" become "&amp;", "&lt;", "&gt;", "&#34;", "&#39;".
std::string escapeHtml(std::string_view text);

}  // namespace encore
