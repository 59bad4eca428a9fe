#include "metric_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "buckets.h"
#include "matching.h"
#include "message_builder.h"
#include "plugin_dir.h"
#include "store_file.h"
#include "testsupport/file_kinds.h"
#include "testsupport/saves.h"
#include "text_util.h"

namespace metricbase {
namespace {

using test::UniquePds;

std::string Le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// One bucket item as the file holds it.
std::string ItemBytes(double value, int32_t time) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return Le(bits, 8) + Le(static_cast<uint32_t>(time), 4) + Le(0, 4);
}

struct ContextDeleter {
  void operator()(metric_context* c) const { release_metric_context(c); }
};
using UniqueContext = std::unique_ptr<metric_context, ContextDeleter>;

class Contexts : public test::PluginDirTest {
 protected:
  void SetUp() override {
    PluginDirTest::SetUp();
    std::filesystem::create_directory(Path("metrics"));
    initialize_qos_map();
  }
  void TearDown() override {
    destroy_qos_map();
    PluginDirTest::TearDown();
  }

  static UniqueContext Make(const char* met_id = "MCPU") {
    return UniqueContext(new_metric_context("cpuprobe", "QOS_CPU_USAGE", "web1",
                                            "total", met_id, "D1", "hub1", 60,
                                            1704585600));
  }
  static void AddBucket(metric_context* c, int32_t slot, int32_t raw_week,
                        std::vector<std::pair<double, int32_t>> items) {
    sample_bucket* b = create_sample_bucket();
    b->raw_week = raw_week;
    b->items = static_cast<qos_sample*>(
        std::calloc(items.size() + 1, sizeof(qos_sample)));
    b->capacity = items.size() + 1;
    for (auto [v, t] : items) {
      b->items[b->count++] = qos_sample{v, t, 0};
      b->sum += v;
    }
    int_bucket_map_put(c->buckets, slot, b);
  }
  // A metrics file holding the one record.
  void WriteRecord(const std::string& name, PDS* record) {
    std::string path = Path("metrics/" + name);
    std::filesystem::remove(path);
    PdsFile* f = pdsFileOpen(path.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(pdsFileWrite(f, record), 0);
    pdsFileClose(f);
  }
  std::string MetricsFile(const char* met_id = "MCPU") {
    return kox::test::ReadFile(Path(std::string("metrics/") + met_id + ".pds"));
  }
};

// The file holds exactly the elements of the format, in order.
TEST_F(Contexts, FileBytesAreExact) {
  UniqueContext c(new_metric_context("cpuprobe", "QOS_CPU_USAGE", "web1",
                                     "total", "MCPU", nullptr, "hub1", 60,
                                     1000));
  AddBucket(c.get(), 30, 0, {{1.5, 1100}, {-2.25, 1200}});
  AddBucket(c.get(), 31, 0, {});  // no samples: not written
  int_double_map_put(c->baselines, 30, -0.375);
  int_double_map_put(c->standard_deviations, 30, 1.875);
  c->dirty = 1;
  ASSERT_EQ(save_context_as_pds(c.get()), 0);

  UniquePds row(pdsCreate());
  pdsPut_INT(row.get(), "hour_of_bucket", 30);
  pdsPut_INT(row.get(), "num_samples", 2);
  pdsPut_INT(row.get(), "raw_week", 0);
  pdsPut_F(row.get(), "sum_of_samples", -0.75);
  std::string s = ItemBytes(1.5, 1100) + ItemBytes(-2.25, 1200);
  pdsPut_VOID(row.get(), "s", s.data(), s.size());
  UniquePds table(pdsCreate());
  pdsPutTable(table.get(), PDS_PDS, "buckets", row.get());
  UniquePds hours(pdsCreate());
  pdsPut_F(hours.get(), "30", -0.375);
  UniquePds deviations(pdsCreate());
  pdsPut_F(deviations.get(), "30", 1.875);
  UniquePds want(pdsCreate());
  pdsPut_INT(want.get(), "v", 1);
  pdsPut_PCH(want.get(), "prid", "cpuprobe");
  pdsPut_PCH(want.get(), "met_id", "MCPU");
  pdsPut_PCH(want.get(), "dev_id", nullptr);  // absent: size 0
  pdsPut_PCH(want.get(), "source", "web1");
  pdsPut_PCH(want.get(), "target", "total");
  pdsPut_PCH(want.get(), "qos", "QOS_CPU_USAGE");
  pdsPut_INT(want.get(), "sample_rate", 60);
  pdsPut_INT(want.get(), "first_sample_time", 1000);
  pdsPut_PDS(want.get(), "buckets_table", table.get());
  pdsPut_PDS(want.get(), "baselines", hours.get());
  pdsPut_PDS(want.get(), "standard_deviations", deviations.get());
  std::string record(want->buffer, want->used);
  EXPECT_EQ(MetricsFile(), test::RecordFile({record}));
  EXPECT_NE(record.find(std::string("dev_id\0"
                                    "7\0"
                                    "0\0",
                                    11)),
            std::string::npos);
  EXPECT_TRUE(
      Logged("(Metric plugin): successfully wrote metrics file: "
             "./../metrics/MCPU.pds"));
}

TEST_F(Contexts, WrittenAndReadBackByANewInstance) {
  UniqueContext c = Make();
  AddBucket(c.get(), 0, 0, {{1.0, 1704585600}});
  AddBucket(c.get(), 200, 1, {{2.5, 1705190400}, {1e-7, 1705190460}});
  AddBucket(c.get(), 671, 3, {{-4.125, 1706399999}});
  AddBucket(c.get(), -100, -1, {{9.0, 1700000000}});  // an early sample
  for (int32_t h = 0; h < kHoursInWeek; h += 7) {
    int_double_map_put(c->baselines, h, h / 3.0);
    int_double_map_put(c->standard_deviations, h, std::sqrt(h));
  }
  c->dirty = 1;
  ASSERT_EQ(save_context_as_pds(c.get()), 0);
  EXPECT_EQ(c->dirty, 0);
  std::string first = MetricsFile();

  UniqueContext r(read_context_from_pds("./../metrics/MCPU.pds"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->prid, "cpuprobe");
  EXPECT_EQ(r->met_id, "MCPU");
  EXPECT_EQ(r->dev_id, "D1");
  EXPECT_EQ(r->source, "web1");
  EXPECT_EQ(r->target, "total");
  EXPECT_EQ(r->qos, "QOS_CPU_USAGE");
  EXPECT_FALSE(r->origin.has_value());  // not written
  EXPECT_EQ(r->sample_rate, 60);
  EXPECT_EQ(r->first_sample_time, 1704585600);
  EXPECT_EQ(r->dirty, 0);
  EXPECT_EQ(r->ci_read, 0);
  EXPECT_EQ(r->definition, nullptr);
  EXPECT_FALSE(r->qos_label.has_value());
  ASSERT_EQ(int_bucket_map_size(r->buckets), int_bucket_map_size(c->buckets));
  for (int32_t slot : {0, 200, 671, -100}) {
    SCOPED_TRACE(slot);
    sample_bucket* a = nullptr;
    sample_bucket* b = nullptr;
    ASSERT_EQ(int_bucket_map_get(c->buckets, slot, &a), kMapOk);
    ASSERT_EQ(int_bucket_map_get(r->buckets, slot, &b), kMapOk);
    EXPECT_EQ(b->count, a->count);
    EXPECT_EQ(b->raw_week, a->raw_week);
    EXPECT_NEAR(b->sum, a->sum, 5e-7);
    for (uint64_t i = 0; i < a->count; ++i) {
      EXPECT_EQ(b->items[i].value, a->items[i].value);
      EXPECT_EQ(b->items[i].time, a->items[i].time);
    }
  }
  for (int_double_map* map : {c->baselines, c->standard_deviations}) {
    int_double_map* other =
        map == c->baselines ? r->baselines : r->standard_deviations;
    ASSERT_EQ(int_double_map_size(other), int_double_map_size(map));
    for (int32_t h = 0; h < kHoursInWeek; h += 7) {
      double x = 0, y = 0;
      int_double_map_get(map, h, &x);
      ASSERT_EQ(int_double_map_get(other, h, &y), kMapOk);
      EXPECT_NEAR(y, x, 5e-7) << h;
    }
  }
  // Written again, the read context gives the same bytes.
  r->dirty = 1;
  std::filesystem::rename(Path("metrics/MCPU.pds"), Path("first.pds"));
  ASSERT_EQ(save_context_as_pds(r.get()), 0);
  EXPECT_EQ(MetricsFile(), first);
}

// Rows as older files or damaged ones hold them.
TEST_F(Contexts, BucketRowsReadUpToWhatIsThere) {
  struct Case {
    const char* name;
    int32_t num_samples;
    const char* s;  // nullptr: no "s"
    size_t s_size;
    const char* time_values;  // nullptr: none
    std::vector<std::pair<double, int32_t>> items;
    double sum;
    bool overrun;
  };
  std::string two = ItemBytes(1.5, 100) + ItemBytes(2.5, 200) + "xyz";
  const Case cases[] = {
      {"whole",
       2,
       two.data(),
       32,
       nullptr,
       {{1.5, 100}, {2.5, 200}},
       9.0,
       false},  // the file's sum is kept
      {"short",
       3,
       two.data(),
       35,
       nullptr,
       {{1.5, 100}, {2.5, 200}},
       4.0,
       false},
      {"negative count", -3, two.data(), 32, nullptr, {}, 0.0, false},
      {"neither form", 4, nullptr, 0, nullptr, {}, 0.0, false},
      {"text form",
       2,
       nullptr,
       0,
       "100,1.5;200,2.5",
       {{1.5, 100}, {2.5, 200}},
       4.0,
       false},
      {"text form overrun",
       1,
       nullptr,
       0,
       "100,1.5;200,2.5",
       {{1.5, 100}},
       1.5,
       true},
      {"text form, missing value",
       2,
       nullptr,
       0,
       "100;200,x7",
       {{0.0, 100}, {0.0, 200}},
       0.0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniquePds row(pdsCreate());
    pdsPut_INT(row.get(), "hour_of_bucket", 5);
    pdsPut_INT(row.get(), "num_samples", c.num_samples);
    pdsPut_F(row.get(), "sum_of_samples", 9.0);
    if (c.s != nullptr) pdsPut_VOID(row.get(), "s", c.s, c.s_size);
    if (c.time_values != nullptr)
      pdsPut_PCH(row.get(), "bucket_time_values", c.time_values);
    UniquePds table(pdsCreate());
    pdsPutTable(table.get(), PDS_PDS, "buckets", row.get());
    UniquePds record(pdsCreate());
    pdsPut_PDS(record.get(), "buckets_table", table.get());
    UniqueContext ctx = Make();
    size_t logged = Log().size();
    ASSERT_EQ(buckets_from_pds(record.get(), ctx->buckets), 1);
    sample_bucket* b = nullptr;
    ASSERT_EQ(int_bucket_map_get(ctx->buckets, 5, &b), kMapOk);
    ASSERT_EQ(b->count, c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(b->items[i].value, c.items[i].first);
      EXPECT_EQ(b->items[i].time, c.items[i].second);
    }
    EXPECT_EQ(b->sum, c.sum);
    EXPECT_EQ(Log().find("overrun on num_qos_samples in reading of buckets! 1",
                         logged) != std::string::npos,
              c.overrun);
  }
}

TEST_F(Contexts, ReadAllLoadsEveryMetricsFile) {
  for (const char* id : {"MCPU", "MDISK"}) {
    UniqueContext c = Make(id);
    c->dirty = 1;
    ASSERT_EQ(save_context_as_pds(c.get()), 0);
  }
  // What else the folder may hold: the definitions cache and the
  // temporary file of an earlier version's save of it, a file kept aside,
  // a file of another kind, the temporary files of saves that never
  // finished (of this version and of an earlier one), a record file
  // without a record, a damaged one, a context whose met_id would lead out
  // of the folder, and one whose met_id is too long for a file name.
  UniquePds defs(pdsCreate());
  UniquePds entry(pdsCreate());
  pdsPut_PCH(entry.get(), "unit", "%");
  pdsPut_PDS(defs.get(), "cpuprobe|QOS_CPU_USAGE", entry.get());
  WriteRecord("qos_definitions.pds", defs.get());
  WriteRecord("qos_definitions.pds.tmp", defs.get());
  std::filesystem::copy_file(Path("metrics/MCPU.pds"),
                             Path("metrics/MCPU.pds.damaged"));
  kox::test::WriteFile(Path("metrics/notes.txt"), "not a record file");
  std::filesystem::copy_file(Path("metrics/MDISK.pds"),
                             Path("metrics/.MOLD.tmp"));
  // A save of MDISK whose writer died in the middle of it.
  const std::vector<std::string> dead =
      kox::test::DieInSave(Path("metrics"), [&] {
        UniquePds half(pdsCreate());
        pdsPut_PCH(half.get(), "met_id", "MDISK");
        metricbase::save_record_file(Path("metrics/MDISK.pds").c_str(),
                                     half.get());
      });
  ASSERT_EQ(dead.size(), 1u);
  kox::test::WriteFile(Path("metrics/MEMPTY.pds"), test::RecordFile({}));
  std::string garbage = test::RecordFile({"abc"}) + "trailing";
  kox::test::WriteFile(Path("metrics/MBAD.pds"), garbage);
  UniqueContext escape = Make("MESC");
  UniquePds escaping(context_to_pds(escape.get()));
  pdsPut_PCH(escaping.get(), "met_id", "../MESC");
  WriteRecord("MESC.pds", escaping.get());
  pdsPut_PCH(escaping.get(), "met_id",
             std::string(kMaxFileIdLength + 1, 'M').c_str());
  WriteRecord("MLONG.pds", escaping.get());

  ASSERT_EQ(read_all_contexts(qos_map()), 0);
  EXPECT_EQ(string_map_size(qos_map()), 2u);
  EXPECT_NE(find_metric_context("MCPU"), nullptr);
  EXPECT_NE(find_metric_context("MDISK"), nullptr);
  // Only "<met_id>.pds" names are offered to the reader.
  EXPECT_FALSE(Logged("Attempt to create malformed metric object"));
  // (The definitions cache is named once: its old temporary file goes.)
  const std::string log = Log();
  EXPECT_EQ(log.find("qos_definitions"),
            log.find("removed ./../metrics/qos_definitions.pds.tmp") + 21)
      << log;
  EXPECT_EQ(log.find("qos_definitions", log.find("qos_definitions") + 1),
            std::string::npos)
      << log;
  EXPECT_FALSE(Logged("damaged")) << Log();
  EXPECT_TRUE(Logged("Could not read PDS File: ./../metrics/MEMPTY.pds"));
  EXPECT_TRUE(Logged("./../metrics/MESC.pds holds no usable met_id"));
  EXPECT_TRUE(Logged("./../metrics/MLONG.pds holds no usable met_id"));
  // The stale temporary files are gone; nothing else was changed.
  EXPECT_FALSE(std::filesystem::exists(Path("metrics/.MOLD.tmp")));
  EXPECT_TRUE(Logged("removed ./../metrics/.MOLD.tmp"));
  EXPECT_FALSE(
      std::filesystem::exists(Path("metrics/qos_definitions.pds.tmp")));
  EXPECT_TRUE(Logged("removed ./../metrics/qos_definitions.pds.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dead[0]));
  for (const char* kept : {"qos_definitions.pds", "MCPU.pds.damaged",
                           "notes.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(Path("metrics/") + kept)) << kept;
  }
  EXPECT_EQ(kox::test::ReadFile(Path("metrics/MBAD.pds")), garbage);

  std::filesystem::remove_all(Path("metrics"));
  EXPECT_EQ(read_all_contexts(qos_map()), 0);
  EXPECT_TRUE(
      Logged("read_all_contexts: Find file error: 1 for folder "
             "./../metrics/"));
  EXPECT_EQ(read_context_from_pds(nullptr), nullptr);
  EXPECT_TRUE(Logged("read_context_from_pds: metrics_file_name is NULL!"));
  EXPECT_EQ(read_context_from_pds("./../metrics/none.pds"), nullptr);
  EXPECT_TRUE(
      Logged("read_context_from_pds: unable to access: "
             "./../metrics/none.pds"));
}

// A file that cannot be written keeps the context dirty and the old file.
TEST_F(Contexts, FailedWritesKeepTheContextDirty) {
  UniqueContext c = Make();
  c->dirty = 1;
  ASSERT_EQ(save_context_as_pds(c.get()), 0);
  std::string old = MetricsFile();
  AddBucket(c.get(), 3, 0, {{1.0, 10}});
  c->dirty = 1;
  // No descriptor left for the temporary file.
  {
    kox::test::NoNewDescriptors none;
    EXPECT_EQ(save_context_as_pds(c.get()), 4);
  }
  EXPECT_EQ(c->dirty, 1);
  EXPECT_EQ(MetricsFile(), old);
  EXPECT_TRUE(
      Logged("Could not open PDS file for saving QOS: "
             "./../metrics/MCPU.pds"));
  // A file system that takes no more bytes, once the temporary file is
  // made: the old file stays whole, no temporary file stays.
  {
    kox::test::FileSizeLimit full(20);  // the header, not the record
    EXPECT_EQ(save_context_as_pds(c.get()), 4);
  }
  EXPECT_EQ(c->dirty, 1);
  EXPECT_EQ(MetricsFile(), old);
  EXPECT_TRUE(kox::test::TemporaryNames(Path("metrics")).empty());
  // A folder where the metrics file would go: the rename fails.
  UniqueContext d = Make("MDIR");
  d->dirty = 1;
  std::filesystem::create_directories(Path("metrics/MDIR.pds/inner"));
  EXPECT_EQ(save_context_as_pds(d.get()), 4);
  EXPECT_EQ(d->dirty, 1);
  EXPECT_TRUE(Logged("Could not write PDS File: ./../metrics/MDIR.pds."));
  EXPECT_TRUE(kox::test::TemporaryNames(Path("metrics")).empty());
  // persist_contexts retries only what is dirty.
  string_map_put(qos_map(), "MCPU", c.release());
  string_map_put(qos_map(), "MDIR", d.release());
  std::filesystem::remove_all(Path("metrics/MDIR.pds"));
  ASSERT_EQ(persist_contexts(qos_map()), 0);
  EXPECT_NE(MetricsFile(), old);
  EXPECT_FALSE(MetricsFile("MDIR").empty());
  EXPECT_EQ(find_metric_context("MDIR")->dirty, 0);
}

// Nothing planted in the metrics folder leads a save, a load or the
// start-up clean-up to a file outside it: a save's temporary file is its
// own (a link at the temporary name of earlier versions' saves, or at a
// name like a save's temporary file's, is never written through), a
// metrics file that is not a regular file at its own name is not read, and
// a save replaces whatever link stands at the metrics file's name.
TEST_F(Contexts, NothingPlantedInTheFolderLeadsOutsideIt) {
  namespace fs = std::filesystem;
  using kox::test::Planted;
  kox::test::Outside outside(Path("outside"));
  const auto before = outside.Snapshot();
  int n = 0;
  for (Planted kind : kox::test::kLinkKinds) {
    SCOPED_TRACE(kox::test::PlantedName(kind));
    const std::string id = "MT" + std::to_string(++n);
    // At the temporary names of saves.
    const std::string temps[] = {Path("metrics/." + id + ".tmp"),
                                 Path("metrics/" + id + ".pds.new.ALink0")};
    for (const std::string& temp : temps) outside.Plant(kind, temp);
    UniqueContext c = Make(id.c_str());
    c->dirty = 1;
    ASSERT_EQ(save_context_as_pds(c.get()), 0);
    for (const std::string& temp : temps) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(temp)));
    }
    fs::remove(temps[1]);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(
        Path("metrics/" + id + ".pds"))));
    UniqueContext back(
        read_context_from_pds(("./../metrics/" + id + ".pds").c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->met_id, id);
    // At the metrics file's own name: the save replaces the link.
    fs::remove(Path("metrics/" + id + ".pds"));
    outside.Plant(kind, Path("metrics/" + id + ".pds"));
    c->dirty = 1;
    ASSERT_EQ(save_context_as_pds(c.get()), 0);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(
        Path("metrics/" + id + ".pds"))));
    // A stale temporary file of any kind but a folder goes at start.
    outside.Plant(kind, Path("metrics/.MOLD" + id + ".tmp"));
  }
  outside.Plant(Planted::kFifo, Path("metrics/.MOLDFIFO.tmp"));
  outside.Plant(Planted::kFolder, Path("metrics/.MOLDDIR.tmp"));
  ASSERT_EQ(read_all_contexts(qos_map()), 0);
  EXPECT_EQ(string_map_size(qos_map()), std::size(kox::test::kLinkKinds));
  for (const auto& e : fs::directory_iterator(Path("metrics"))) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.rfind(".MOLD", 0) != 0 || name == ".MOLDDIR.tmp") << name;
  }
  EXPECT_EQ(outside.Snapshot(), before);

  // A metrics file that is anything but a regular file at its own name is
  // not read, and nothing is made where a link leads.
  for (Planted kind : kox::test::kAllPlanted) {
    SCOPED_TRACE(kox::test::PlantedName(kind));
    const std::string name = "metrics/MP" + std::to_string(++n) + ".pds";
    outside.Plant(kind, Path(name));
    const auto planted = kox::test::Outside::SnapshotOf(Path("metrics"));
    EXPECT_EQ(kox::test::InChildWithin([&] {
                metric_context* c =
                    read_context_from_pds(("./../" + name).c_str());
                if (c == nullptr) return 0;
                release_metric_context(c);
                return 1;
              }),
              0);
    EXPECT_EQ(kox::test::Outside::SnapshotOf(Path("metrics")), planted);
  }
  EXPECT_EQ(outside.Snapshot(), before);
}

