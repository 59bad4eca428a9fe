/*
 * Tests the lookups that read a metric's type, item id and item name from serialized PDS files in
 * a "ktlcache" store directory, and the in-memory record scanner they rely on. The fixture writes
 * a valid metric and item pair into a temporary plug-in directory, along with broken, empty,
 * truncated and escaping entries. It also writes decoy files outside the store whose only value is
 * "leaked". The table test runs all three lookups on each id and checks the return code and
 * output, then checks that "leaked" never reached the log.
 */
#include "ktlcache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "plugin_dir.h"

namespace metricbase {
namespace {

using test::TextElement;

// A local information store as the bus client writes it: the ".met" file
// of a metric names its item and metric type, the item's ".ci" file its
// name.
class KtlCache : public test::PluginDirTest {
 protected:
  void SetUp() override {
    PluginDirTest::SetUp();
    // Store writes below "ktlcache/", so the directory has to exist before the first Store call.
    std::filesystem::create_directory(Path("ktlcache"));
    // The one complete chain: a name lookup reads "ci_id" = "CDISK" from MCPU.met and then
    // "ci_name" from CDISK.ci, giving "disk0".
    Store("MCPU.met", {{"__type", "M"},
                       {"__id", "MCPU"},
                       {"ci_id", "CDISK"},
                       {"ci_metric_type", "1.5:1"}});
    Store("CDISK.ci", {{"__type", "C"},
                       {"__id", "CDISK"},
                       {"dev_id", "D1"},
                       {"ci_name", "disk0"},
                       {"ci_type", "1.5"}});
    // Its item has no file.
    Store("MLOST.met", {{"ci_id", "CLOST"}, {"ci_metric_type", "1.1"}});
    // "ci_id" occurs only as a value.
    Store("MVALUE.met", {{"note", "ci_id"}, {"ci_name", "x"}});
    // An item id that would leave the store.
    Store("MESCAPE.met", {{"ci_id", "../CDISK"}});
    // A file that would be found outside the store.
    kox::test::WriteFile(Path("OUTSIDE.met"),
                         TextElement("ci_metric_type", "leaked"));
    // Sits beside the store, not inside it; MESCAPE's "../CDISK" would reach this file if it were
    // joined into a path unchecked.
    kox::test::WriteFile(Path("CDISK.ci"), TextElement("ci_name", "leaked"));
    // The empty file and the file starting with NUL are expected to give 3 from the .met lookups;
    // the plain-text file gives 4.
    kox::test::WriteFile(Path("ktlcache/MEMPTY.met"), "");
    kox::test::WriteFile(Path("ktlcache/MNUL.met"), std::string("\0ci_id", 6));
    kox::test::WriteFile(Path("ktlcache/MTEXT.met"), "ci_metric_type is 7");
    // Dropping the last byte leaves an element that ends early; every lookup on MCUT is expected
    // to give 4.
    std::string cut = TextElement("ci_metric_type", "1.2");
    kox::test::WriteFile(Path("ktlcache/MCUT.met"),
                         cut.substr(0, cut.size() - 1));
    // A directory named like a metric file, so opening it as a file fails and the lookups give 4.
    std::filesystem::create_directory(Path("ktlcache/MDIR.met"));
  }

