// The key material of logins: the 4096-byte key table (`randbuf`) and the
// constants of the key walk, shared with the controller.
//
// The built-in values are the defaults. The environment variable
// KOX_LOGIN_KEY_FILE may name a settings file (a regular file of the
// process's user, mode 0600) that replaces any of them; koxInit reads it.
// A file that is named but cannot be used leaves the keys unusable, so that
// no login runs with key material other than the one intended. Nothing of
// this is ever logged.
//
// The file holds lines "name = value"; '#' starts a comment. Names:
//   table            8192 hexadecimal digits, the 4096 bytes of the table
//   step             added to each key byte to reach the next position
//   login_seed       the seed of the login key (koxScramble)
//   probe_seed       the seed of the probe login's key (koxScramble)
//   change_position  the start position of the password-change key
//   addend, divisor  koxScramble's start position: (seed + addend) / divisor
#ifndef KOX_SRC_LOGIN_KEYS_H_
#define KOX_SRC_LOGIN_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kox::login {

inline constexpr std::size_t kKeyTableSize = 4096;
inline constexpr std::size_t kLoginKeySize = 256;
inline constexpr const char kKeyFileVariable[] = "KOX_LOGIN_KEY_FILE";

struct KeyConstants {
  int64_t step;
  int64_t login_seed;
  int64_t probe_seed;
  int64_t change_position;
  int64_t addend;
  int64_t divisor;
};

// The built-in constants.
const KeyConstants& DefaultKeyConstants();

// Loads the settings named by KOX_LOGIN_KEY_FILE, or the built-in values
// when it is unset or empty. False (with a level-0 log line naming the file
// and the reason, never a value) when the file cannot be used; the keys are
// unusable until the next successful load.
bool LoadKeySettings();

// Parses the text of a settings file over the built-in values into *table
// and *constants. False with the reason (a line number, never a value).
bool ParseKeySettings(const std::string& text, uint8_t* table,
                      KeyConstants* constants, std::string* why);

// True while the loaded key material may be used.
bool KeysUsable();

// koxScramble: zero-fills `out`, then (when the keys are usable) walks
// `length` bytes out of the table from the position the seed gives.
void Scramble(void* out, uint64_t length, int64_t seed);

// The password-change key (kLoginKeySize bytes); false when unusable.
bool ChangePasswordKey(uint8_t* out);

// The login and probe-login seeds of the loaded settings.
int64_t LoginSeed();
int64_t ProbeSeed();

// A key on the stack that is wiped when it goes.
class WipedKey {
 public:
  WipedKey() = default;
  ~WipedKey();
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  uint8_t* data() { return bytes_; }
  std::size_t size() const { return sizeof bytes_; }

 private:
  uint8_t bytes_[kLoginKeySize] = {};
};

}  // namespace kox::login

#endif  // KOX_SRC_LOGIN_KEYS_H_
