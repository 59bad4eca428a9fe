// The settings file: defaults, damaged files and values, sections of
// older files, and keys that never reach the log.
#include "settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kox/log.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace kox::boss {
namespace {

using kox::test::ReadFile;
using kox::test::TempDir;
using kox::test::WriteFile;

// Spells each byte as two lowercase hex digits, high nibble first, so a table filled with 7 reads
// "0707…"; the all-values case writes this as mac_table and expects the same table back.
std::string Hex(const MacTable& table) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : table) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Each case writes a file, a folder or nothing at a fresh path, then checks the returned state and
// which fields took the file's value and which kept their defaults.
TEST(SettingsTest, ReadsValuesAndKeepsDefaultsOfWhatIsMissingOrDamaged) {
  TempDir dir;
  MacTable table;
  table.fill(7);
  AuthKeys defaults = AuthKeys::Defaults();
  struct Case {
    const char* name;
    std::string text;  // "" with dir: a folder at the path
    bool folder;
    SettingsState want;
    std::string home;
    std::string unit;
    int seed;
    bool custom_table;
  } cases[] = {
      {"missing", "", false, SettingsState::kMissing, "", kDefaultUnit,
       defaults.digest_seed, false},
      {"a folder", "", true, SettingsState::kDamaged, "", kDefaultUnit,
       defaults.digest_seed, false},
      {"all values",
       "<koxboss>\nhome = /opt/q\nrobot = /opt/q/bin/r\nunit = r.service\n"
       "</koxboss>\n<keys>\ndigest_seed = 99\nmac_start = 5\nmac_table = " +
           Hex(table) + "\n</keys>\n",
       false, SettingsState::kLoaded, "/opt/q", "r.service", 99, true},
      {"bad values",
       "<koxboss>\nhome = /opt/q\nunit = ../x\n</koxboss>\n<keys>\n"
       "digest_seed = 12abc\nmac_start = 4096\nmac_table = 00ff\n</keys>\n",
       false, SettingsState::kDamaged, "/opt/q", kDefaultUnit,
       defaults.digest_seed, false},
      {"binary garbage", std::string("\0\x01\xff<\n=\n", 7), false,
       SettingsState::kLoaded, "", kDefaultUnit, defaults.digest_seed, false},
  };
  // n gives every case its own file name, so nothing one case writes is read by the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("s" + std::to_string(n++) + ".cfg");
    if (c.folder) {
      std::filesystem::create_directory(path);
    } else if (!c.text.empty()) {
      WriteFile(path, c.text);
    }
    Settings s;
    EXPECT_EQ(LoadSettings(path, &s), c.want);
    EXPECT_EQ(s.home, c.home);
    EXPECT_EQ(s.unit, c.unit);
    EXPECT_EQ(s.keys.digest_seed, c.seed);
    // True only when the loaded table equals the all-7 table the all-values case wrote; every
    // other case must instead hold the default table, checked below.
    EXPECT_EQ(s.keys.mac_table == table, c.custom_table);
    if (!c.custom_table) {
      EXPECT_EQ(s.keys.mac_table, defaults.mac_table);
    }
  }
}

// The file makes LoadSettings report kDamaged, so something about the keys is logged; the log may
// name mac_table but must hold none of the three values.
TEST(SettingsTest, KeysNeverReachTheLog) {
  TempDir dir;
  std::string log = dir.File("boss.log");
  koxLogSet(log.c_str(), "koxboss", 3, 0);
  std::string path = dir.File("k.cfg");
  WriteFile(path,
            "<keys>\ndigest_seed = 424242\nmac_start = 77777\n"
            "mac_table = feedface\n</keys>\n");
  Settings s;
  EXPECT_EQ(LoadSettings(path, &s), SettingsState::kDamaged);
  // Closed before reading so that everything LoadSettings logged is in the file.
  koxLogClose();
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("mac_table"), std::string::npos);  // named, not shown
  EXPECT_EQ(text.find("feedface"), std::string::npos);
  EXPECT_EQ(text.find("77777"), std::string::npos);
  EXPECT_EQ(text.find("424242"), std::string::npos);
}

// Older files may hold a start-at-boot section: it is left alone and the
// rest of the file reads as before.
TEST(SettingsTest, UnknownSectionsAreLeftAlone) {
  TempDir dir;
  std::string path = dir.File("koxboss.cfg");
  std::string text =
      "<koxboss>\nhome = /h\n</koxboss>\n"
      "<run_services>\nQuarloWatcherService = \"/h/bin/w95quarlo\"\n"
      "</run_services>\n<keys>\nmac_start = 17\n</keys>\n";
  WriteFile(path, text);
  Settings s;
  // kLoaded, not kDamaged: the run_services section counts neither as an error nor as a value.
  EXPECT_EQ(LoadSettings(path, &s), SettingsState::kLoaded);
  EXPECT_EQ(s.home, "/h");
  EXPECT_EQ(s.keys.mac_start, 17);
  // Byte for byte what was written: loading must not rewrite the file or drop the unknown section.
  EXPECT_EQ(ReadFile(path), text);  // read, never written
}

}  // namespace
}  // namespace kox::boss
