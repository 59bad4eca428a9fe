/*
 * Tests the cache of QoS definitions. cache_qos_definition takes a QOS_DEFINITION message, keeps
 * its unit, short unit and description in memory under the probe id and QoS name, and saves the
 * whole cache to metrics/qos_definitions.pds. After free_qos_definitions, find_qos_definition
 * reads that file again, so Restart followed by a lookup shows what was saved. The tests cover the
 * saved bytes, unit fallbacks, replacement, messages that are ignored, damaged or unsaveable
 * files, links planted at the cache's names, and a missing metrics folder.
 */
#include "qos_definitions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin_dir.h"
#include "testsupport/file_kinds.h"
#include "testsupport/saves.h"

namespace metricbase {
namespace {

using test::Element;
using test::RecordFile;
using test::TextElement;
using test::UniquePds;

// A QOS_DEFINITION message as the QoS sender posts it; a field given as
// nullptr is left out.
UniquePds Definition(const char* prid, const char* name, const char* unit,
                     const char* unit_short,
                     const char* description = "CPU Usage") {
  // The probe id goes at the top level of the message and the definition's fields go in a nested
  // udata PDS; an argument given as nullptr leaves its field out.
  UniquePds message(pdsCreate());
  pdsPut_PCH(message.get(), "subject", "QOS_DEFINITION");
  if (prid != nullptr) pdsPut_PCH(message.get(), "prid", prid);
  UniquePds udata(pdsCreate());
  if (name != nullptr) pdsPut_PCH(udata.get(), "name", name);
  if (description != nullptr)
    pdsPut_PCH(udata.get(), "description", description);
  if (unit != nullptr) pdsPut_PCH(udata.get(), "unit", unit);
  if (unit_short != nullptr) pdsPut_PCH(udata.get(), "unit_short", unit_short);
  pdsPut_PDS(message.get(), "udata", udata.get());
  return message;
}

class QosDefinitionsTest : public test::PluginDirTest {
 protected:
  void SetUp() override {
    PluginDirTest::SetUp();
    // The cache file lives in its own metrics folder, which one test removes again.
    std::filesystem::create_directory(Path("metrics"));
    file_ = Path("metrics/qos_definitions.pds");
  }
  void TearDown() override {
    // Emptying the cache makes the next test start without entries.
    free_qos_definitions();
    PluginDirTest::TearDown();
  }
  // A fresh cache, as after a restart of the plug-in.
  void Restart() { free_qos_definitions(); }

