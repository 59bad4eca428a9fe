/*
 * Reads the settings file through the cfg library into a Settings that starts from its defaults,
 * and tells a missing file, an unreadable one and a bad value apart. home and robot are copied as
 * they are read, while unit, digest_seed, mac_start and mac_table are checked first. A bad value
 * keeps its default and marks the result damaged, but the other keys still load.
 */
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "kox/cfg.h"
#include "kox/log.h"
#include "platform/fd_file.h"

namespace kox::boss {

namespace {

constexpr char kMain[] = "/koxboss";
constexpr char kKeys[] = "/keys";

// Cfg closes the handle when it leaves scope, so each return after cfgOpen closes it.
struct CfgCloser {
  void operator()(CfgHandle* handle) const { cfgClose(handle); }
};
using Cfg = std::unique_ptr<CfgHandle, CfgCloser>;

// The text that cfgKeyRead returns is released with std::free through Text.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// False when the key is absent, and *out is then left as it was.
bool ReadText(CfgHandle* cfg, const char* section, const char* key,
              std::string* out) {
  Text value(cfgKeyRead(cfg, section, key));
  if (value == nullptr) return false;
  *out = value.get();
  return true;
}

// Base 0 accepts decimal, "0x" hex and leading-zero octal. An empty text, trailing characters,
// overflow (errno set) or a value outside [low, high] fails and leaves *out unchanged.
bool ParseInt(const std::string& text, long low, long high, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly two hex digits per byte, high digit first, so "A7" gives 0xA7. It parses into a
// local copy, so a bad table leaves the default table whole.
bool ParseTable(const std::string& text, MacTable* table) {
  if (text.size() != 2 * kMacTableSize) return false;
  MacTable parsed;
  for (std::size_t i = 0; i < kMacTableSize; ++i) {
    int high = HexDigit(text[2 * i]);
    int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    parsed[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  *table = parsed;
  return true;
}

}  // namespace

AuthKeys AuthKeys::Defaults() {
  AuthKeys keys;
  keys.digest_seed = 0x51A7E;
  keys.mac_start = 1213;
  // The built-in table: a fixed pseudo-random sequence (64-bit xorshift).
  std::uint64_t state = 0x6B6F78626F737331ULL;
  // Each byte takes bits 24 to 31 of the state after one xorshift step, so the table is the same
  // on every run.
  for (std::uint8_t& byte : keys.mac_table) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return keys;
}

SettingsState LoadSettings(const std::string& path, Settings* settings) {
  *settings = Settings();
  plat::FileKind kind = plat::KindAt(path.c_str(), plat::AtLink::kFollow);
  // Only ENOENT counts as missing. Any other failure to examine the path, or a path that is not a
  // regular file, leaves cfg null and gives kDamaged.
  if (kind == plat::FileKind::kNothing && errno == ENOENT) {
    koxLog(1, "koxboss: no settings file %s, built-in settings", path.c_str());
    return SettingsState::kMissing;
  }
  Cfg cfg(kind == plat::FileKind::kRegular ? cfgOpen(path.c_str(), 1)
                                           : nullptr);
  if (cfg == nullptr) {
    koxLog(0, "koxboss: settings file %s cannot be read, built-in settings",
           path.c_str());
    return SettingsState::kDamaged;
  }
  // path is set only once the file has been opened, so it stays "" for a missing or unreadable
  // file.
  settings->path = path;
  SettingsState state = SettingsState::kLoaded;
  auto damaged = [&](const char* key) {
    koxLog(0, "koxboss: setting %s in %s is not valid, built-in value used",
           key, path.c_str());
    state = SettingsState::kDamaged;
  };

  ReadText(cfg.get(), kMain, "home", &settings->home);
  ReadText(cfg.get(), kMain, "robot", &settings->robot);
  std::string text;
  // An empty unit name or one containing '/' is rejected, and kDefaultUnit stays.
  if (ReadText(cfg.get(), kMain, "unit", &text)) {
    if (text.empty() || text.find('/') != std::string::npos)
      damaged("unit");
    else
      settings->unit = text;
  }
  int number = 0;
  if (ReadText(cfg.get(), kKeys, "digest_seed", &text)) {
    if (ParseInt(text, -2147483648L, 2147483647L, &number))
      settings->keys.digest_seed = number;
    else
      damaged("digest_seed");
  }
  if (ReadText(cfg.get(), kKeys, "mac_start", &text)) {
    // mac_start must index the table: 0 to kMacTableSize - 1.
    if (ParseInt(text, 0, kMacTableSize - 1, &number))
      settings->keys.mac_start = number;
    else
      damaged("mac_start");
  }
  if (ReadText(cfg.get(), kKeys, "mac_table", &text) &&
      !ParseTable(text, &settings->keys.mac_table)) {
    damaged("mac_table");
  }
  // Wipe the copies of the key texts.
  std::fill(text.begin(), text.end(), '\0');
  return state;
}

}  // namespace kox::boss
