// The service controller's settings file: where the robot lives, how it
// is started, and the keys of its message-authentication functions.
//
//   <koxboss>
//      home = /opt/quarlo            (default: the folder above the one
//                                      holding the program)
//      robot = /opt/quarlo/bin/w95quarlo   (default: <home>/bin/w95quarlo)
//      unit = QuarloWatcherService.service
//   </koxboss>
//   <keys>
//      digest_seed = <int>   mac_start = <0..4095>   mac_table = <8192 hex>
//   </keys>
//
// The program only reads the file. It holds keys, so keep it owner-only;
// the key values are never logged. A missing file or key gives the
// built-in value; a damaged one is reported and also gives the built-in
// value. Sections the program does not know are left alone.
#ifndef KOX_KOXBOSS_SETTINGS_H_
#define KOX_KOXBOSS_SETTINGS_H_

#include <array>
#include <cstdint>
#include <string>

namespace kox::boss {

inline constexpr char kDefaultUnit[] = "QuarloWatcherService.service";
inline constexpr char kSettingsFile[] = "koxboss.cfg";
inline constexpr std::size_t kMacTableSize = 4096;

using MacTable = std::array<std::uint8_t, kMacTableSize>;

// The keys of the digest and MAC functions (auth.h).
struct AuthKeys {
  int digest_seed;
  int mac_start;
  MacTable mac_table;

  // The built-in keys.
  static AuthKeys Defaults();
};

struct Settings {
  std::string path;   // the file read ("" when none)
  std::string home;   // "" when the file names none
  std::string robot;  // "" when the file names none
  std::string unit = kDefaultUnit;
  AuthKeys keys = AuthKeys::Defaults();
};

enum class SettingsState {
  kLoaded,   // read (keys it lacks have their defaults)
  kMissing,  // no file: every value is the default
  kDamaged,  // unreadable, or a value could not be used (its default stays)
};

// Reads `path` into *settings (defaults first). Logs what is missing or
// damaged by key name only.
SettingsState LoadSettings(const std::string& path, Settings* settings);

}  // namespace kox::boss

#endif  // KOX_KOXBOSS_SETTINGS_H_