// Processes saving one metric's file at once (two spoolers in one folder,
// one that starts while another still saves): every save reports success
// and every read finds one whole file, which names one save.
TEST_F(Contexts, SavesAtOnceEachLeaveAWholeFile) {
  UniqueContext c = Make("MRACE");
  AddBucket(c.get(), 3, 0, {{1.0, 10}, {2.0, 20}});
  auto tag = [](int w, int i) {
    return "-" + std::to_string(w) + "-" + std::to_string(i);
  };
  // The file the race starts from is one whole content too: a reader may
  // find it before any writer has saved.
  c->qos = "Q" + tag(-1, -1);
  c->source = "S" + tag(-1, -1);
  c->dirty = 1;
  ASSERT_EQ(save_context_as_pds(c.get()), 0);
  koxLogClose();  // the writers write no log
  kox::test::SaveRaceResult r = kox::test::RaceSaves(
      Path("metrics/MRACE.pds"), 8, 200,
      [&](int w, int i) {
        c->qos = "Q" + tag(w, i);
        c->source = "S" + tag(w, i);
        c->dirty = 1;
        return save_context_as_pds(c.get()) == 0;
      },
      [](const std::string& bytes) {
        auto le = [&](size_t at, int n) {
          uint64_t v = 0;
          for (int k = n - 1; k >= 0; --k)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
          return v;
        };
        if (bytes.size() < 24 || le(0, 8) != 16 || le(8, 8) != 1 ||
            le(16, 4) != 1 || le(20, 4) != bytes.size() - 24)
          return false;
        UniquePds record(pdsSet(bytes.data() + 24, bytes.size() - 24));
        char* qos = nullptr;
        char* source = nullptr;
        return record != nullptr &&
               pdsGet_CPCH(record.get(), "qos", &qos) == 0 &&
               pdsGet_CPCH(record.get(), "source", &source) == 0 &&
               qos[0] == 'Q' && source[0] == 'S' &&
               std::strcmp(qos + 1, source + 1) == 0;
      });
  EXPECT_EQ(r.writers_failed, 0);
  EXPECT_EQ(r.writers_hung, 0);
  EXPECT_GT(r.reads, 0);
  EXPECT_EQ(r.torn_reads, 0) << r.first_torn.size();
  EXPECT_TRUE(kox::test::TemporaryNames(Path("metrics")).empty());
}

