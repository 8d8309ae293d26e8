/*
 * vexa/crypto.h: AES with cipher-block chaining, and Base64.
 */
#pragma once

#include "vexa/api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* AES-CBC and Base64                                                       */
/* ------------------------------------------------------------------------ */


/* Expands a 128-, 192- or 256-bit key (16, 24 or 32 bytes read) into the
 * caller's schedule of 60 words (44, 52 or 60 written, big-endian within a
 * word); any other size writes nothing. */
VEXA_API void aes_key_expand(const uint8_t *key, uint32_t *schedule, int bits);
/* One 16-byte block; the key size picks 10, 12 or 14 rounds. */
VEXA_API void aes_encrypt_block(const uint8_t *in, uint8_t *out, const uint32_t *schedule, int bits);
VEXA_API void aes_decrypt_block(const uint8_t *in, uint8_t *out, const uint32_t *schedule, int bits);
/* CBC over whole blocks, no padding; every call starts from iv (which is
 * not updated); out may equal in. 1, or 0 with nothing written when the
 * length is not a multiple of 16. */
VEXA_API int aes_cbc_encrypt(const uint8_t *in, uint64_t length, uint8_t *out, const uint32_t *schedule, int bits,
                             const uint8_t *iv);
VEXA_API int aes_cbc_decrypt(const uint8_t *in, uint64_t length, uint8_t *out, const uint32_t *schedule, int bits,
                             const uint8_t *iv);
/* With out NULL: the number of characters (bytes) the call will write;
 * otherwise writes them (no NUL) and returns how many. With wrap set a line
 * feed follows every 76 characters. Decoding accepts a wrapped text and
 * never fails. */
VEXA_API uint64_t base64_encode(const uint8_t *data, char *out, uint64_t length, int wrap);
VEXA_API uint64_t base64_decode(const char *text, uint8_t *out, uint64_t length);

/* (end of section) */

#ifdef __cplusplus
}
#endif
