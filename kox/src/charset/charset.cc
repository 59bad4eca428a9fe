/*
 * Validates text as UTF-8 (strings, strings handed to pds, and whole files) and converts text into
 * the applied charset through a single cached iconv handle. It also guesses a source charset from
 * the locale or the recorded console code page. Apply sets the client's charset, validation level
 * and log level, installs or removes the pds validators, and switches the console to UTF-8.
 * Conversion is serialized by the Conversion mutex, which is held from preparation through the
 * iconv call. The locale guess is computed once under its own mutex and then read lock-free
 * through an atomic pointer. ValidateFile stages reads in one buffer and copies the bytes into a
 * check buffer, which is validated chunk by chunk so that no UTF-8 sequence is split between two
 * checks.
 */
#include "charset/charset.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "client/client.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/status.h"
#include "platform/console.h"
#include "platform/fd_file.h"
#include "platform/sync.h"

// Lines of the conversion layer go out only at a level of 0 or more.
#define KOX_CHARSET_LOG(level, ...)          \
  do {                                       \
    const int kox_level_ = (level);          \
    if (kox_level_ >= 0) koxLog(kox_level_, __VA_ARGS__); \
  } while (0)

namespace kox::charset {
namespace {

// Used by Init and whenever Apply gets a NULL settings pointer; its null charset makes Apply clear
// the client charset and leave the console code pages alone.
constexpr CharsetSettings kDefaultSettings = {nullptr, -1, 0};
// The value iconv_open returns on failure, used here as well to mark that no handle is cached.
const iconv_t kNoHandle = reinterpret_cast<iconv_t>(-1);

// ---- Conversion state: touched only under the conversion mutex. ----------
struct Conversion {
  plat::Mutex mutex;
  // At most one handle is open at a time, for the source in source and the client's charset as
  // target.
  iconv_t handle = kNoHandle;
  std::string source;  // the source name the handle was opened for
};

// Built on first use and never destroyed, so calls made during static destruction still find a
// live mutex.
Conversion& TheConversion() {
  static Conversion* conversion = new Conversion;  // lives for the process
  return *conversion;
}

// Counts only handles that were opened and then cached; reported by ConversionHandlesOpened.
std::atomic<int> g_handles_opened{0};

// ---- File check buffer sizes. --------------------------------------------
std::atomic<std::uint64_t> g_read_buffer_size{kDefaultReadBufferSize};
// Largest run of bytes passed to one ValidateUtf8 call by ValidateFile; a sequence longer than
// this makes the check fail.
std::atomic<std::uint64_t> g_check_buffer_size{kDefaultCheckBufferSize};

// ---- Console code pages recorded when "UTF-8" is applied. ----------------
std::atomic<unsigned> g_recorded_input_cp{0};
// 0 means nothing is recorded; the output page is also where GuessFromLocale starts.
std::atomic<unsigned> g_recorded_output_cp{0};

// ---- Locale guess. ---------------------------------------------------------
constexpr std::size_t kLocaleNameLength = 49;
std::mutex g_guess_mutex;
// Points at a kCodePages name, at kUtf8 or at g_guess_text; NULL until a guess is made or after
// ForgetLocaleGuess.
std::atomic<const char*> g_guess{nullptr};
char g_guess_text[kLocaleNameLength + 1];
// When NULL, the platform's character-type locale name is used instead.
std::atomic<LocaleNameSource> g_locale_source{nullptr};

struct CodePageName {
  unsigned code_page;
  const char* name;
};
// Looked up by the number parsed from the locale's codeset or by the recorded console code page;
// when no entry matches, the codeset text itself becomes the guess.
constexpr CodePageName kCodePages[] = {
    {932, "SJIS"},           {936, "Windows-936"},
    {949, "EUC-KR"},         {950, "BIG5"},
    {1250, "Windows-1250"},  {1251, "Windows-1251"},
    {1252, "Windows-1252"},  {20866, "KOI8-R"},
    {28591, "ISO-8859-1"},   {51932, "EUC-JP"},
    {65000, "UTF-7"},        {65001, "UTF-8"},
};

// Decimal value of the leading number of a text, as atoi reads it (0 when
// there is none); saturates instead of overflowing.
long LeadingNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  // A sign is consumed even when no digits follow, so "-" gives 0.
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Growth stops once the value reaches INT_MAX and is then clamped, so "99999999999" gives
    // INT_MAX; "1252x" gives 1252 and "UTF-8" gives 0.
    if (value < INT_MAX) value = value * 10 + (*text - '0');
  }
  if (value > INT_MAX) value = INT_MAX;
  return negative ? -value : value;
}