// A process killed while it writes leaves the old file or the new one,
// whole.
TEST_F(Contexts, KilledWhileWritingLeavesAWholeFile) {
  std::vector<std::string> versions;
  std::vector<UniqueContext> contexts;
  for (int v = 0; v < 2; ++v) {
    UniqueContext c = Make();
    std::vector<std::pair<double, int32_t>> items;
    for (int i = 0; i < 40000 + v * 1000; ++i) items.push_back({i * 0.5, i});
    for (int32_t slot = 0; slot < 8; ++slot) AddBucket(c.get(), slot, 0, items);
    c->dirty = 1;
    ASSERT_EQ(save_context_as_pds(c.get()), 0);
    versions.push_back(MetricsFile());
    contexts.push_back(std::move(c));
  }
  koxLogClose();  // the child writes no log
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      for (int i = 0;; ++i) {
        metric_context* c = contexts[i % 2].get();
        c->dirty = 1;
        save_context_as_pds(c);
      }
    }
    // Let it write for a while (a few saves), then kill it mid-way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 97 * round));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string now = MetricsFile();
    EXPECT_TRUE(now == versions[0] || now == versions[1])
        << "size " << now.size();
    EXPECT_EQ(inspect_record_file(Path("metrics/MCPU.pds").c_str()),
              RecordFileShape::kSound);
  }
  // A temporary file left behind is not taken for a metrics file, and
  // goes at start: its writer is dead.
  ASSERT_EQ(read_all_contexts(qos_map()), 0);
  EXPECT_EQ(string_map_size(qos_map()), 1u);
  EXPECT_TRUE(kox::test::TemporaryNames(Path("metrics")).empty());
}

