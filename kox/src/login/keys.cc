// The key material of logins: the settings file, the key walk and
// koxScramble.
#include "login/keys.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "crypto/cipher.h"
#include "kox/log.h"
#include "kox/login.h"
#include "platform/fs.h"

namespace kox::login {
namespace {

// Holds the login key material and the walk that draws keys from it. randbuf, the 4096-byte table,
// starts equal to kBuiltinTable. LoadKeySettings either restores the built-in table and constants,
// or reads the settings file into local copies with ParseKeySettings and installs them only when
// the whole file is valid. Scramble and ChangePasswordKey then walk the table with the installed
// constants, and both yield zeros after a failed load. g_constants, g_usable and g_table_replaced
// are the state these calls share.
static_assert(sizeof randbuf == kKeyTableSize);

// The default table; restoring randbuf copies from here.
constexpr uint8_t kBuiltinTable[kKeyTableSize] = {
#include "login/key_table.inc"
};

// Defaults for every constant a settings file leaves out.
constexpr KeyConstants kBuiltin = {
    /*step=*/13,
    /*login_seed=*/52817,
    /*probe_seed=*/52817,
    /*change_position=*/2903,
    /*addend=*/7919,
    /*divisor=*/3,
};

// Settings files are small; a larger one is refused unread.
constexpr std::size_t kMaxFileSize = 64 * 1024;

// Constants the walk uses; replaced only by a fully valid file, or reset to kBuiltin when no file
// is named.
KeyConstants g_constants = kBuiltin;
// False after a failed load. Scramble then gives only zeros and ChangePasswordKey returns false,
// until a later load succeeds.
bool g_usable = true;
// True while randbuf holds a table read from a settings file.
bool g_table_replaced = false;

// A position taken into 0..4095.
int64_t Position(int64_t value) {
  // % keeps the sign of value, so a negative remainder is moved up: -1 gives 4095, and 5000 gives
  // 904.
  int64_t p = value % static_cast<int64_t>(kKeyTableSize);
  return p < 0 ? p + static_cast<int64_t>(kKeyTableSize) : p;
}

void Walk(uint8_t* out, uint64_t length, int64_t start) {
  int64_t position = Position(start);
  for (uint64_t i = 0; i < length; ++i) {
    // Each output byte is the table byte at the current position, and that byte also sets the size
    // of the next jump.
    const uint8_t byte = randbuf[position];
    out[i] = byte;
    // Example: at position 4090 with byte 5 and step 13, the next position is 4108 wrapped to 12.
    // Step is wrapped too, so a step of -1 moves forward by 4095.
    position = Position(position + byte + Position(g_constants.step));
  }
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  // '\r' is dropped only at the end, so lines ending in CR LF parse like LF lines.
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool Number(std::string_view text, int64_t* value) {
  // from_chars takes no '+', so one is dropped first; "+" alone leaves empty text and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  // Within an int, as the controller keeps them, so that sums cannot
  // overflow.
  return ec == std::errc() && ptr == end && !text.empty() &&
         *value >= INT32_MIN && *value <= INT32_MAX;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly 8192 digits, in either case. A bad digit returns false after part of table was
// written; ParseKeySettings then fails, and LoadKeySettings does not install the table.
bool Table(std::string_view text, uint8_t* table) {
  if (text.size() != 2 * kKeyTableSize) return false;
  for (std::size_t i = 0; i < kKeyTableSize; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    table[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace

const KeyConstants& DefaultKeyConstants() { return kBuiltin; }

bool ParseKeySettings(const std::string& text, uint8_t* table,
                      KeyConstants* constants, std::string* why) {
  // Starting from the defaults means any name absent from the text keeps its built-in value.
  std::memcpy(table, kBuiltinTable, kKeyTableSize);
  *constants = kBuiltin;
  struct Field {
    const char* name;
    int64_t* value;
  };
  const Field fields[] = {
      {"step", &constants->step},
      {"login_seed", &constants->login_seed},
      {"probe_seed", &constants->probe_seed},
      {"change_position", &constants->change_position},
      {"addend", &constants->addend},
      {"divisor", &constants->divisor},
  };
  std::string_view rest(text);
  // line counts every line, blank and comment lines included, so it matches the line number in the
  // file.
  for (int line = 1; !rest.empty(); ++line) {
    std::size_t end = rest.find('\n');
    std::string_view current = rest.substr(0, end);
    // Without a final '\n' the last line is the rest of the text, and rest becomes empty to end
    // the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (std::size_t hash = current.find('#'); hash != std::string_view::npos)
      current = current.substr(0, hash);
    current = Trim(current);
    if (current.empty()) continue;
    const std::size_t equals = current.find('=');
    // A line without '=' yields an empty name, which matches nothing and fails the parse.
    const std::string_view name =
        Trim(current.substr(0, equals == std::string_view::npos ? 0 : equals));
    const std::string_view value = equals == std::string_view::npos
                                       ? std::string_view()
                                       : Trim(current.substr(equals + 1));
    bool ok = false;
    if (name == "table") {
      ok = Table(value, table);
    } else {
      // A name repeated on a later line overrides the earlier value; an unknown name leaves ok
      // false.
      for (const Field& field : fields) {
        if (name == field.name) ok = Number(value, field.value);
      }
    }
    // The reason carries only the line number, never the text of the line.
    if (!ok) {
      *why = "line " + std::to_string(line) + " is not a valid setting";
      return false;
    }
  }
  // Checked after all lines, since divisor may be set on any line; Scramble divides by it.
  if (constants->divisor == 0) {
    *why = "divisor is 0";
    return false;
  }
  return true;
}

bool LoadKeySettings() {
  const char* path = std::getenv(kKeyFileVariable);
  if (path == nullptr || *path == '\0') {
    // The table starts out as the built-in one: it is written again only
    // when a settings file replaced it, so that a process without a file
    // never touches its pages.
    if (g_table_replaced) std::memcpy(randbuf, kBuiltinTable, kKeyTableSize);
    g_table_replaced = false;
    g_constants = kBuiltin;
    g_usable = true;
    return true;
  }
  std::string text;
  std::string why;
  uint8_t table[kKeyTableSize];
  KeyConstants constants;
  // The read is bounded by kMaxFileSize and parsed into locals, so a failure leaves randbuf and
  // g_constants as they were.
  bool ok = plat::ReadPrivateFile(path, kMaxFileSize, &text, &why) &&
            ParseKeySettings(text, table, &constants, &why);
  // The text is wiped whether or not parsing succeeded.
  crypto::Wipe(text.data(), text.size());
  if (ok) {
    std::memcpy(randbuf, table, kKeyTableSize);
    g_table_replaced = true;
    g_constants = constants;
  } else {
    // Logs the path and the reason, which holds no setting values.
    koxLog(0, "login keys: %s not used: %s", path, why.c_str());
  }
  crypto::Wipe(table, sizeof table);
  crypto::Wipe(&constants, sizeof constants);
  // A failed load keeps the previous table and constants but marks them unusable.
  g_usable = ok;
  return ok;
}

bool KeysUsable() { return g_usable; }

void Scramble(void* out, uint64_t length, int64_t seed) {
  if (out == nullptr || length == 0) return;
  // Zeroing first means the output is defined even when the keys are unusable.
  std::memset(out, 0, length);
  if (!g_usable) return;
  // Start position: with seed 10, addend 2 and divisor 3 it is 12 / 3 = 4. Division truncates
  // toward zero, and Walk wraps the result into the table.
  Walk(static_cast<uint8_t*>(out), length,
       (seed + g_constants.addend) / g_constants.divisor);
}

bool ChangePasswordKey(uint8_t* out) {
  std::memset(out, 0, kLoginKeySize);
  if (!g_usable) return false;
  // Always kLoginKeySize bytes from change_position; no seed takes part.
  Walk(out, kLoginKeySize, g_constants.change_position);
  return true;
}

int64_t LoginSeed() { return g_constants.login_seed; }
int64_t ProbeSeed() { return g_constants.probe_seed; }

// Wipes the key bytes when the object leaves scope, on every return path of its owner.
WipedKey::~WipedKey() { crypto::Wipe(bytes_, sizeof bytes_); }

}  // namespace kox::login
