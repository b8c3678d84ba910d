/* The crypto floor of N bytes, for counting under qemu: AES-256-CBC
 * encryption and SHA-256 of N bytes through OpenSSL, ROUNDS times. The
 * harness counts a run with ROUNDS = 0 and one with more, and divides the
 * difference: what is left is OpenSSL's cost for the bytes alone, on the
 * instructions OpenSSL picks for the emulated processor.
 *   floor BYTES ROUNDS */
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor BYTES ROUNDS\n");
        return 2;
    }
    const size_t n = (strtoul(argv[1], NULL, 10) + 15) / 16 * 16;
    const long rounds = atol(argv[2]);
    unsigned char *buf = calloc(n + 16, 1), key[32] = {1}, iv[16] = {2}, md[32];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_MD_CTX *mdctx = EVP_MD_CTX_new();
    EVP_CIPHER *aes = EVP_CIPHER_fetch(NULL, "AES-256-CBC", NULL);
    EVP_MD *sha = EVP_MD_fetch(NULL, "SHA256", NULL);
    if (!buf || !ctx || !mdctx || !aes || !sha)
        return 1;
    unsigned check = 0;
    for (long r = 0; r < rounds; r++) {
        int len = 0;
        unsigned int mdlen = 0;
        if (!EVP_EncryptInit_ex(ctx, aes, NULL, key, iv) || !EVP_CIPHER_CTX_set_padding(ctx, 0) ||
            !EVP_EncryptUpdate(ctx, buf, &len, buf, (int)n) || !EVP_DigestInit_ex(mdctx, sha, NULL) ||
            !EVP_DigestUpdate(mdctx, buf, n) || !EVP_DigestFinal_ex(mdctx, md, &mdlen))
            return 1;
        check += md[0];
    }
    printf("%u\n", check);
    return 0;
}