  std::string file_;
};

TEST_F(QosDefinitionsTest, FileIsWrittenByteForByteAndReadBackAfterARestart) {
  ASSERT_EQ(
      cache_qos_definition(
          Definition("cpuprobe", "QOS_CPU_USAGE", "Percent", nullptr).get()),
      0);
  // The log shows the unit and the short unit; with no unit_short given, the unit serves for both.
  EXPECT_TRUE(
      Logged("(Metric Plugin): cached QOS_DEFINITION cpuprobe QOS_CPU_USAGE "
             "(Percent Percent)"));
  // The record is stored under "<probe>__<name>" and holds the description, the unit and the short
  // unit after the fallback; the name itself is not repeated inside.
  const std::string nested = TextElement("description", "CPU Usage") +
                             TextElement("unit", "Percent") +
                             TextElement("unit_short", "Percent");
  EXPECT_EQ(kox::test::ReadFile(file_),
            RecordFile({Element("cpuprobe__QOS_CPU_USAGE", PDS_PDS, nested)}));

  cache_qos_definition(Definition("net", "QOS_RT", "Milliseconds", "ms").get());
  // The lookups below can only succeed by reading the saved file, since the memory cache is now
  // empty.
  Restart();
  qos_definition* cpu = find_qos_definition("cpuprobe", "QOS_CPU_USAGE");
  ASSERT_NE(cpu, nullptr);
  EXPECT_STREQ(qos_definition_unit(cpu), "Percent");
  EXPECT_STREQ(qos_definition_unit_short(cpu), "Percent");
  ASSERT_TRUE(cpu->description);
  EXPECT_EQ(*cpu->description, "CPU Usage");
  qos_definition* rt = find_qos_definition("net", "QOS_RT");
  ASSERT_NE(rt, nullptr);
  EXPECT_STREQ(qos_definition_short_unit(rt), "ms");
  // A lookup needs both the probe and the name to match, and a null probe finds nothing.
  EXPECT_EQ(find_qos_definition("net", "QOS_CPU_USAGE"), nullptr);
  EXPECT_EQ(find_qos_definition(nullptr, "QOS_RT"), nullptr);
}

TEST_F(QosDefinitionsTest, RecordsFromDefinitions) {
  struct Case {
    const char* unit;
    const char* unit_short;
    const char* description;
    const char* want_unit;
    const char* want_short;
    const char* want_short_unit;
    const char* log;
  };
  // Empty unit texts count as missing, and a missing short unit falls back to the unit, never the
  // other way round: unit_short "s" alone leaves the unit null. In every case here,
  // qos_definition_unit_short and qos_definition_short_unit give the same result.
  const Case cases[] = {
      {"Percent", nullptr, "d", "Percent", "Percent", "Percent",
       "(Percent Percent)"},
      {"Bytes", "B", "d", "Bytes", "B", "B", "(Bytes B)"},
      {nullptr, nullptr, "d", nullptr, nullptr, nullptr, "(none none)"},
      {"", "", "", nullptr, nullptr, nullptr, "(none none)"},
      {nullptr, "s", nullptr, nullptr, "s", "s", "(none s)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own name, so it makes a new record instead of replacing an earlier one.
    std::string name = "Q" + std::to_string(n++);
    SCOPED_TRACE(name);
    cache_qos_definition(
        Definition("p", name.c_str(), c.unit, c.unit_short, c.description)
            .get());
    qos_definition* d = find_qos_definition("p", name.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(qos_definition_unit(d), c.want_unit);
    EXPECT_STREQ(qos_definition_unit_short(d), c.want_short);
    EXPECT_STREQ(qos_definition_short_unit(d), c.want_short_unit);
    // A description that is there is kept, also when empty.
    EXPECT_EQ(d->description.has_value(), c.description != nullptr);
    EXPECT_TRUE(Logged("cached QOS_DEFINITION p " + name + " " + c.log));
  }
  // Null inputs give null results.
  EXPECT_EQ(qos_definition_unit(nullptr), nullptr);
  EXPECT_EQ(qos_definition_to_pds(nullptr), nullptr);
  EXPECT_EQ(qos_definition_from_pds(nullptr), nullptr);
}

TEST_F(QosDefinitionsTest, ASecondDefinitionReplacesTheFirstWhichStaysAlive) {
  cache_qos_definition(
      Definition("cpuprobe", "QOS_MEM", "Megabytes", "MB").get());
  qos_definition* first = find_qos_definition("cpuprobe", "QOS_MEM");
  ASSERT_NE(first, nullptr);
  cache_qos_definition(Definition("cpuprobe", "QOS_MEM", "Percent", "%").get());
  qos_definition* second = find_qos_definition("cpuprobe", "QOS_MEM");
  // The second definition is a new object and the first stays readable, so callers holding the old
  // pointer are not left with freed memory.
  ASSERT_NE(second, first);
  EXPECT_STREQ(qos_definition_unit(first), "Megabytes");  // still readable
  EXPECT_STREQ(qos_definition_unit(second), "Percent");
  // The file now holds the second definition.
  Restart();
  EXPECT_STREQ(qos_definition_unit(find_qos_definition("cpuprobe", "QOS_MEM")),
               "Percent");
}

TEST_F(QosDefinitionsTest, IncompleteOrOtherMessagesChangeNothing) {
  cache_qos_definition(Definition("cpuprobe", "QOS_A", "u", "s").get());
  const std::string before = kox::test::ReadFile(file_);
  std::vector<UniquePds> messages;
  // A missing prid, a missing name, no udata, udata given as text, another subject and no subject
  // are each ignored. Each such call still returns 0, and the file stays byte for byte as before.
  messages.push_back(Definition(nullptr, "QOS_B", "u", "s"));
  messages.push_back(Definition("cpuprobe", nullptr, "u", "s"));
  for (const char* udata : {"", "text"}) {  // no udata; udata not a PDS
    UniquePds m(pdsCreate());
    pdsPut_PCH(m.get(), "subject", "QOS_DEFINITION");
    pdsPut_PCH(m.get(), "prid", "cpuprobe");
    if (udata[0] != '\0') pdsPut_PCH(m.get(), "udata", udata);
    messages.push_back(std::move(m));
  }
  messages.push_back(Definition("cpuprobe", "QOS_B", "u", "s"));
  pdsPut_PCH(messages.back().get(), "subject", "QOS_MESSAGE");
  messages.emplace_back(pdsCreate());  // no subject
  for (const UniquePds& m : messages) {
    EXPECT_EQ(cache_qos_definition(m.get()), 0);
  }
  EXPECT_EQ(cache_qos_definition(nullptr), 0);
  EXPECT_EQ(kox::test::ReadFile(file_), before);
  EXPECT_EQ(find_qos_definition("cpuprobe", "QOS_B"), nullptr);
}

TEST_F(QosDefinitionsTest, DamagedFileIsKeptAsideAndCachingGoesOn) {
  std::string whole = RecordFile(
      {Element("cpuprobe__QOS_OLD", PDS_PDS, TextElement("unit", "Percent"))});
  // Cutting the last 3 bytes leaves a record file that cannot be parsed.
  std::string cut = whole.substr(0, whole.size() - 3);
  kox::test::WriteFile(file_, cut);
  // The lookup loads the damaged file, logs it and finds nothing.
  EXPECT_EQ(find_qos_definition("cpuprobe", "QOS_OLD"), nullptr);
  EXPECT_TRUE(Logged("is damaged"));
  cache_qos_definition(Definition("cpuprobe", "QOS_NEW", "u", "s").get());
  // By the time of the next save, the damaged bytes are kept under the ".damaged" name and a new
  // file takes the place of the old.
  EXPECT_EQ(kox::test::ReadFile(file_ + ".damaged"), cut);
  Restart();
  EXPECT_NE(find_qos_definition("cpuprobe", "QOS_NEW"), nullptr);
}

TEST_F(QosDefinitionsTest, AFailedSaveKeepsThePreviousFile) {
  cache_qos_definition(Definition("cpuprobe", "QOS_A", "u", "s").get());
  const std::string before = kox::test::ReadFile(file_);
  {
    // No descriptor left for the save's temporary file.
    kox::test::NoNewDescriptors none;
    // While no new descriptor can be opened, the save cannot make its temporary file and fails.
    cache_qos_definition(Definition("cpuprobe", "QOS_B", "u", "s").get());
  }
  EXPECT_TRUE(Logged("could not save QoS definitions"));
  // The failed save leaves no temporary file behind in the folder.
  EXPECT_TRUE(kox::test::TemporaryNames(Path("metrics")).empty());
  EXPECT_EQ(kox::test::ReadFile(file_), before);
  // The cache in memory has both.
  EXPECT_NE(find_qos_definition("cpuprobe", "QOS_B"), nullptr);
}

// The cache is written and read only at its own names in the metrics
// folder: a link at the temporary name of earlier versions' saves, or at a
// name like a save's temporary file's, is never written through;
// a cache file that is not a regular file is not read, nor is anything
// made where a link there leads; the next save puts the file in its place.
TEST_F(QosDefinitionsTest, NothingPlantedLeadsTheCacheOutsideItsFolder) {
  namespace fs = std::filesystem;
  using kox::test::Planted;
  // Outside is a folder beyond metrics; comparing its snapshots shows that nothing there was
  // written.
  kox::test::Outside outside(Path("outside"));
  const auto before = outside.Snapshot();
  int n = 0;
  // For each kind of link at the old temporary name and at a name shaped like a save's temporary
  // file, the save still succeeds. Each link stays a link, the cache file ends up a regular file,
  // and the entry survives a restart.
  for (Planted kind : kox::test::kLinkKinds) {
    SCOPED_TRACE(kox::test::PlantedName(kind));
    outside.Plant(kind, file_ + ".tmp");
    outside.Plant(kind, file_ + ".new.ALink0");
    const std::string qos = "QOS_" + std::to_string(++n);
    cache_qos_definition(Definition("cpuprobe", qos.c_str(), "u", "s").get());
    for (const char* suffix : {".tmp", ".new.ALink0"}) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_ + suffix)));
      fs::remove(file_ + suffix);
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
    Restart();
    EXPECT_NE(find_qos_definition("cpuprobe", qos.c_str()), nullptr);
  }
  EXPECT_EQ(outside.Snapshot(), before);

