// The exported functions of the character-set layer.
#include <iconv.h>

#include "charset/charset.h"
#include "client/client.h"
#include "kox/charset.h"
#include "kox/status.h"

namespace cs = kox::charset;

extern "C" {

void koxCharsetInit(void) { cs::Init(); }

int koxCharsetSet(const CharsetSettings* settings) {
  return cs::Apply(settings);
}

// Fills the caller's record from the client record's applied charset, validate level and charset
// log level. A NULL record gets KOX_ERROR and nothing is read.
int koxCharsetGet(CharsetSettings* settings) {
  if (settings == nullptr) return KOX_ERROR;
  const KoxClient& client = kox::Client();
  settings->charset = client.charset;
  settings->validate_level = client.charset_validate_level;
  settings->log_level = client.charset_log_level;
  return KOX_OK;
}

int koxCharsetValidateUTF8(const char* bytes, uint64_t length,
                                   int level) {
  return cs::ValidateUtf8(bytes, length, level);
}

// Validates at the client record's current validate level, so the result follows the last applied
// settings. _koxCharsetValidate below is the same check with a level the caller picks.
int koxCharsetValidate(const char* text, size_t length) {
  return cs::Validate(text, length, kox::Client().charset_validate_level);
}

int _koxCharsetValidate(const char* text, size_t length, int level) {
  return cs::Validate(text, length, level);
}

int koxCharsetValidateFile(const char* path) {
  return cs::ValidateFile(path);
}

// Sets the read and check buffer sizes that ValidateFile uses. The defaults are
// kDefaultReadBufferSize (4096) and kDefaultCheckBufferSize (8192).
void _set_validate_file_buffers(uint64_t read_size,
                                        uint64_t check_size) {
  cs::SetFileBufferSizes(read_size, check_size);
}

int koxCharsetConvert(const char* from, char** in, size_t* in_left,
                              char** out, size_t* out_left) {
  return cs::Convert(from, in, in_left, out, out_left);
}

int _koxCharsetConvertInit(const char* from) {
  return cs::PrepareConversion(from);
}

char* koxCharsetAutoConvert(const char* text) {
  return cs::AutoConvert(text);
}

const char* koxCharsetGuess(const char* text, size_t length) {
  return cs::Guess(text, length);
}

const char* koxCharsetGuessEncodingFromLocale(void) {
  return cs::GuessFromLocale();
}

// Checks a text value given to a PDS put under `key`.
int pdsPut_PCH_validator(const char* key, const char* value) {
  return cs::ValidatePdsText(key, value);
}

// Same as above for one entry of a PDS table, identified by `key` and `index`.
int pdsPut_PPCH_validator(const char* key, int index,
                                  const char* value) {
  return cs::ValidatePdsTableText(key, index, value);
}

kox_iconv_t __kox__iconv_open(const char* to, const char* from) {
  // A NULL name yields (iconv_t)-1, the same value iconv_open returns on failure, so callers test
  // one failure value.
  if (to == nullptr || from == nullptr) return reinterpret_cast<kox_iconv_t>(-1);
  return iconv_open(to, from);
}

size_t __kox__iconv(kox_iconv_t cd, char** in, size_t* in_left,
                            char** out, size_t* out_left) {
  // Returns iconv's count of irreversible conversions, or (size_t)-1 on error. The pointers and
  // counts are advanced past the bytes converted.
  return iconv(static_cast<iconv_t>(cd), in, in_left, out, out_left);
}

int __kox__iconv_close(kox_iconv_t cd) {
  return iconv_close(static_cast<iconv_t>(cd));
}

}  // extern "C"
