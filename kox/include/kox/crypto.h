/* Hashes, ciphers and encodings: MD5 and HMAC-MD5, Base64 and the six-word
 * encoding, the library's random generator, Twofish and DES, MD5-crypt
 * passwords, payload encryption and file digests.
 *
 * Results handed out as pointers are malloc'ed and freed by the caller with
 * free() (or koxFree), except btoe and put8, which write into the caller's
 * text. Keys are never logged. */
#ifndef KOX_CRYPTO_H
#define KOX_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include "kox/export.h"
#include "kox/pds.h"

KOX_EXTERN_C_BEGIN

/* ---- MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) ---------------------------- */

/* An MD5 computation, owned by the caller (usually on its stack). */
typedef struct KoxMD5Context {
  uint32_t state[4];        /* A, B, C, D */
  uint32_t count[2];        /* bits absorbed: low half, high half */
  unsigned char buffer[64]; /* input not yet transformed */
} KoxMD5Context;

/* An HMAC-MD5 key set-up and its last result, owned by the caller. */
typedef struct HmacMD5Context {
  KoxMD5Context md5;
  unsigned char ipad[65];   /* inner pad (the first 64 bytes are used) */
  unsigned char opad[65];   /* outer pad (the first 64 bytes are used) */
  unsigned char digest[16]; /* result of the last hmacMD5Hash */
} HmacMD5Context;

/* Starts a computation. Returns 0 (3 for a NULL context). */
KOX_API int koxMD5Init(KoxMD5Context *context);

/* Absorbs length bytes (nothing for a NULL context, or NULL bytes). */
KOX_API void koxMD5Update(KoxMD5Context *context, const void *bytes,
                          uint64_t length);

/* Pads, writes the 16-byte digest and wipes the whole context to zeros:
 * koxMD5Init is needed again before the context is reused. */
KOX_API void koxMD5Final(unsigned char digest[16], KoxMD5Context *context);

/* The MD5 compression function over one 64-byte block. */
KOX_API void koxMD5Transform(uint32_t state[4], const unsigned char block[64]);

/* Prepares the pads for a key; a key over 64 bytes is replaced by its MD5
 * digest. One set-up serves any number of hmacMD5Hash calls. */
KOX_API void hmacMD5Init(HmacMD5Context *context, const void *key,
                         uint64_t key_length);

/* HMAC-MD5 of one message into context->digest. Only reads the pads, so
 * separate contexts may run in parallel. */
KOX_API void hmacMD5Hash(HmacMD5Context *context, const void *message,
                         uint64_t length);

/* ---- Base64 (RFC 4648) and the six-word encoding (RFC 1751) ------------ */

/* The Base64 text of count bytes: a new zero-terminated text, "" for 0
 * bytes; NULL when memory is short. */
KOX_API char *Base64Encode(const void *bytes, uint64_t count);

/* Decodes a Base64 text into out, which must hold 3 * (strlen(text) / 4) + 1
 * bytes; a NUL follows the last decoded byte. Returns the number of bytes,
 * or -1 for a malformed text (a length that is not a multiple of 4, a
 * character outside the alphabet, a misplaced '=' or one before the last
 * group of four). */
KOX_API int32_t Base64Decode(const char *text, void *out);

/* The RFC 1751 dictionary: entries 0-570 hold the words of up to three
 * letters, 571-2047 the four-letter words, NUL-padded to four bytes. */
KOX_API extern const char Wp[2048][4];

/* Writes the six words for 8 bytes into engout (30 bytes are enough) and
 * returns engout. */
KOX_API char *btoe(char *engout, const unsigned char bytes[8]);

/* Reads six words (from at most the first 36 characters of text) into 8
 * bytes: 1 success, 0 a word not in the dictionary, -1 malformed input,
 * -2 parity mismatch. out is zeroed first and filled only on success. */
KOX_API int etob(unsigned char out[8], const char *text);

/* Writes 8 bytes as "%02X%02X %02X%02X %02X%02X %02X%02X" into out (20
 * bytes are enough) and returns out. */
KOX_API char *put8(char *out, const unsigned char bytes[8]);

/* ---- Random generator (not for keys or anything secret) ----------------- */

/* The generator state. Process-wide and unguarded: callers serialise. */
KOX_API extern uint32_t randBits[64];

/* The next value of the sequence. */
KOX_API int32_t crRand(void);

/* Reseeds the whole state; returns the new (odd) increment. */
KOX_API int32_t crSetRand(int32_t seed);

/* ---- Twofish (electronic-codebook mode, 16-byte blocks) ----------------- */

/* A Twofish key context, allocated by the caller and filled by TwofishInit.
 * Its contents are private to the library: it keeps the key in the form
 * the block cipher needs (the cipher's own key schedule is built inside
 * each call). It holds no mode state: one context serves any number of
 * calls, from any number of threads. Holds key material: wipe it after
 * use. */
typedef struct TwofishContext {
  uint32_t words[1064];
} TwofishContext;