  for (Planted kind : kox::test::kAllPlanted) {
    SCOPED_TRACE(kox::test::PlantedName(kind));
    Restart();
    // Clears what the previous round left at the cache's name before the next thing is planted
    // there.
    fs::remove_all(file_);
    outside.Plant(kind, file_);
    const auto planted = kox::test::Outside::SnapshotOf(Path("metrics"));
    // The lookup is run through InChildWithin and then directly; neither finds the entry, and
    // neither changes the metrics folder or the outside folder.
    EXPECT_EQ(kox::test::InChildWithin([&] {
                return find_qos_definition("cpuprobe", "QOS_1") == nullptr
                           ? 0
                           : 1;
              }),
              0);
    EXPECT_EQ(find_qos_definition("cpuprobe", "QOS_1"), nullptr);
    EXPECT_EQ(kox::test::Outside::SnapshotOf(Path("metrics")), planted);
    EXPECT_EQ(outside.Snapshot(), before);
    if (kind == Planted::kFolder) continue;  // a folder is never replaced
    // Except for a folder, the next save replaces whatever was planted with a regular file.
    cache_qos_definition(Definition("cpuprobe", "QOS_A", "u", "s").get());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
    EXPECT_EQ(outside.Snapshot(), before);
  }
}

TEST_F(QosDefinitionsTest, WithoutAMetricsFolderTheCacheStillWorks) {
  std::filesystem::remove(Path("metrics"));
  // The cache in memory works without the folder; only opening the map file fails, and that is
  // logged.
  cache_qos_definition(Definition("cpuprobe", "QOS_A", "u", "s").get());
  EXPECT_STREQ(qos_definition_unit(find_qos_definition("cpuprobe", "QOS_A")),
               "u");
  EXPECT_TRUE(Logged("cannot open map file"));
}

}  // namespace
}  // namespace metricbase
