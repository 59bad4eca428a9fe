// The exported functions of the character-set layer.
#include <iconv.h>

#include "charset/charset.h"
#include "client/client.h"
#include "kox/charset.h"
#include "kox/status.h"

namespace cs = kox::charset;

extern "C" {

KOX_API void koxCharsetInit(void) { cs::Init(); }

KOX_API int koxCharsetSet(const CharsetSettings* settings) {
  return cs::Apply(settings);
}

KOX_API int koxCharsetGet(CharsetSettings* settings) {
  if (settings == nullptr) return KOX_ERROR;
  const KoxClient& client = kox::Client();
  settings->charset = client.charset;
  settings->validate_level = client.charset_validate_level;
  settings->log_level = client.charset_log_level;
  return KOX_OK;
}

KOX_API int koxCharsetValidateUTF8(const char* bytes, uint64_t length,
                                   int level) {
  return cs::ValidateUtf8(bytes, length, level);
}

KOX_API int koxCharsetValidate(const char* text, size_t length) {
  return cs::Validate(text, length, kox::Client().charset_validate_level);
}

KOX_API int _koxCharsetValidate(const char* text, size_t length, int level) {
  return cs::Validate(text, length, level);
}

KOX_API int koxCharsetValidateFile(const char* path) {
  return cs::ValidateFile(path);
}

KOX_API void _set_validate_file_buffers(uint64_t read_size,
                                        uint64_t check_size) {
  cs::SetFileBufferSizes(read_size, check_size);
}

KOX_API int koxCharsetConvert(const char* from, char** in, size_t* in_left,
                              char** out, size_t* out_left) {
  return cs::Convert(from, in, in_left, out, out_left);
}

KOX_API int _koxCharsetConvertInit(const char* from) {
  return cs::PrepareConversion(from);
}

KOX_API char* koxCharsetAutoConvert(const char* text) {
  return cs::AutoConvert(text);
}

KOX_API const char* koxCharsetGuess(const char* text, size_t length) {
  return cs::Guess(text, length);
}

KOX_API const char* koxCharsetGuessEncodingFromLocale(void) {
  return cs::GuessFromLocale();
}

KOX_API int pdsPut_PCH_validator(const char* key, const char* value) {
  return cs::ValidatePdsText(key, value);
}

KOX_API int pdsPut_PPCH_validator(const char* key, int index,
                                  const char* value) {
  return cs::ValidatePdsTableText(key, index, value);
}

KOX_API kox_iconv_t __kox__iconv_open(const char* to, const char* from) {
  if (to == nullptr || from == nullptr) return reinterpret_cast<kox_iconv_t>(-1);
  return iconv_open(to, from);
}

KOX_API size_t __kox__iconv(kox_iconv_t cd, char** in, size_t* in_left,
                            char** out, size_t* out_left) {
  return iconv(static_cast<iconv_t>(cd), in, in_left, out, out_left);
}

KOX_API int __kox__iconv_close(kox_iconv_t cd) {
  return iconv_close(static_cast<iconv_t>(cd));
}

}  // extern "C"