// Adapter for the pds table-validator signature, which passes the index as unsigned.
int PdsTableTextHook(const char* key, std::uint32_t index, const char* text) {
  return ValidatePdsTableText(key, static_cast<int>(index), text);
}

// Steps shared by a conversion and its preparation; the caller holds the
// conversion mutex.
int PrepareLocked(Conversion& conv, const char* from) {
  const KoxClient& client = Client();
  const int level = client.charset_log_level;
  // The target comes only from Apply; without it nothing can be opened.
  if (client.charset == nullptr) {
    KOX_CHARSET_LOG(level, "koxCharsetConvert() - no target charset specified");
    return KOX_INVALID_ARGUMENT;
  }
  // The cached handle is reused for an equal source name, wherever the
  // caller keeps its text.
  if (conv.handle != kNoHandle && (from == nullptr || conv.source != from)) {
    iconv_close(conv.handle);
    conv.handle = kNoHandle;
    conv.source.clear();
  }
  if (from == nullptr) {
    KOX_CHARSET_LOG(level, "koxCharsetConvert() - no source charset specified");
    return KOX_INVALID_ARGUMENT;
  }
  if (conv.handle != kNoHandle) return KOX_OK;
  errno = 0;
  // iconv_open takes the target first and the source second.
  iconv_t handle = iconv_open(client.charset, from);
  if (handle == kNoHandle) {
    // EINVAL means the pair is not supported; every other errno is logged with the no-source
    // message.
    if (errno == EINVAL) {
      KOX_CHARSET_LOG(level,
                      "koxCharsetConvert() - conversion from \"%s\" to \"%s\" "
                      "is not supported",
                      from, client.charset);
    } else {
      KOX_CHARSET_LOG(level,
                      "koxCharsetConvert() - no source charset specified");
    }
    return KOX_INVALID_ARGUMENT;
  }
  try {
    // The name is copied before the handle is stored, so an allocation failure never leaves a
    // cached handle paired with the wrong name.
    conv.source = from;
  } catch (const std::bad_alloc&) {
    // The handle just opened is closed again and the conversion is refused
    // as unusable, as for an unsupported charset.
    iconv_close(handle);
    return KOX_INVALID_ARGUMENT;
  }
  conv.handle = handle;
  g_handles_opened.fetch_add(1);
  return KOX_OK;
}

// Checks one chunk of a file; logs the chunk's offsets when it is invalid.
int CheckFileChunk(const char* chunk, std::size_t length,
                   std::uint64_t offset) {
  // Offsets are cast to int for the log line only, so the reported positions wrap for files beyond
  // the int range.
  const int result = ValidateUtf8(chunk, length, Client().charset_validate_level);
  if (result != KOX_OK) {
    koxLog(4,
           "koxCharsetValidateFile: invalid byte sequence found between "
           "bytes %d - %d",
           static_cast<int>(offset), static_cast<int>(offset + length));
  }
  return result;
}

// Length of the sequence a byte starts in the file check: 1 for a byte
// with the top bit clear or a lone continuation byte, else the count of
// its leading 1-bits (8 for 0xFF).
std::size_t FileSequenceLength(unsigned char byte) {
  // Determines only how many bytes belong together, without judging validity: 0xC3 gives 2, 0xE2
  // gives 3, a lone 0x80 gives 1.
  if ((byte & 0x80) == 0) return 1;
  std::size_t ones = 0;
  while (ones < 8 && (byte & (0x80u >> ones)) != 0) ++ones;
  return ones == 1 ? 1 : ones;
}

}  // namespace