  // Writes exactly the bytes [0, used) of the PDS buffer, the form the lookups read back.
  void Store(const std::string& name,
             std::initializer_list<std::pair<const char*, const char*>> kv) {
    test::UniquePds pds(pdsCreate());
    for (const auto& [k, v] : kv) pdsPut_PCH(pds.get(), k, v);
    kox::test::WriteFile(Path("ktlcache/" + name),
                         std::string(pds->buffer, pds->used));
  }
};

// A nullptr value means the lookup must leave its output untouched.
struct Expect {
  int rc;
  const char* value;
};

// Runs the lookup and checks its code and value.
template <typename Lookup>
void Check(Lookup lookup, Expect want) {
  char* out = nullptr;
  int rc = lookup(&out);
  EXPECT_EQ(rc, want.rc);
  if (want.value != nullptr) {
    EXPECT_STREQ(out, want.value);
  } else {
    EXPECT_EQ(out, nullptr);  // set only on success
  }
  // The lookups hand back heap text that the caller frees; freeing nullptr on failure does
  // nothing.
  std::free(out);
}

TEST_F(KtlCache, Lookups) {
  struct Case {
    const char* met_id;
    Expect metric_type;
    Expect ci_id;
    Expect ci_name;
  };
  // MLOST gets its type and item id from its own file but 4 for the name, because CLOST.ci is
  // missing. MESCAPE returns the raw "../CDISK" as its item id, yet the name lookup refuses it.
  const Case cases[] = {
      {"MCPU", {0, "1.5:1"}, {0, "CDISK"}, {0, "disk0"}},
      {"MLOST", {0, "1.1"}, {0, "CLOST"}, {4, nullptr}},
      {"MVALUE", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      {"MESCAPE", {4, nullptr}, {0, "../CDISK"}, {4, nullptr}},
      {"MMISSING", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      {"MEMPTY", {3, nullptr}, {3, nullptr}, {4, nullptr}},
      {"MNUL", {3, nullptr}, {3, nullptr}, {4, nullptr}},
      {"MTEXT", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      {"MCUT", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      {"MDIR", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      // Ids refused before they become part of a path.
      {"../OUTSIDE", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      {"", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      {".MCPU", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      {"sub/MCPU", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      {"..\\MCPU", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      {"MCPU\n", {4, nullptr}, {4, nullptr}, {4, nullptr}},
      {nullptr, {4, nullptr}, {4, nullptr}, {4, nullptr}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE cannot take a null C string, so the null id is traced as "(none)".
    SCOPED_TRACE(c.met_id == nullptr ? "(none)" : c.met_id);
    const char* id = c.met_id;
    Check([id](char** out) { return ktlcache_ci_metric_type(id, out); },
          c.metric_type);
    Check([id](char** out) { return ktlcache_ci_id(id, out); }, c.ci_id);
    Check([id](char** out) { return ktlcache_ci_name(id, out); }, c.ci_name);
  }
  // Checks that no decoy outside the store was read, including any that reached the log through an
  // error message.
  EXPECT_EQ(Log().find("leaked"), std::string::npos);
}

TEST(KtlCacheScan, BufferInMemory) {
  const std::string data =
      TextElement("a", "1") + TextElement("b", "") + TextElement("c", "3");
  struct Case {
    const char* key;
    Expect want;
  };
  // "A" shows keys are matched case-sensitively. "b" shows an empty value still counts as found,
  // giving code 0 and "".
  const Case cases[] = {{"a", {0, "1"}},     {"b", {0, ""}},
                        {"c", {0, "3"}},     {"A", {4, nullptr}},
                        {"7", {4, nullptr}}, {"", {4, nullptr}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Check(
        [&](char** out) {
          return find_ktlcache_record(c.key, data.data(), data.size(), out);
        },
        c.want);
  }
  char* out = nullptr;
  // A null buffer, a buffer holding only a terminator, and a zero length all give 3.
  EXPECT_EQ(find_ktlcache_record("a", nullptr, 4, &out), 3);
  EXPECT_EQ(find_ktlcache_record("a", "", 1, &out), 3);
  EXPECT_EQ(find_ktlcache_record("a", data.data(), 0, &out), 3);
  // Every cut of the data ends the scan inside it, never past it.
  for (size_t n = 1; n < data.size(); ++n) {
    // Copying exactly n bytes into their own allocation leaves nothing past the cut for the
    // scanner to read. Because "c" is the last element, every prefix must miss it and give 4.
    std::vector<char> cut(data.begin(), data.begin() + n);
    out = nullptr;
    EXPECT_EQ(find_ktlcache_record("c", cut.data(), n, &out), 4) << n;
    std::free(out);
  }
}

}  // namespace
}  // namespace metricbase
