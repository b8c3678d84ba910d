// The schema texts embedded into the library at build time.
#pragma once

#include <string_view>

namespace zof::tl {

std::string_view embedded_api_tl();      // schema/api.tl
std::string_view embedded_mtproto_tl();  // schema/mtproto.tl

}  // namespace zof::tl