TEST_F(Contexts, QosLabelIsTheLastNonEmptyOne) {
  test::Definition a, b, c;
  a.qos_label = "first";
  c.qos_label = "last";
  auto da = a.Build(), db = b.Build(), dc = c.Build();
  metric_definition* items[] = {da.get(), dc.get(), db.get()};
  definition_list list{3, 3, items};
  UniqueContext ctx = Make();
  set_qos_label(ctx.get(), &list);
  EXPECT_EQ(ctx->qos_label, "last");
  items[1] = da.get();
  set_qos_label(ctx.get(), &list);  // a label once set stays
  EXPECT_EQ(ctx->qos_label, "last");
}

TEST_F(Contexts, ContextsNeedTheirIdentity) {
  struct Case {
    const char *prid, *qos, *source, *target;
  };
  const Case cases[] = {{"", "q", "s", "t"},
                        {"p", nullptr, "s", "t"},
                        {"p", "q", "", "t"},
                        {"p", "q", "s", nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(new_metric_context(c.prid, c.qos, c.source, c.target, "M",
                                 nullptr, nullptr, 0, 0),
              nullptr);
  }
  EXPECT_EQ(metrics_file_path("MCPU"), "./../metrics/MCPU.pds");
  EXPECT_TRUE(is_safe_metric_id("MCPU"));
  EXPECT_FALSE(is_safe_metric_id("qos_definitions"));
  EXPECT_FALSE(is_safe_metric_id(nullptr));
}

// A met_id too long for a file name makes no context (its start only is
// logged), so nothing tries to save it.
TEST_F(Contexts, LongIdsMakeNoContext) {
  const std::string longest(kMaxFileIdLength, 'M');
  const std::string too_long = longest + "X";
  test::QosMessage message;
  message.met_id = too_long;
  UniquePds built = message.Build();
  EXPECT_EQ(get_or_create_metric_context(too_long.c_str(), built.get()),
            nullptr);
  EXPECT_EQ(string_map_size(qos_map()), 0u);
  EXPECT_TRUE(Logged("met_id '" + too_long.substr(0, 64) +
                     "...' cannot name a metrics file"));
  EXPECT_FALSE(Logged(too_long.substr(0, 65)));

  message.met_id = longest;
  built = message.Build();
  metric_context* kept =
      get_or_create_metric_context(longest.c_str(), built.get());
  ASSERT_NE(kept, nullptr);
  kept->dirty = 1;
  EXPECT_EQ(save_context_as_pds(kept), 0);
  EXPECT_TRUE(std::filesystem::exists(Path("metrics/" + longest + ".pds")));
}

}  // namespace
}  // namespace metricbase
