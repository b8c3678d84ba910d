// Which parts of the ARMv8 cryptography extension the processor has, as the
// kernel reports them, and the baseline side of the calls into
// aes_armv8.cpp. Compiled for the baseline like the rest of the binary.
#include <array>
#include <vector>

#include "crypto/aes_ige.h"

#if defined(__aarch64__) || defined(__arm__)
#include <sys/auxv.h>
#endif

namespace zof::crypto::ige {
#if defined(ZOF_ARMV8_CRYPTO)
namespace {

struct Caps {
  bool aes = false;
  bool sha2 = false;
};

Caps read_caps() {
  Caps c;
#if defined(__aarch64__)
  // AArch64 has NEON everywhere; AES and SHA-256 are optional.
  const unsigned long hw = getauxval(AT_HWCAP);
  c.aes = (hw & (1UL << 3)) != 0;   // HWCAP_AES
  c.sha2 = (hw & (1UL << 6)) != 0;  // HWCAP_SHA2
#elif defined(__arm__)
  // 32-bit code on an ARMv8 processor: NEON in AT_HWCAP, the cryptography
  // extension in AT_HWCAP2.
  const unsigned long hw = getauxval(AT_HWCAP), hw2 = getauxval(AT_HWCAP2);
  const bool neon = (hw & (1UL << 12)) != 0;  // HWCAP_NEON
  c.aes = neon && (hw2 & (1UL << 0)) != 0;    // HWCAP2_AES
  c.sha2 = neon && (hw2 & (1UL << 3)) != 0;   // HWCAP2_SHA2
#endif
  return c;
}

const Caps& caps() {
  static const Caps c = read_caps();
  return c;
}

}  // namespace
#endif

bool armv8_available() {
#if defined(ZOF_ARMV8_CRYPTO)
  return caps().aes;
#else
  return false;
#endif
}

bool armv8_sha_available() {
#if defined(ZOF_ARMV8_CRYPTO)
  return caps().aes && caps().sha2;
#else
  return false;
#endif
}

void armv8_sha256(const std::span<const uint8_t>* parts, size_t count, uint8_t digest[32]) {
  // The extension's unit takes no C++ types: the parts as two plain arrays.
  std::array<const uint8_t*, 8> ptr_buf;
  std::array<size_t, 8> len_buf;
  std::vector<const uint8_t*> ptr_vec;
  std::vector<size_t> len_vec;
  const uint8_t** ptrs = ptr_buf.data();
  size_t* lens = len_buf.data();
  if (count > ptr_buf.size()) {
    ptr_vec.resize(count);
    len_vec.resize(count);
    ptrs = ptr_vec.data();
    lens = len_vec.data();
  }
  for (size_t i = 0; i < count; ++i) {
    ptrs[i] = parts[i].data();
    lens[i] = parts[i].size();
  }
  armv8_sha256_parts(ptrs, lens, count, digest);
}

}  // namespace zof::crypto::ige
