/* The character-set layer: the process character set on the bus, UTF-8
 * checks and conversion from the host's character set.
 *
 * The only process character set is "UTF-8"; with none set (the default)
 * every check passes and every conversion is a plain copy. koxInit calls
 * koxCharsetInit once. Settings are meant to be applied at start-up, before
 * other threads use the layer; conversions are serialised on one cached
 * conversion handle and may run on any thread. */
#ifndef KOX_CHARSET_H
#define KOX_CHARSET_H

#include <stddef.h>
#include <stdint.h>

#include "kox/export.h"

KOX_EXTERN_C_BEGIN

/* The caller's settings record of koxCharsetSet and koxCharsetGet. */
typedef struct CharsetSettings {
  /* "UTF-8" (exact) or NULL for no process charset. The library keeps its
   * own constant, never this pointer. */
  const char *charset;
  /* Negative: no string validation (the PDS validators are removed). 0 or
   * more: the PDS validators are installed and log their failures at this
   * level. */
  int32_t validate_level;
  /* Level of the conversion layer's lines; negative silences them. */
  int32_t log_level;
} CharsetSettings;

/* Sets the process locale from the user's default (numeric category "C"),
 * applies the default settings {NULL, -1, 0} and forgets the cached
 * conversion handle. */
KOX_API void koxCharsetInit(void);

/* Applies the record (NULL: the default record). Returns 1 when the name is
 * not "UTF-8" (nothing changes), else 0. Applying "UTF-8" switches the
 * console code pages to 65001. */
KOX_API int koxCharsetSet(const CharsetSettings *settings);

/* Copies the applied settings out; 1 for NULL, else 0. */
KOX_API int koxCharsetGet(CharsetSettings *settings);

/* 0 when every byte of the range belongs to an accepted UTF-8 sequence
 * (control bytes other than tab, line feed and carriage return are
 * refused), else 3; the failure is logged at `level` when it is above 0.
 * Never reads outside the range. */
KOX_API int koxCharsetValidateUTF8(const char *bytes, uint64_t length,
                                   int level);

/* 0 when the text is NULL or empty or no charset is set; else the UTF-8
 * check of `length` bytes (0: up to the NUL) at the applied validate
 * level. */
KOX_API int koxCharsetValidate(const char *text, size_t length);

/* koxCharsetValidate with the given log level. */
KOX_API int _koxCharsetValidate(const char *text, size_t length, int level);

/* Checks a file: 0 valid (or no charset set), 1 read error or a sequence
 * that cannot fit the check buffer, 3 invalid or truncated content, 4 no
 * path or the file cannot be opened. */
KOX_API int koxCharsetValidateFile(const char *path);

/* Sizes of the read and check buffers of the next file checks (defaults
 * 4096 and 8192); a size of 0 makes the checks fail with 1. */
KOX_API void _set_validate_file_buffers(uint64_t read_size,
                                        uint64_t check_size);

/* Converts from the `from` charset to the applied charset as iconv does:
 * the pointers and counts advance past what was consumed and produced; a
 * NUL is written after the output when room is left. 0 done; 3 no charset
 * set, no or unsupported source, or an invalid or incomplete input
 * sequence; 9 output too small; 1 any other failure. */
KOX_API int koxCharsetConvert(const char *from, char **in, size_t *in_left,
                              char **out, size_t *out_left);

/* Prepares the cached conversion handle for `from`; 0 ready, else 3. */
KOX_API int _koxCharsetConvertInit(const char *from);

/* A new heap text (free it) holding the text converted to the process
 * charset when it is not valid UTF-8, else an unchanged copy; NULL for a
 * NULL text or when out of memory. */
KOX_API char *koxCharsetAutoConvert(const char *text);

/* A charset name (shared, never freed): the applied name when the text is
 * NULL, empty or valid UTF-8; NULL when no charset is set; otherwise the
 * guess from the locale. `length` 0: up to the NUL. */
KOX_API const char *koxCharsetGuess(const char *text, size_t length);

/* The host's character set guessed from the locale (shared, never freed);
 * computed once per process. */
KOX_API const char *koxCharsetGuessEncodingFromLocale(void);

/* The PDS text validators: check a text about to be stored and log when it
 * is not valid UTF-8 (the PDS stores it anyway). 0 valid or not checked,
 * 3 invalid. */
KOX_API int pdsPut_PCH_validator(const char *key, const char *value);
KOX_API int pdsPut_PPCH_validator(const char *key, int index,
                                  const char *value);

/* The conversion calls of the C library, exported for programs that share
 * the library's converter. */
typedef void *kox_iconv_t;
KOX_API kox_iconv_t __kox__iconv_open(const char *to, const char *from);
KOX_API size_t __kox__iconv(kox_iconv_t cd, char **in, size_t *in_left,
                            char **out, size_t *out_left);
KOX_API int __kox__iconv_close(kox_iconv_t cd);

KOX_EXTERN_C_END

#endif /* KOX_CHARSET_H */
