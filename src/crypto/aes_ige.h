// AES-256-IGE engines. aes_ige_encrypt/aes_ige_decrypt (crypto.h) pick the
// fastest one the CPU offers when the process starts; tests and benchmarks
// reach each engine here to compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zof::crypto {

// AES-256-IGE without allocating: `in` (a multiple of 16 bytes) goes to
// `out`, which is at least as long and may be the same memory. The key and
// the iv are 32 bytes each. AES-NI or the ARMv8 AES instructions are used
// where the processor has them.
void aes_ige_into(std::span<uint8_t> out, std::span<const uint8_t> in, const uint8_t* key32, const uint8_t* iv32,
                  bool encrypt);

}  // namespace zof::crypto

namespace zof::crypto::ige {

enum class Dir { Encrypt, Decrypt };

// OpenSSL's AES through EVP, one block per call: runs everywhere; the
// oracle the other engines are tested against. `n` is a multiple of
// 16; `out` may equal `in`.
void openssl_blocks(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32],
                    Dir dir);

// OpenSSL's AES block functions (its table-based AES, in assembly where it
// has one) under the IGE chain, one direct call per block: the engine of
// 32-bit ARM processors without AES instructions, where EVP runs the same
// block functions; held to openssl_blocks in the tests.
void table_blocks(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32], Dir dir);

// x86 AES-NI instructions. Only to be called when aesni_available().
bool aesni_available();
void aesni_blocks(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32], Dir dir);

// AES-256-IGE decryption of in[0, n) (n a multiple of 16) into `out` (may
// equal `in`) and, in the same pass, SHA-256 of prefix32 || plaintext into
// `digest`: AES-NI and the SHA extensions, interleaved. Only to be called
// when aesni_sha_available().
bool aesni_sha_available();
void aesni_decrypt_sha256(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32],
                          const uint8_t prefix32[32], uint8_t digest[32]);

// SHA-256 of parts[0] || ... || parts[count - 1] on the SHA extensions, with
// no allocation and no provider lookup: what the short hashes of every
// message (msg_key, its key and iv) are made with where the processor has
// them. Only to be called when aesni_sha_available().
void shani_sha256(const std::span<const uint8_t>* parts, size_t count, uint8_t digest[32]);

// The ARMv8 cryptography extension (AArch64, or 32-bit code on an ARMv8
// processor): the same three calls as the x86 ones above (the decryption
// and its hash in two passes over the bytes, which takes fewer instructions
// there than weaving them). armv8_blocks only
// when armv8_available() (AES); the other two only when
// armv8_sha_available() (AES and SHA-256).
bool armv8_available();
void armv8_blocks(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32], Dir dir);
bool armv8_sha_available();
void armv8_decrypt_sha256(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32],
                          const uint8_t prefix32[32], uint8_t digest[32]);
void armv8_sha256(const std::span<const uint8_t>* parts, size_t count, uint8_t digest[32]);
// armv8_sha256 with the parts as pointers and lengths.
void armv8_sha256_parts(const uint8_t* const* ptrs, const size_t* lens, size_t count, uint8_t digest[32]);

// Decryption with SHA-256 of prefix32 || plaintext in one pass, and SHA-256
// of parts, on whichever instructions the processor has (AES-NI with the
// SHA extensions, or ARMv8's); nullptr where it has neither, and OpenSSL
// does the work.
using DecryptSha256 = void (*)(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32],
                               const uint8_t iv[32], const uint8_t prefix32[32], uint8_t digest[32]);
DecryptSha256 fused_decrypt_sha256();
using Sha256Parts = void (*)(const std::span<const uint8_t>* parts, size_t count, uint8_t digest[32]);
Sha256Parts fast_sha256();

// SHA-256 through OpenSSL, whatever the processor: the oracle the tests hold
// the SHA-extension code to.
void openssl_sha256(const std::span<const uint8_t>* parts, size_t count, uint8_t digest[32]);

// The engine aes_ige_* use: "aes-ni", "armv8" or "openssl" (openssl_blocks,
// or table_blocks on 32-bit ARM).
const char* engine_name();

}  // namespace zof::crypto::ige
