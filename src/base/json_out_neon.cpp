// Compiled with NEON enabled in a 32-bit ARM build whose baseline lacks it
// (Debian armhf targets ARMv7 with VFPv3-D16): only this unit holds NEON
// code, and json_out.cpp calls it only where the kernel reports NEON.
#if !defined(__ARM_NEON)
#error "json_out_neon.cpp must be built with NEON enabled (-mfpu=neon)"
#endif

#include "base/json_out_neon.h"

namespace zof::json::neon {

size_t skip_plain_outlined(const char* s, size_t i, size_t n) { return skip_plain(s, i, n); }

}  // namespace zof::json::neon
