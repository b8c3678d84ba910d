// Content-Type of a body that declares none, from its first 512 bytes, by
// the WHATWG MIME Sniffing rules (the patterns browsers use for HTML, XML,
// PDF, PostScript, text BOMs, images, audio/video, fonts and archives, then
// the binary-or-text test).
#pragma once

#include <string>
#include <string_view>

namespace zof::web {

std::string detect_content_type(std::string_view data);

}  // namespace zof::web