// Returns the byte count of one accepted character at p, or 0. Accepted characters are tab, LF,
// CR, printable ASCII and well-formed multi-byte UTF-8, which excludes overlong forms, surrogates
// and values above U+10FFFF. Requires left >= 1.
std::size_t AcceptedSequenceLength(const unsigned char* p,
                                   std::size_t left) noexcept {
  const unsigned b = p[0];
  // Other control bytes such as 0x00 or 0x7F fall through to the else branch and are rejected.
  if (b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E))
    return 1;
  std::size_t length;
  // Only the second byte gets a narrowed range. For example E0 needs A0..BF, so the overlong E0 80
  // 80 is rejected, and ED needs 80..9F, so the surrogate ED A0 80 is rejected.
  unsigned low = 0x80, high = 0xBF;  // range of the first following byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b == 0xE0) {
    length = 3;
    low = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    length = 3;
  } else if (b == 0xED) {
    length = 3;
    high = 0x9F;
  } else if (b == 0xF0) {
    length = 4;
    low = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    length = 4;
  } else if (b == 0xF4) {
    length = 4;
    high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is rejected before any byte past left is read.
  if (length > left) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

int ValidateUtf8(const char* bytes, std::uint64_t length, int level) noexcept {
  // Empty input passes even when bytes is NULL.
  if (length == 0) return KOX_OK;
  if (bytes == nullptr) return KOX_INVALID_ARGUMENT;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  std::uint64_t pos = 0;
  while (pos < length) {
    // Plain ASCII runs are the common case.
    const unsigned b = p[pos];
    if (b >= 0x20 && b <= 0x7E) {
      ++pos;
      continue;
    }
    const std::size_t n =
        AcceptedSequenceLength(p + pos, static_cast<std::size_t>(length - pos));
    if (n == 0) {
      if (level > 0) {
        // Holds up to four " %2x" groups of three characters each, plus the terminator.
        char hex[4 * 4 + 1] = "";
        std::size_t used = 0;
        for (std::uint64_t i = pos; i < length && i < pos + 4; ++i) {
          used += std::snprintf(hex + used, sizeof(hex) - used, " %2x", p[i]);
        }
        // The reported position is 1-based: a failure at the first byte prints 1/length.
        koxLog(level,
               "koxCharsetValidate - UTF-8: invalid byte sequence starting "
               "byte %d/%d of string:%s",
               static_cast<int>(pos + 1), static_cast<int>(length), hex);
      }
      return KOX_INVALID_ARGUMENT;
    }
    pos += n;
  }
  return KOX_OK;
}

int Validate(const char* text, std::size_t length, int level) noexcept {
  // With no charset applied nothing is checked; a length of 0 means the text is measured with
  // strlen.
  if (text == nullptr || Client().charset == nullptr) return KOX_OK;
  const std::size_t n = length != 0 ? length : std::strlen(text);
  if (n == 0) return KOX_OK;
  return ValidateUtf8(text, n, level);
}

// Restores the default settings and drops any cached conversion handle, so the next conversion
// opens a fresh one.
void Init() noexcept {
  plat::UseUserLocale();
  Apply(&kDefaultSettings);
  Conversion& conv = TheConversion();
  std::scoped_lock lock(conv.mutex);
  if (conv.handle != kNoHandle) {
    iconv_close(conv.handle);
    conv.handle = kNoHandle;
  }
  conv.source.clear();
}

int Apply(const CharsetSettings* settings) noexcept {
  const CharsetSettings& s = settings != nullptr ? *settings : kDefaultSettings;
  // Only kUtf8 is accepted, compared by its text; any other name leaves every setting unchanged.
  if (s.charset != nullptr && std::strcmp(s.charset, kUtf8) != 0) {
    koxLog(0, "koxCharsetSet() -- unsupported charset \"%s\"", s.charset);
    return KOX_ERROR;
  }
  koxLog(2, "koxCharsetSet() - charset=%s", s.charset != nullptr ? s.charset : "");
  KoxClient& client = Client();
  // The library's own constant, never the caller's text.
  client.charset = s.charset != nullptr ? kUtf8 : nullptr;
  client.charset_validate_level = s.validate_level;
  client.charset_log_level = s.log_level;
  // A negative validation level removes both pds validators; 0 or more installs them.
  if (s.validate_level >= 0) {
    pdsPut_PCH_validator_set(&ValidatePdsText);
    pdsPut_PPCH_validator_set(&PdsTableTextHook);
  } else {
    pdsPut_PCH_validator_set(nullptr);
    pdsPut_PPCH_validator_set(nullptr);
  }
  // The current code pages are recorded before the console is switched to UTF-8; GuessFromLocale
  // uses the recorded output page.
  if (client.charset != nullptr) {
    const unsigned in = plat::ConsoleInputCodePage();
    const unsigned out = plat::ConsoleOutputCodePage();
    g_recorded_input_cp.store(in);
    g_recorded_output_cp.store(out);
    koxLog(2, "koxCharsetSet() -- original codepage for input=%d, output=%d",
           static_cast<int>(in), static_cast<int>(out));
    plat::SetConsoleInputCodePage(plat::kCodePageUtf8);
    plat::SetConsoleOutputCodePage(plat::kCodePageUtf8);
  }
  return KOX_OK;
}

// Takes effect at the next ValidateFile, which rejects a size of 0.
void SetFileBufferSizes(std::uint64_t read_size,
                        std::uint64_t check_size) noexcept {
  // The buffers themselves belong to each check, so there is nothing to
  // release here.
  g_read_buffer_size.store(read_size);
  g_check_buffer_size.store(check_size);
}

// Returns KOX_OK when no charset is applied or the file is valid, KOX_NOT_FOUND for NULL or a file
// that does not open, KOX_INVALID_ARGUMENT for an invalid or truncated sequence, and KOX_ERROR for
// read errors, bad sizes, allocation failure or a sequence longer than the check buffer.
int ValidateFile(const char* path) noexcept {
  if (Client().charset == nullptr) {
    koxLog(4, "koxCharsetValidateFile: %s: no target charset",
           path != nullptr ? path : "");
    return KOX_OK;
  }
  if (path == nullptr) return KOX_NOT_FOUND;
  koxLog(4, "koxCharsetValidateFile: opening %s", path);
  // Only a regular file (a link may lead to it) is read: a FIFO or device
  // would hold the caller.
  std::unique_ptr<FILE, int (*)(FILE*)> file(
      plat::ReadRegularStream(path, plat::AtLink::kFollow), &std::fclose);
  // An open that fails with EISDIR or EINVAL is reported as a read error rather than a missing
  // file.
  if (file == nullptr && (errno == EISDIR || errno == EINVAL)) {
    // There, but nothing to read as a file: as a read that fails.
    koxLog(4, "koxCharsetValidateFile: read error");
    return KOX_ERROR;
  }
  if (file == nullptr) {
    koxLog(4, "koxCharsetValidateFile: %s: failed to open (file doesn't exist?)",
           path);
    return KOX_NOT_FOUND;
  }

  // Each check has buffers of its own, so checks on several threads do not
  // meet.
  const std::uint64_t read_size64 = g_read_buffer_size.load();
  const std::uint64_t check_size64 = g_check_buffer_size.load();
  // Sizes beyond SIZE_MAX cannot be allocated here.
  if (read_size64 == 0 || check_size64 == 0 || read_size64 > SIZE_MAX ||
      check_size64 > SIZE_MAX) {
    return KOX_ERROR;
  }
  const auto read_size = static_cast<std::size_t>(read_size64);
  const auto check_size = static_cast<std::size_t>(check_size64);
  std::unique_ptr<unsigned char[]> read_buffer(
      new (std::nothrow) unsigned char[read_size]);
  std::unique_ptr<char[]> check_buffer(new (std::nothrow) char[check_size]);
  if (read_buffer == nullptr || check_buffer == nullptr) return KOX_ERROR;

  std::uint64_t chunk_offset = 0;  // file offset of the check buffer's start
  std::size_t held = 0;            // bytes in the check buffer
  std::size_t owed = 0;            // continuation bytes still to come
  std::size_t filled = 0;          // bytes in the read buffer

  // Validates the held bytes as one chunk starting at chunk_offset, then moves the offset past
  // them.
  auto flush = [&]() -> int {
    const int result = CheckFileChunk(check_buffer.get(), held, chunk_offset);
    chunk_offset += held;
    held = 0;
    return result;
  };

  for (;;) {
    // The read continues where the last one stopped in the read buffer; bytes are copied straight
    // into the check buffer, so the read buffer is only staging space.
    const std::size_t got = std::fread(read_buffer.get() + filled, 1,
                                       read_size - filled, file.get());
    if (got == 0) {
      if (std::ferror(file.get())) {
        koxLog(4, "koxCharsetValidateFile: read error");
        return KOX_ERROR;
      }
      break;  // end of file
    }
    for (std::size_t i = filled; i < filled + got; ++i) {
      const unsigned char byte = read_buffer[i];
      if (owed == 0) {
        // Example: with check_size 8, held 7 and lead byte 0xE2 (length 3), 3 exceeds the 1 free
        // byte, so the 7 held bytes are checked first and E2 starts a new chunk.
        const std::size_t length = FileSequenceLength(byte);
        // A sequence never straddles two chunks.
        if (length > check_size - held && held > 0 && flush() != KOX_OK)
          return KOX_INVALID_ARGUMENT;
        owed = length - 1;
      } else {
        --owed;
      }
      check_buffer[held++] = static_cast<char>(byte);
      // A full check buffer can be flushed only at a sequence boundary; filling it in the middle
      // of a sequence, as a 3-byte sequence does when check_size is 2, is an error.
      if (held == check_size) {
        if (owed == 0) {
          if (flush() != KOX_OK) return KOX_INVALID_ARGUMENT;
        } else {
          koxLog(4, "koxCharsetValidateFile: valid buffer underflow");
          return KOX_ERROR;
        }
      }
    }
    filled += got;
    // Once the read buffer has been used up, held bytes are flushed if they end on a boundary; a
    // sequence still owing more bytes than the check buffer has room for fails at once.
    if (filled == read_size) {  // used up: refill from the start
      filled = 0;
      if (owed == 0 && held > 0) {
        if (flush() != KOX_OK) return KOX_INVALID_ARGUMENT;
      } else if (owed > check_size - held) {
        koxLog(4, "koxCharsetValidateFile: valid buffer underflow");
        return KOX_ERROR;
      }
    }
  }
  // The file ended inside a multi-byte sequence.
  if (owed > 0) {
    koxLog(4,
           "koxCharsetValidateFile: incomplete byte sequence at the end of "
           "input");
    return KOX_INVALID_ARGUMENT;
  }
  // Checks the last partial chunk.
  if (held > 0 && flush() != KOX_OK) return KOX_INVALID_ARGUMENT;
  return KOX_OK;
}

int Convert(const char* from, char** in, std::size_t* in_left, char** out,
            std::size_t* out_left) noexcept {
  if (in == nullptr || in_left == nullptr || out == nullptr ||
      out_left == nullptr || *in == nullptr || *out == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  Conversion& conv = TheConversion();
  // The lock covers preparation and the iconv call, so another thread cannot swap or close the
  // handle in between.
  std::unique_lock lock(conv.mutex);
  const int prepared = PrepareLocked(conv, from);
  if (prepared != KOX_OK) return prepared;
  // Each call starts from the initial shift state, whatever an earlier,
  // failed conversion left behind.
  iconv(conv.handle, nullptr, nullptr, nullptr, nullptr);
  errno = 0;
  const std::size_t done = iconv(conv.handle, in, in_left, out, out_left);
  const int error = errno;
  // errno is saved before unlocking, so later calls cannot overwrite it.
  lock.unlock();

  // The terminator is written at *out without advancing it, and only when there is room for it.
  if (*out_left > 0) **out = '\0';
  if (done != static_cast<std::size_t>(-1)) return KOX_OK;
  const int level = Client().charset_log_level;
  const int left = static_cast<int>(*in_left);
  switch (error) {
    // Each failure leaves *in, *in_left, *out and *out_left at the point where iconv stopped.
    case E2BIG:
      KOX_CHARSET_LOG(level,
                      "koxCharsetConvert() - not enough space in outbuf, %d "
                      "input bytes left",
                      left);
      return KOX_NO_SPACE;
    case EILSEQ:
    case EINVAL:
      KOX_CHARSET_LOG(level,
                      "koxCharsetConvert() - invalid sequence in inbuf, %d "
                      "input bytes left",
                      left);
      return KOX_INVALID_ARGUMENT;
    default:
      KOX_CHARSET_LOG(level,
                      "koxCharsetConvert() - unknown error, %d input bytes left",
                      left);
      return KOX_ERROR;
  }
}

// Opens or reuses the handle for from without converting anything; the result matches what a
// Convert call would report for its preparation.
int PrepareConversion(const char* from) noexcept {
  Conversion& conv = TheConversion();
  std::scoped_lock lock(conv.mutex);
  return PrepareLocked(conv, from);
}

// Returns a malloc'd string, or NULL for NULL text or when allocation fails.
char* AutoConvert(const char* text) noexcept {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  // The output gets four bytes per input byte plus a terminator; the guard keeps 4 * length + 1
  // from overflowing. A length of 10 allocates 41 bytes.
  const bool too_long = length > (SIZE_MAX - 1) / 4;
  char* result =
      too_long ? nullptr : static_cast<char*>(std::malloc(4 * length + 1));
  if (result == nullptr) {
    koxLog(0, "koxCharsetAutoConvert() - failed to allocate %d bytes",
           static_cast<int>(4 * length));
    return nullptr;
  }
  const KoxClient& client = Client();
  const char* source = client.charset;
  // Text that is already valid UTF-8 keeps the client charset as its source and so is copied;
  // invalid text is taken to be in the locale's charset.
  if (client.charset != nullptr && length > 0 &&
      ValidateUtf8(text, length, 0) != KOX_OK) {
    source = GuessFromLocale();
  }
  // Copies when the source is unknown or equals the target, which includes the case where no
  // charset is applied.
  const bool copy = source == nullptr ||
                    (client.charset != nullptr &&
                     std::strcmp(source, client.charset) == 0);
  if (source == nullptr) {
    KOX_CHARSET_LOG(client.charset_log_level,
                    "koxCharsetAutoConvert() -- can't determine source encoding");
  }
  if (!copy) {
    char* in = const_cast<char*>(text);  // iconv does not write the input
    std::size_t in_left = length;
    char* out = result;
    std::size_t out_left = 4 * length;
    // The extra allocated byte leaves room for the terminator even when the output fills all 4 *
    // length bytes; after a failed conversion the original text is copied instead.
    if (Convert(source, &in, &in_left, &out, &out_left) == KOX_OK) {
      *out = '\0';
      return result;
    }
  }
  std::memcpy(result, text, length + 1);
  return result;
}

// Returns the applied charset for NULL, empty or valid text, NULL when no charset is applied, and
// otherwise the locale guess.
const char* Guess(const char* text, std::size_t length) noexcept {
  const char* applied = Client().charset;
  if (text == nullptr) return applied;
  const std::size_t n = length != 0 ? length : std::strlen(text);
  if (n == 0) return applied;
  if (applied == nullptr) return nullptr;
  if (ValidateUtf8(text, n, 0) == KOX_OK) return applied;
  return GuessFromLocale();
}

const char* GuessFromLocale() noexcept {
  // Checked once without the lock and again under it, so only one thread computes the guess.
  if (const char* cached = g_guess.load(); cached != nullptr) return cached;
  std::scoped_lock lock(g_guess_mutex);
  if (const char* cached = g_guess.load(); cached != nullptr) return cached;

  // The recorded console output page (0 when none is recorded) is used unless the locale's codeset
  // starts with a positive number.
  long code_page = g_recorded_output_cp.load();
  std::string locale;
  try {
    const LocaleNameSource source = g_locale_source.load();
    locale = source != nullptr ? source() : plat::CharacterTypeLocaleName();
  } catch (...) {
    // No locale name is no failure: the guess goes on without one.
    locale.clear();
  }
  koxLog(2, "Guessing system charset encoding, trying locale=%s",
         locale.c_str());

  char provisional[kLocaleNameLength + 1] = "";
  if (!locale.empty()) {
    char name[kLocaleNameLength + 1];
    // Only the first 49 characters are used, so the strcpy of the codeset into provisional always
    // fits.
    const std::size_t n = std::min(locale.size(), kLocaleNameLength);
    std::memcpy(name, locale.data(), n);
    name[n] = '\0';
    // Only a name containing a dot has a codeset, and an "@" modifier is cut off first. Example:
    // "de_DE.1252@euro" gives the codeset "1252" and code page 1252, which is "Windows-1252" in
    // the table. "en_US.UTF-8" parses to 0, so the recorded page is kept.
    if (std::strchr(name, '.') != nullptr) {
      if (char* at = std::strchr(name, '@'); at != nullptr) *at = '\0';
      if (const char* dot = std::strchr(name, '.'); dot != nullptr) {
        const char* codeset = dot + 1;
        std::strcpy(provisional, codeset);
        const long value = LeadingNumber(codeset);
        koxLog(2, "locale=\"%s\" -> codeset=\"%s\" cp=%d", name, codeset,
               static_cast<int>(value));
        if (value > 0) code_page = value;
      }
    }
  }
  koxLog(2, "Guessing system charset encoding, trying code page: %d",
         static_cast<int>(code_page));

  const char* guess = nullptr;
  for (const CodePageName& entry : kCodePages) {
    if (static_cast<long>(entry.code_page) == code_page) guess = entry.name;
  }
  // With no table match, the codeset text is copied to static storage so that the stored pointer
  // stays valid.
  if (guess == nullptr && provisional[0] != '\0') {
    std::memcpy(g_guess_text, provisional, sizeof(g_guess_text));
    guess = g_guess_text;
  }
  if (guess == nullptr) {
    koxLog(2, "Failed to guess character encoding using known sources, "
              "defaulting");
    guess = kUtf8;
  }
  // Later calls return this pointer until ForgetLocaleGuess clears it.
  g_guess.store(guess);
  koxLog(2, "Guessed character encoding from the system locale: %s", guess);
  return guess;
}

namespace {

// The level to validate at and the result for `value`: KOX_OK without
// checking when validation is off, no charset is set or the text is empty.
int CheckPdsText(const char* value, int* level) noexcept {
  // The level is passed back so that the caller logs at the same level it validated at.
  const KoxClient& client = Client();
  *level = client.charset_validate_level;
  if (*level < 0 || client.charset == nullptr || value == nullptr ||
      value[0] == '\0') {
    return KOX_OK;
  }
  return ValidateUtf8(value, std::strlen(value), *level);
}

}  // namespace

// Installed as the pds single-string validator; a nonzero result is logged and returned to pds.
int ValidatePdsText(const char* key, const char* value) noexcept {
  int level = 0;
  const int result = CheckPdsText(value, &level);
  if (result != KOX_OK) {
    koxLog(level, "pdsPut_PCH: Invalid string data for key=\"%s\", charset=\"%s\"",
           key != nullptr ? key : "", Client().charset);
  }
  return result;
}

// Same as ValidatePdsText for an element of a string table, with the index shown in the log line.
int ValidatePdsTableText(const char* key, int index,
                         const char* value) noexcept {
  int level = 0;
  const int result = CheckPdsText(value, &level);
  if (result != KOX_OK) {
    koxLog(level,
           "pdsPut_PPCH: Invalid string data for key=\"%s[%d]\", charset=\"%s\"",
           key != nullptr ? key : "", index, Client().charset);
  }
  return result;
}

// Used only by a guess not made yet; ForgetLocaleGuess forces a new one.
void SetLocaleNameSource(LocaleNameSource source) noexcept {
  g_locale_source.store(source);
}

// The next GuessFromLocale computes the guess again.
void ForgetLocaleGuess() noexcept {
  std::scoped_lock lock(g_guess_mutex);
  g_guess.store(nullptr);
}

// 0 until Apply records a page, or after ForgetRecordedCodePages.
unsigned RecordedInputCodePage() noexcept { return g_recorded_input_cp.load(); }

unsigned RecordedOutputCodePage() noexcept {
  return g_recorded_output_cp.load();
}

// After this, GuessFromLocale starts from code page 0.
void ForgetRecordedCodePages() noexcept {
  g_recorded_input_cp.store(0);
  g_recorded_output_cp.store(0);
}

// Counts handles opened since the process started; Init does not reset it.
int ConversionHandlesOpened() noexcept { return g_handles_opened.load(); }

}  // namespace kox::charset