/* Keys the context. A key of 16 or 32 bytes is used as it is (128- or
 * 256-bit Twofish); any other length is replaced by its MD5 digest. Returns
 * 0, or non-zero when the cipher refuses the key set-up (3 for a NULL
 * context or NULL key bytes with a non-zero length). */
KOX_API int TwofishInit(TwofishContext *context, const void *key,
                        uint64_t key_length);

/* Encrypts / decrypts length bytes block by block into out, a last partial
 * block padded with zeros first. out must hold length rounded up to a
 * multiple of 16 bytes and may be the same buffer as in. Returns the bytes
 * written: length rounded up to 16 (0 for 0, and 0 on failure: a context
 * not keyed by TwofishInit, or no memory for the cipher). */
KOX_API uint64_t TwofishEncrypt(const TwofishContext *context, void *out,
                                const void *in, uint64_t length);
KOX_API uint64_t TwofishDecrypt(const TwofishContext *context, void *out,
                                const void *in, uint64_t length);

/* ---- DES (one block at a time, one process-wide key schedule) ----------- */

/* Mode of deskey. */
enum { KOX_DES_ENCRYPT = 0, KOX_DES_DECRYPT = 1 };

/* Builds the key schedule from 8 key bytes (bits counted from the least
 * significant bit of each byte; the most significant bit of each byte is
 * the unused parity bit) and makes it the process schedule: in decryption
 * order for mode 1, encryption order otherwise. The schedule is shared by
 * every thread and unguarded. */
KOX_API void deskey(const unsigned char key[8], int mode);

/* Makes 32 words in working form the process schedule. */
KOX_API void usekey(const uint32_t schedule[32]);

/* Copies the process schedule out. */
KOX_API void cpkey(uint32_t schedule[32]);

/* Runs one 8-byte block through DES with the process schedule. in and out
 * may be the same bytes. */
KOX_API void des(const unsigned char in[8], unsigned char out[8]);

/* ---- Passwords ("$1$" MD5-crypt hashes) --------------------------------- */

/* The hash of a password under a fresh salt: a new text ("$1$", salt, "$"
 * and 22 characters); NULL for a NULL password or when memory is short.
 * Safe from any thread. */
KOX_API char *koxNewPassword(const char *password);

/* 1 when hashing password with the salt of hash reproduces hash exactly,
 * else 0 (also for NULL arguments). Safe from any thread. */
KOX_API int koxCheckPassword(const char *hash, const char *password);

/* ---- Encrypted payloads (Twofish, key of any length) --------------------- */

/* A new encrypted PDS of two elements: "crdta" (PDS_VOID, the cipher text of
 * the PDS's bytes, zero-padded to whole 16-byte blocks) and "crlen" (PDS_I,
 * the plain length). NULL on failure (logged, without the key). The PDS is
 * not changed. */
KOX_API PDS *koxEncryptPDS(const void *key, uint64_t key_length, PDS *pds);

/* A new plain PDS from an encrypted one (further elements are ignored).
 * NULL when "crdta" is missing, "crlen" is negative or larger than
 * "crdta", or memory is short. A wrong key is not detected: the result then
 * holds meaningless bytes. */
KOX_API PDS *koxDecryptPDS(const void *key, uint64_t key_length, PDS *pds);

/* A new Base64 text of the cipher text of length bytes (of a text without
 * its NUL); NULL on failure. */
KOX_API char *koxEncryptBuffer(const void *key, uint64_t key_length,
                               const void *bytes, uint64_t length);
KOX_API char *koxEncryptString(const void *key, uint64_t key_length,
                               const char *text);

/* The decrypted bytes of a Base64 cipher text: a new buffer holding the
 * whole blocks (padding included, then one NUL), their length stored
 * through *length when it is not NULL. NULL for a text that is not Base64
 * or decodes to nothing, or a key set-up failure. */
KOX_API void *koxDecryptBuffer(const void *key, uint64_t key_length,
                               const char *text, uint64_t *length);

/* As koxDecryptBuffer, returned as a text that the zero padding ends. */
KOX_API char *koxDecryptString(const void *key, uint64_t key_length,
                               const char *text);

/* ---- File digests -------------------------------------------------------- */

/* MD5 of a file's content into digest. Returns the number of bytes read.
 * An unreadable file (missing, or a read error part-way) gives 0 and a zero
 * digest; an empty file gives 0 and the MD5 of nothing. */
KOX_API uint64_t koxMD5Sum(const char *path, unsigned char digest[16]);

/* SHA-256 of a file's content as lower-case hexadecimal text in buffer: as
 * many whole digit pairs as fit before the NUL (65 bytes hold all 64
 * digits). Returns 65 when written; 0 for a NULL argument, a size of 0, a
 * file that cannot be opened or read to its end, or a digest failure. */
KOX_API int koxSHA256Sum(const char *path, char *buffer, uint64_t size);

KOX_EXTERN_C_END

#endif /* KOX_CRYPTO_H */
