// Configuration items: the id cache, object ids, the local information
// store's files byte for byte (written, read back with a fresh cache, damaged
// or blocked by folders), and posts and alarms about an item against the
// stand-in spooler.
#include "ci/ci.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "crypto/md5.h"
#include "kox/alarm.h"
#include "kox/ci.h"
#include "kox/init.h"
#include "kox/request.h"
#include "kox/status.h"
#include "platform/fd_file.h"
#include "platform/time.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/client_process.h"
#include "testsupport/env_guard.h"
#include "testsupport/file_kinds.h"
#include "testsupport/saves.h"
#include "testsupport/temp_dir.h"

namespace kox {
namespace {

namespace fs = std::filesystem;
using test::ClientProcess;
using test::Elements;
using test::EmptyTextElement;
using test::IntElement;
using test::StandinOptions;
using test::TextElement;

constexpr int64_t kClockMs = 1700000000000;
// The robot's device id as another program stored it: with a line end.
constexpr char kRobotId[] = "D0123456789ABCDEF0123456789ABCDEF\n";

// 'letter' + upper-case hex MD5 of `input`.
std::string Id(char letter, const std::string& input) {
  // Builds the expected id without the library. Each digest byte gives two hex digits, high nibble
  // first. A 16-byte MD5 therefore gives 32 digits, and with the letter the id is 33 characters,
  // which is why ciCreateKey needs a 34-byte buffer.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(1, letter);
  for (uint8_t b : crypto::Md5(input)) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// One encoded PDS element.
std::string Element(const std::string& key, int type, const std::string& data) {
  // The encoding has four parts: the key, the type in decimal, and the data length in decimal,
  // each ended by a NUL, followed by the raw data with no NUL of its own. For example,
  // Element("k", 7, "ab") is "k\0" "7\0" "2\0" "ab".
  std::string s = key;
  s += '\0';
  s += std::to_string(type);
  s += '\0';
  s += std::to_string(data.size());
  s += '\0';
  return s + data;
}
std::string Text(const std::string& key, const std::string& text) {
  // Text data carries its terminating NUL, and the stored length counts it. Text("a", "1")
  // therefore has length "2" and data "1\0".
  return Element(key, PDS_PCH, text + std::string(1, '\0'));
}

// A file that cannot be opened reads as an empty string. SaveMetric's non-empty check relies on
// this to catch a metric file that was never written.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode with truncation writes NULs and line ends unchanged. Tests use this to plant exact,
// damaged or empty store files.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Temporary files left in the store.
std::vector<std::string> Leftovers(const fs::path& store) {
  return test::TemporaryNames(store);
}

// Frees the process's id cache and forgets that items were used, as a new
// process starts.
void FreshProcessCache() {
  // ciCleanup frees the cache. Zeroing ci_used makes the next open behave as a process's first
  // open. That first open logs the cache initialisation again and clears dead saves, as
  // DeadSavesAreClearedAtAProcesssFirstItem shows.
  ciCleanup();
  Client().ci_used = 0;
}

// While an instance lives, every growth of the cache gets nullptr from the hook. Destruction hands
// nullptr to the setter, after which growth succeeds again, as the end of
// FailedGrowthKeepsEveryEntry shows.
struct CacheReallocFailure {
  CacheReallocFailure() {
    ci::SetCacheReallocForTest(
        [](void*, std::size_t) -> void* { return nullptr; });
  }
  ~CacheReallocFailure() { ci::SetCacheReallocForTest(nullptr); }
};

// ---- id cache ----------------------------------------------------------

struct CacheDeleter {
  // Frees the first count entries: for each, its key, its value and the entry itself. Then it
  // frees the entry array and the cache, all with free.
  void operator()(CiCache* c) const {
    for (uint64_t i = 0; i < c->count; ++i) {
      std::free(c->entries[i]->key);
      std::free(c->entries[i]->value);
      std::free(c->entries[i]);
    }
    std::free(c->entries);
    std::free(c);
  }
};
using CachePtr = std::unique_ptr<CiCache, CacheDeleter>;

// ASSERT cannot be used in a function that returns a value, so a failed create is only recorded.
// The returned pointer is whatever CacheCreate left in c.
CachePtr NewCache(uint64_t slots) {
  CiCache* c = nullptr;
  EXPECT_EQ(ci::CacheCreate(&c, slots), KOX_OK);
  return CachePtr(c);
}

TEST(CiCache, GrowsSortsByBytesAndKeepsDuplicates) {
  CachePtr empty = NewCache(0);
  // A cache created with zero slots gets a capacity of 20 on its first add.
  ASSERT_EQ(CacheAdd(empty.get(), "k", "v"), KOX_OK);
  EXPECT_EQ(empty->capacity, 20u);

  CachePtr c = NewCache(100);
  ASSERT_EQ(c->capacity, 100u);
  for (int i = 0; i < 100; ++i) {
    std::string key = "M" + std::to_string(1000 + i);
    ASSERT_EQ(CacheAdd(c.get(), key.c_str(), key.c_str()), KOX_OK);
  }
  // 100 adds exactly fill the 100 slots, so no growth has happened yet.
  EXPECT_EQ(c->capacity, 100u);
  ASSERT_EQ(CacheAdd(c.get(), "Da", "lower"), KOX_OK);
  // "Da" is the 101st entry, so the capacity doubles from 100 to 200.
  EXPECT_EQ(c->capacity, 200u);
  ASSERT_EQ(CacheAdd(c.get(), "DB", "upper"), KOX_OK);
  ASSERT_EQ(CacheAdd(c.get(), "DB", "again"), KOX_OK);
  ASSERT_EQ(c->count, 103u);
  // Byte order: upper case first; duplicates side by side.
  EXPECT_STREQ(c->entries[0]->key, "DB");
  EXPECT_STREQ(c->entries[1]->key, "DB");
  EXPECT_STREQ(c->entries[2]->key, "Da");
  // Checks every neighbouring pair of the 103 entries: the two "DB", then "Da", then "M1000"
  // through "M1099".
  for (uint64_t i = 1; i < c->count; ++i) {
    EXPECT_LE(std::strcmp(c->entries[i - 1]->key, c->entries[i]->key), 0);
  }
  const char* found = CacheFind(c.get(), "DB", nullptr);
  ASSERT_NE(found, nullptr);
  // With duplicate keys, either stored value may be returned, so both are accepted.
  EXPECT_TRUE(std::string(found) == "upper" || std::string(found) == "again");
  EXPECT_STREQ(CacheFind(c.get(), "M1042", nullptr), "M1042");
  EXPECT_EQ(CacheFind(c.get(), "M9999", nullptr), nullptr);

  EXPECT_EQ(CacheAdd(nullptr, "k", "v"), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(CacheAdd(c.get(), nullptr, "v"), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(CacheAdd(c.get(), "k", nullptr), KOX_INVALID_ARGUMENT);
  // The stamp is preset to 77 to show that a null cache leaves the out value untouched.
  int64_t stamp = 77;
  EXPECT_EQ(CacheFind(nullptr, "DB", &stamp), nullptr);
  EXPECT_EQ(stamp, 77);
}

TEST(CiCache, StampIsRefreshedOnceThePeriodHasPassed) {
  plat::SetFixedClock(kClockMs);
  // Stamps are kept in seconds, while the fixed clock takes milliseconds.
  const int64_t t0 = kClockMs / 1000;
  CachePtr c = NewCache(100);
  ASSERT_EQ(CacheAdd(c.get(), "M1", "M1"), KOX_OK);
  int64_t stamp = 0;
  // 82799 seconds after the add, the entry still reports and keeps the stamp t0.
  plat::SetFixedClock((t0 + 82799) * 1000);
  ASSERT_NE(CacheFind(c.get(), "M1", &stamp), nullptr);
  EXPECT_EQ(stamp, t0);
  EXPECT_EQ(c->entries[0]->stamp, t0);
  // At exactly 82800 seconds, this find still reports the old stamp t0 but stores the new time.
  // The next find then reports t0 + 82800.
  plat::SetFixedClock((t0 + 82800) * 1000);
  ASSERT_NE(CacheFind(c.get(), "M1", &stamp), nullptr);
  EXPECT_EQ(stamp, t0);
  ASSERT_NE(CacheFind(c.get(), "M1", &stamp), nullptr);
  EXPECT_EQ(stamp, t0 + 82800);
  plat::ClearFixedClock();
}

TEST(CiCache, FailedGrowthKeepsEveryEntry) {
  CachePtr c = NewCache(0);
  // Twenty adds exactly fill the first capacity of 20, so the 21st add needs growth.
  for (int i = 0; i < 20; ++i) {
    std::string key = "C" + std::to_string(i);
    ASSERT_EQ(CacheAdd(c.get(), key.c_str(), "v"), KOX_OK);
  }
  {
    CacheReallocFailure failing;
    // Growth fails here: the add returns OUT_OF_RESOURCES and the count, the capacity and every
    // entry stay as they were.
    EXPECT_EQ(CacheAdd(c.get(), "C20", "v"), KOX_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(c->count, 20u);
  EXPECT_EQ(c->capacity, 20u);
  for (int i = 0; i < 20; ++i) {
    std::string key = "C" + std::to_string(i);
    EXPECT_STREQ(CacheFind(c.get(), key.c_str(), nullptr), "v") << key;
  }
  // Once the hook is gone, the same add succeeds and doubles the capacity from 20 to 40.
  EXPECT_EQ(CacheAdd(c.get(), "C20", "v"), KOX_OK);
  EXPECT_EQ(c->capacity, 40u);
}

// ---- ids ----------------------------------------------------------------

TEST(CiCreateKey, IdsOfKnownDigests) {
  struct Case {
    char letter;
    const char* first;
    const char* second;
    const char* third;
    const char* id;
  } cases[] = {
      {'C', "a", "b", "c", "C900150983CD24FB0D6963F7D28E17F72"},
      {'D', "message", " digest", nullptr, "DF96B697D7CB7938D525A2F31AAF161D0"},
      {'M', "abc", nullptr, nullptr, "M900150983CD24FB0D6963F7D28E17F72"},
      {'M', "a", nullptr, "bc", "M900150983CD24FB0D6963F7D28E17F72"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    char out[34];
    ASSERT_EQ(ciCreateKey(c.letter, c.first, c.second, c.third, out, 34),
              KOX_OK);
    EXPECT_STREQ(out, c.id);
  }
  char out[40] = "unchanged";
  // A 33-byte buffer has no room for the 33 characters plus the NUL, so the call is rejected.
  EXPECT_EQ(ciCreateKey('D', "a", "b", "c", out, 33), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(ciCreateKey('D', "", "b", "c", out, 40), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(ciCreateKey('D', nullptr, "b", "c", out, 40), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(ciCreateKey('D', "a", "b", "c", nullptr, 40), KOX_INVALID_ARGUMENT);
  // None of the rejected calls wrote to out.
  EXPECT_STREQ(out, "unchanged");
}

// ---- the store ------------------------------------------------------------

class CiStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store lives at KOX_ROOT/ktlcache, as MissingRootStoreOrDeviceId confirms. Both overrides
    // are unset so each test chooses them itself. A fresh cache keeps ids cached by an earlier
    // test from hiding writes.
    env_.Set("KOX_ROOT", dir_.path().string());
    env_.Unset("KOX_DEVICE_ID");
    env_.Unset("KOX_CI_NOLOOKUP");
    fs::create_directory(store_);
    WriteFile(store_ / ".robot_device_id", kRobotId);
    FreshProcessCache();
  }
  void TearDown() override {
    // Runs even when a test stops early, so no cache or fixed clock carries into the next test.
    FreshProcessCache();
    plat::ClearFixedClock();
  }

  std::string StoreFile(const std::string& name) {
    return ReadFile(store_ / name);
  }
  bool Exists(const std::string& name) { return fs::exists(store_ / name); }

  // A local item with the metric "m" saved: its handle (the caller closes
  // it), the metric file's path and bytes, and the temporary name this
  // thread saves it through.
  struct SavedMetric {
    CiHandle* h = nullptr;
    std::string path;
    std::string bytes;
    std::string temp;
  };
  void SaveMetric(SavedMetric* out) {
    // The helper uses ASSERT inside a void function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test when it fails.
    out->h = ciOpenLocalDevice("t", "y");
    ASSERT_NE(out->h, nullptr);
    ciSetMetric(out->h, "m");
    // The metric's file is named by its id plus ".met".
    out->path = (store_ / (std::string(out->h->metric_id) + ".met")).string();
    out->bytes = ReadFile(out->path);
    ASSERT_FALSE(out->bytes.empty());
    // A name like a save's temporary.
    out->temp = out->path + ".new.ALink0";
  }

  // dir_ is declared before store_ because store_ is initialised from dir_, and members are
  // initialised in declaration order.
  test::TempDir dir_;
  fs::path store_ = dir_.path() / "ktlcache";
  test::EnvGuard env_;
  test::LogCapture log_;
};

TEST_F(CiStore, LocalItemWritesItsFileOncePerProcess) {
  // The item id is 'C' plus the MD5 of the device id (line end included), the type and the name,
  // concatenated.
  const std::string ci_id =
      Id('C', std::string(kRobotId) + "network.tcp.dns" + "dns1");
  CiHandle* h = ciOpenLocalDevice("network.tcp.dns", "dns1");
  ASSERT_NE(h, nullptr);
  // Only the first open of a process initialises the cache.
  EXPECT_EQ(log_.Count("ciOpen - initializing global CI cache"), 1);
  // The device id is used as read, line end included.
  EXPECT_EQ(StoreFile(ci_id + ".ci"),
            Text("__type", "C") + Text("__id", ci_id) +
                Text("dev_id", kRobotId) + Text("ci_name", "dns1") +
                Text("ci_type", "network.tcp.dns"));
  EXPECT_EQ(ciClose(h), KOX_OK);

  // Again in this process: the id is cached, nothing is written.
  fs::remove(store_ / (ci_id + ".ci"));
  h = ciOpenLocalDeviceEx("network.tcp.dns", "dns1", "probe");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ciClose(h), KOX_OK);
  EXPECT_FALSE(Exists(ci_id + ".ci"));

  // A new process writes it again; no local item writes a device file.
  FreshProcessCache();
  h = ciOpenLocalDevice("network.tcp.dns", "dns1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ciClose(h), KOX_OK);
  EXPECT_TRUE(Exists(ci_id + ".ci"));
  // The second initialisation comes from the fresh cache above.
  EXPECT_EQ(log_.Count("ciOpen - initializing global CI cache"), 2);
  EXPECT_EQ(log_.Count("saving DEV"), 0);
  EXPECT_TRUE(Leftovers(store_).empty());
}

TEST_F(CiStore, TypesAndMissingArguments) {
  struct Case {
    const char* type;
    const char* name;
    bool opens;
  } cases[] = {
      {"network.tcp.dns", "n", true},
      {"a-b_c.1", "n", true},
      {"", "n", true},
      {"a b", "n", false},
      {"a/b", "n", false},
      {"t\xc3\xa9", "n", false},
      {nullptr, "n", false},
      {"t", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type != nullptr ? c.type : "<NULL>");
    CiHandle* h = ciOpenLocalDevice(c.type, c.name);
    EXPECT_EQ(h != nullptr, c.opens);
    // ciClose is also called on null handles. It returns INVALID_ARGUMENT for them, as checked
    // below, so the loop needs no branch.
    ciClose(h);
  }
  // Only the line for "a b" is counted; the lines for the other bad types are not checked.
  EXPECT_EQ(log_.Count("ciOpen - invalid character used in CI type 'a b'"), 1);
  EXPECT_EQ(log_.Count("ciOpen - missing CI type"), 1);
  EXPECT_EQ(log_.Count("ciOpen - missing CI name"), 1);
  EXPECT_EQ(ciClose(nullptr), KOX_INVALID_ARGUMENT);
}

TEST_F(CiStore, RemoteDeviceFilesAndReadBack) {
  // With lookup turned off, the host text is used as the ip unchanged.
  env_.Set("KOX_CI_NOLOOKUP", "1");
  // The remote device id is 'D' plus the MD5 of the robot id, host and probe. The item id is then
  // built on the device id, not on the robot id.
  const std::string dev_id = Id('D', std::string(kRobotId) + "host1" + "p1");
  const std::string ci_id = Id('C', dev_id + "disk" + "C:");

  // A new device: its ".dev" is written at open, the item's ".ci" never.
  CiHandle* h = ciOpenRemoteDevice("disk", "C:", "host1", nullptr, "p1");
  ASSERT_NE(h, nullptr);
  const std::string dev_file =
      Text("__type", "D") + Text("__id", dev_id) +
      Text("remote_dev_ip", "host1") + Text("remote_dev_hostname", "host1") +
      Text("remote_dev_key", "host1") + Text("probe_name", "p1");
  EXPECT_EQ(StoreFile(dev_id + ".dev"), dev_file);
  EXPECT_FALSE(Exists(ci_id + ".ci"));

  // Attributes and relationships go into the device file at close.
  EXPECT_EQ(ciSetAttributeNumber(h, "cpus", 3.0), KOX_OK);
  EXPECT_EQ(ciSetAttributeNumber(h, "load", 2.5), KOX_OK);
  EXPECT_EQ(ciSetAttributeString(h, "os", "linux"), KOX_OK);
  CiHandle* local = ciOpenLocalDevice("cpu", "0");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(ciDeviceRelationship(h, local), 0);
  EXPECT_EQ(ciRelationship(h, local), KOX_OK);
  // The relationship records the remote device's id in the local item.
  EXPECT_STREQ(local->related_device_id, dev_id.c_str());
  EXPECT_EQ(ciClose(local), KOX_OK);
  EXPECT_EQ(ciClose(h), KOX_OK);
  // The number 3.0 is stored as "3" and 2.5 as "2.500000".
  const std::string attributes =
      Text("cpus", "3") + Text("load", "2.500000") + Text("os", "linux");
  PDS* table = pdsCreate();
  // The expected "devices" element is a table holding the robot's own device id, as the
  // relationship above adds it to the remote device.
  pdsPutTable(table, PDS_PCH, "device_relationship_table", kRobotId);
  const std::string devices(table->buffer, table->used);
  pdsDelete(table);
  EXPECT_EQ(StoreFile(dev_id + ".dev"),
            dev_file + Element("devices", PDS_PDS, devices) +
                Element("supplemental_attributes", PDS_PDS, attributes));

  // Same process, same host and probe: the device and the item are cached,
  // nothing is written.
  const int dev_saves = log_.Count("ciSave - saving DEV");
  h = ciOpenRemoteDeviceEx("disk", "C:", "host1", "p1");
  ASSERT_NE(h, nullptr);
  // The second open finds the host in the cache and logs that once.
  EXPECT_EQ(log_.Count("ciGetDeviceIdentifiers - host1 found (remote device)"),
            1);
  EXPECT_EQ(ciClose(h), KOX_OK);
  EXPECT_FALSE(Exists(ci_id + ".ci"));
  EXPECT_EQ(log_.Count("ciSave - saving DEV"), dev_saves);

  // A fresh cache reads the device back: its attributes are there, and
  // setting the same text again leaves the device clean.
  FreshProcessCache();
  h = ciOpenRemoteDevice("disk", "C:", "host1", "host1", "p1");
  ASSERT_NE(h, nullptr);
  char* value = nullptr;
  // The value is allocated for the caller, which frees it with free.
  ASSERT_EQ(ciGetAttributeString(h, "load", &value), KOX_OK);
  EXPECT_STREQ(value, "2.500000");
  std::free(value);
  // A key the device lacks returns KOX_ERROR and sets the out value to null.
  EXPECT_EQ(ciGetAttributeString(h, "absent", &value), KOX_ERROR);
  EXPECT_EQ(value, nullptr);
  // Setting the same text again does not mark the device for writing; the unchanged save count at
  // the close proves it.
  EXPECT_EQ(ciSetAttributeString(h, "os", "linux"), KOX_OK);
  ciDump(h);
  // ciDump writes these lines once each for this item.
  for (const char* line :
       {"CI --> type=disk name=C: <--", "Remote: host1 (host1)",
        "MON DEV: ", "Probe  : p1", "ATTRIBUTES"}) {
    EXPECT_EQ(log_.Count(line), 1) << line;
  }
  EXPECT_EQ(ciClose(h), KOX_OK);
  EXPECT_EQ(log_.Count("ciSave - saving DEV"), dev_saves);

  // Removing an attribute marks the device for writing.
  h = ciOpenRemoteDevice("disk", "C:", "host1", "host1", "p1");
  ASSERT_NE(h, nullptr);
  // The first removal returns 0. The second returns 1 because the attribute is already gone.
  EXPECT_EQ(ciRemoveAttribute(h, "os"), 0);
  EXPECT_EQ(ciRemoveAttribute(h, "os"), 1);
  EXPECT_EQ(ciClose(h), KOX_OK);
  EXPECT_EQ(log_.Count("ciSave - saving DEV"), dev_saves + 1);
  // The rewritten device file no longer contains the removed value.
  EXPECT_EQ(StoreFile(dev_id + ".dev").find("linux"), std::string::npos);
  EXPECT_FALSE(Exists(ci_id + ".ci"));

  // In a later process the item opened without reading the device writes
  // its ".ci" file.
  FreshProcessCache();
  h = ciOpenRemoteDeviceEx("disk", "C:", "host1", "p1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ciClose(h), KOX_OK);
  EXPECT_EQ(StoreFile(ci_id + ".ci"),
            Text("__type", "C") + Text("__id", ci_id) + Text("dev_id", dev_id) +
                Text("ci_name", "C:") + Text("ci_type", "disk"));
}

TEST_F(CiStore, DeviceIdsOfRemoteHosts) {
  // Without a lookup the host text is the ip; with one a numeric address
  // stays the ip.
  env_.Set("KOX_CI_NOLOOKUP", "1");
  // With no probe, nothing follows the host in the id input.
  CiHandle* h = ciOpenRemoteDeviceEx("t", "n", "10.1.2.3", nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->monitored_device_id,
               Id('D', std::string(kRobotId) + "10.1.2.3").c_str());
  // The source id is the robot id as read, line end included.
  EXPECT_STREQ(h->source_device_id, kRobotId);
  ciClose(h);
  env_.Unset("KOX_CI_NOLOOKUP");

  // Lookups by IP version: a numeric address stays the ip; a name is
  // replaced by its address.
  struct Case {
    int ip_version;
    const char* host;
    const char* ip;
  } cases[] = {
      {1, "127.0.0.1", "127.0.0.1"},
      {2, "::1", "::1"},
      {3, "127.0.0.1", "127.0.0.1"},
      {1, "localhost", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Each case starts from a fresh cache, so no earlier lookup is reused. ip_version is set
    // before the open that resolves the host.
    FreshProcessCache();
    Client().ip_version = c.ip_version;
    h = ciOpenRemoteDeviceEx("t", "n", c.host, "p");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->ip, c.ip);
    ASSERT_NE(h->host, nullptr);
    EXPECT_NE(h->host[0], '\0');
    EXPECT_STREQ(h->remote_dev_key, c.host);
    EXPECT_STREQ(h->monitored_device_id,
                 Id('D', std::string(kRobotId) + c.ip + "p").c_str());
    ciClose(h);
  }
  // ip_version is put back to 0 so the next tests resolve as before.
  Client().ip_version = 0;

  // KOX_DEVICE_ID replaces the file (at most 39 characters).
  env_.Set("KOX_DEVICE_ID", std::string(50, 'X'));
  h = ciOpenLocalDevice("t", "n");
  ASSERT_NE(h, nullptr);
  // Fifty characters in the variable become the first 39, and the id file is not used.
  EXPECT_EQ(std::string(h->monitored_device_id), std::string(39, 'X'));
  ciClose(h);
}

TEST_F(CiStore, MetricFileIsWrittenWhenNewOrDue) {
  plat::SetFixedClock(kClockMs);
  CiHandle* h = ciOpenLocalDevice("disk", "C:");
  ASSERT_NE(h, nullptr);
  // The metric id is 'M' plus the MD5 of the robot id, the item's id and the metric name.
  const std::string met_id =
      Id('M', std::string(kRobotId) + h->ci_id + "usage");
  ciSetMetric(h, "usage");
  EXPECT_STREQ(h->metric_id, met_id.c_str());
  EXPECT_EQ(StoreFile(met_id + ".met"),
            Text("__type", "M") + Text("__id", met_id) +
                Text("ci_id", h->ci_id) + Text("ci_metric_type", "usage"));
  QoSHandle* q = koxQoSCreate("QOS_DISK", "src", 60, 0);
  ASSERT_NE(q, nullptr);
  // The file is removed while its stamp is fresh, so the bind that follows does not write it
  // again.
  fs::remove(store_ / (met_id + ".met"));
  EXPECT_EQ(ciBindQoS(h, q, "usage"), KOX_OK);
  EXPECT_FALSE(Exists(met_id + ".met"));
  // Now 82801 seconds have passed, more than the 82800 after which a stamp is due, so the bind
  // writes the file again.
  plat::SetFixedClock(kClockMs + 82801 * 1000);
  EXPECT_EQ(ciBindQoS(h, q, "usage"), KOX_OK);
  EXPECT_TRUE(Exists(met_id + ".met"));
  EXPECT_EQ(ciBindQoS(h, q, nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(ciUnBindQoS(q), KOX_OK);
  EXPECT_EQ(ciUnBindQoS(nullptr), KOX_INVALID_ARGUMENT);
  koxQoSFree(q);
  EXPECT_EQ(ciSaveMetric(nullptr, "usage"), KOX_INVALID_ARGUMENT);
  ciClose(h);
}

// The first opens of several threads at once make one cache.
TEST_F(CiStore, ConcurrentFirstOpensMakeOneCache) {
  constexpr int kThreads = 8;
  // The barrier releases all eight threads together, so their first opens race.
  std::barrier start(kThreads);
  std::vector<CiHandle*> handles(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // The names alternate between "0" and "1", giving two distinct items.
      handles[i] = ciOpenLocalDevice("t", std::to_string(i % 2).c_str());
    });
  }
  for (auto& t : threads) t.join();
  for (CiHandle* h : handles) {
    EXPECT_NE(h, nullptr);
    ciClose(h);
  }
  EXPECT_EQ(log_.Count("ciOpen - initializing global CI cache"), 1);
  // Eight opens of two distinct items leave exactly two cache entries.
  EXPECT_EQ(Client().ci_cache->count, 2u);
}

// Files that must not be taken, and places where a file cannot go: the
// calls fail with their results and a log line, nothing crashes, no good
// file is replaced by a partial one and no temporary file stays.
TEST_F(CiStore, DamagedAndBlockedStore) {
  env_.Set("KOX_CI_NOLOOKUP", "1");
  const std::string dev_id = Id('D', std::string(kRobotId) + "h");
  // The last argument 1 makes the close save the device. Its file then holds the header fields and
  // the attribute "a".
  CiHandle* h = ciOpenRemoteDeviceForceSave("t", "n", "h", "h", nullptr, 1);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ciSetAttributeString(h, "a", "1"), KOX_OK);
  ASSERT_EQ(ciClose(h), KOX_OK);
  const std::string good = StoreFile(dev_id + ".dev");

  // Every truncation and a few corruptions. Bytes that end between two
  // elements are a PDS and are taken as they are; anything else is not
  // taken, so the device is written again, whole.
  const std::vector<std::string> pieces = {
      Text("__type", "D"),
      Text("__id", dev_id),
      Text("remote_dev_ip", "h"),
      Text("remote_dev_hostname", "h"),
      Text("remote_dev_key", "h"),
      Element("supplemental_attributes", PDS_PDS, Text("a", "1"))};
  std::string joined;
  // Each boundary is the length of the file after one more whole piece, so it marks where a
  // complete element ends.
  std::vector<std::size_t> boundaries;
  for (const std::string& piece : pieces) {
    joined += piece;
    boundaries.push_back(joined.size());
  }
  // This proves the expected layout, so the boundaries match the real file.
  ASSERT_EQ(good, joined);
  // The bytes before the attributes element are what is written when damaged bytes are refused:
  // this open sets no attribute, so only the header fields are saved.
  const std::string rewritten = good.substr(0, good.find("supp"));
  std::vector<std::string> damaged;
  // Every prefix from the empty file up to one byte short of the whole is tried. Because the loop
  // stops one byte short, no case holds the attributes element complete.
  for (std::size_t n = 0; n < good.size(); ++n) {
    damaged.push_back(good.substr(0, n));
  }
  damaged.push_back(good + "x");
  // The declared length of 99 exceeds the three bytes that follow.
  damaged.push_back(
      std::string("k\0"
                  "7\0"
                  "99\0"
                  "ab\0",
                  10));
  // The type field "x" is not a number.
  damaged.push_back(
      std::string("k\0"
                  "x\0"
                  "2\0"
                  "a\0",
                  8));
  // The attributes element's data is not a PDS.
  damaged.push_back(rewritten +
                    Element("supplemental_attributes", PDS_PDS, "junk"));
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    // Bytes are taken only if they end at a boundary and match the start of the good file. For
    // example, exactly Text("__type", "D") is kept as written, while that piece minus one byte is
    // replaced by the rewritten header.
    const bool taken = std::find(boundaries.begin(), boundaries.end(),
                                 bytes.size()) != boundaries.end() &&
                       good.compare(0, bytes.size(), bytes) == 0;
    FreshProcessCache();
    WriteFile(store_ / (dev_id + ".dev"), bytes);
    h = ciOpenRemoteDeviceForceSave("t", "n", "h", "h", nullptr, 1);
    ASSERT_NE(h, nullptr);
    char* value = nullptr;
    // No case loads "a", and the expected result here is INVALID_ARGUMENT, unlike the KOX_ERROR
    // returned for an absent key earlier.
    EXPECT_EQ(ciGetAttributeString(h, "a", &value), KOX_INVALID_ARGUMENT);
    EXPECT_EQ(ciClose(h), KOX_OK);
    // Taken bytes are left exactly as they were; refused bytes are replaced whole by the rewritten
    // header.
    EXPECT_EQ(StoreFile(dev_id + ".dev"), taken ? bytes : rewritten);
  }

  // A folder where the item's file goes: reported, marks kept, the folder
  // left alone; and a save whose temporary file cannot be made (no
  // descriptor left) keeps the old file.
  FreshProcessCache();
  const std::string ci_id = Id('C', std::string(kRobotId) + "t" + "x");
  // A folder at the item's file name makes the save fail.
  fs::create_directory(store_ / (ci_id + ".ci"));
  h = ciOpenLocalDevice("t", "x");
  ASSERT_NE(h, nullptr);
  // The item stays marked unsaved after the failure.
  EXPECT_EQ(h->unsaved, 1);
  EXPECT_EQ(ciClose(h), KOX_ERROR);
  EXPECT_TRUE(fs::is_directory(store_ / (ci_id + ".ci")));
  EXPECT_TRUE(Leftovers(store_).empty());

  SavedMetric saved;
  ASSERT_NO_FATAL_FAILURE(SaveMetric(&saved));
  {
    // While this guard lives, no new descriptor can be opened, so the save cannot create its
    // temporary file.
    test::NoNewDescriptors none;
    EXPECT_EQ(ciSaveMetric(saved.h, "m"), KOX_ERROR);
  }
  EXPECT_EQ(ReadFile(saved.path), saved.bytes);
  EXPECT_EQ(log_.Count("ciSaveMetric - FAILED saving MET"), 1);
  // The log names the temporary's path prefix, and the line appears once.
  EXPECT_EQ(log_.Count("ci - could not create " + saved.path + ".new."), 1);
  EXPECT_TRUE(Leftovers(store_).empty());
  ciClose(saved.h);
}

// The store's files are the library's own: a link at a file's name is not
// read (the file is taken as missing and written again, in place of the
// link), and a link at a name like a temporary file's is never written
// through (nor taken for one).
TEST_F(CiStore, NoStoreFileIsReadOrWrittenThroughALink) {
  env_.Set("KOX_CI_NOLOOKUP", "1");
  test::Outside outside(dir_.path() / "outside");
  const std::string dev_id = Id('D', std::string(kRobotId) + "h");
  const fs::path dev_path = store_ / (dev_id + ".dev");
  CiHandle* h = ciOpenRemoteDeviceForceSave("t", "n", "h", "h", nullptr, 1);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ciSetAttributeString(h, "a", "1"), KOX_OK);
  ASSERT_EQ(ciClose(h), KOX_OK);
  const std::string good = StoreFile(dev_id + ".dev");
  WriteFile(outside.dir() / "target", good);
  // The snapshot lets the end of the test show that nothing outside the store changed.
  const auto before = outside.Snapshot();

  for (test::Planted kind : test::kLinkKinds) {
    SCOPED_TRACE(test::PlantedName(kind));
    FreshProcessCache();
    fs::remove(dev_path);
    // Each kind of link replaces the device file before the open.
    outside.Plant(kind, dev_path);
    h = ciOpenRemoteDeviceForceSave("t", "n", "h", "h", nullptr, 1);
    ASSERT_NE(h, nullptr);
    char* value = nullptr;
    // The link's target holds the good device bytes, yet "a" is not found, so the target was not
    // read.
    EXPECT_EQ(ciGetAttributeString(h, "a", &value), KOX_INVALID_ARGUMENT);
    EXPECT_EQ(ciClose(h), KOX_OK);
    // symlink_status looks at the name itself, so a regular file here means the save replaced the
    // link rather than writing through it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dev_path)));
  }

  SavedMetric saved;
  ASSERT_NO_FATAL_FAILURE(SaveMetric(&saved));
  for (test::Planted kind : test::kLinkKinds) {
    SCOPED_TRACE(test::PlantedName(kind));
    // The link takes the name a save of this metric in this thread would use for its temporary.
    outside.Plant(kind, saved.temp);
    EXPECT_EQ(ciSaveMetric(saved.h, "m"), KOX_OK);
    EXPECT_EQ(ReadFile(saved.path), saved.bytes);
    // The save succeeded and the metric file is unchanged, yet the link is still present. It was
    // neither written through nor cleared as a dead save's temporary.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(saved.temp)));
    // The link is removed so each kind starts from an empty name.
    fs::remove(saved.temp);
  }
  ciClose(saved.h);
  EXPECT_EQ(outside.Snapshot(), before);
  EXPECT_TRUE(Leftovers(store_).empty());
}

// A save whose writer died leaves its temporary file in the store: it is
// removed when a process first opens an item, not by every save.
TEST_F(CiStore, DeadSavesAreClearedAtAProcesssFirstItem) {
  env_.Set("KOX_CI_NOLOOKUP", "1");
  auto die_saving = [&] {
    // The helper makes a save die partway and returns the temporary files left in the store.
    // kLeave keeps the dead save's temporary in place. The lambda returns that path when exactly
    // one is left, or an empty path otherwise.
    const std::vector<std::string> left = test::DieInSave(store_, [&] {
      plat::FdWriteReplacing((store_ / "D0123.dev").c_str(), "half", 4, 0666,
                             plat::DeadSaves::kLeave);
    });
    return left.size() == 1 ? fs::path(left[0]) : fs::path();
  };
  fs::path dead = die_saving();
  ASSERT_FALSE(dead.empty());
  // The next open becomes the first of a new process, which removes the dead temporary.
  FreshProcessCache();
  CiHandle* h = ciOpenLocalDevice("t", "first");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(fs::exists(dead));
  dead = die_saving();
  ASSERT_FALSE(dead.empty());
  // This open is not the process's first, so the second dead temporary stays.
  CiHandle* second = ciOpenLocalDevice("t", "second");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(fs::exists(dead));
  EXPECT_EQ(ciClose(second), KOX_OK);
  EXPECT_EQ(ciClose(h), KOX_OK);
  // Closing items does not clear it either.
  EXPECT_TRUE(fs::exists(dead));
  FreshProcessCache();
  h = ciOpenLocalDevice("t", "third");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(ciClose(h), KOX_OK);
}

TEST_F(CiStore, MissingRootStoreOrDeviceId) {
  fs::remove(store_ / ".robot_device_id");
  // Without the id file the open fails and both lines below are logged.
  EXPECT_EQ(ciOpenLocalDevice("t", "n"), nullptr);
  EXPECT_EQ(log_.Count("ciGetDeviceIdentifiers - failed to find Robot DEVICE "
                       "ID!"),
            1);
  EXPECT_EQ(log_.Count("ciOpen - looks like this Robot does not support KTL"),
            1);
  // An empty id file is no id either.
  WriteFile(store_ / ".robot_device_id", "");
  EXPECT_EQ(ciOpenLocalDevice("t", "n"), nullptr);

  // With KOX_ROOT unset, both the open and ciInitRobotDeviceId fail before any store path is
  // known.
  env_.Unset("KOX_ROOT");
  EXPECT_EQ(ciOpenLocalDevice("t", "n"), nullptr);
  EXPECT_EQ(log_.Count("ciGetCachePath - KOX_ROOT not set!"), 1);
  EXPECT_EQ(log_.Count("ciOpen - failed to find ktl cache path: not found"), 1);
  char buffer[300];
  EXPECT_EQ(ciInitRobotDeviceId(buffer, sizeof buffer), KOX_NOT_FOUND);
  EXPECT_EQ(log_.Count("ciInitLocalDeviceId - could not find KTL cache path: "
                       "not found"),
            1);

  const std::string root = dir_.path().string();
  env_.Set("KOX_ROOT", root);
  // root + "/ktlcache" is root.size() + 9 characters and needs one more byte for the NUL. A root
  // of 10 characters, for example, needs 20 bytes, and a 19-byte buffer fails.
  EXPECT_EQ(ciGetCachePath(buffer, static_cast<int>(root.size() + 9)),
            KOX_OUT_OF_RESOURCES);
  ASSERT_EQ(ciGetCachePath(buffer, static_cast<int>(root.size() + 10)), KOX_OK);
  EXPECT_EQ(std::string(buffer), root + "/ktlcache");

  // A file where the store's folder should be.
  fs::remove_all(store_);
  // A regular file at the store's own path also makes the open fail.
  WriteFile(store_, "not a folder");
  EXPECT_EQ(ciOpenLocalDevice("t", "n"), nullptr);
}

// A device id file that holds no id leaves the id an item has; one that
// holds an id replaces it.
TEST_F(CiStore, RobotDeviceIdIsReplacedOnlyByAnId) {
  CiHandle* h = ciOpenLocalDevice("t", "n");
  ASSERT_NE(h, nullptr);
  ASSERT_STREQ(h->source_device_id, kRobotId);
  struct Case {
    const char* name;
    bool folder;  // a folder where the file should be
    const char* content;
    int expected;
    const char* id;  // the item's id afterwards
  } cases[] = {
      {"empty file", false, "", KOX_NOT_FOUND, kRobotId},
      {"folder", true, nullptr, KOX_NOT_FOUND, kRobotId},
      {"another id", false, "D2\nD3\n", KOX_OK, "D2\n"},
      {"empty again", false, "", KOX_NOT_FOUND, "D2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_ / ".robot_device_id");
    if (c.folder) {
      fs::create_directory(store_ / ".robot_device_id");
    } else {
      WriteFile(store_ / ".robot_device_id", c.content);
    }
    EXPECT_EQ(ciGetRobotDeviceId(h), c.expected);
    EXPECT_STREQ(h->source_device_id, c.id);
  }
  EXPECT_EQ(ciGetRobotDeviceId(nullptr), KOX_INVALID_ARGUMENT);
  ciClose(h);
}

// ---- robot device id, with the stand-in controller ----------------------

TEST(CiRobotDeviceId, CreatedOnceThenReadAsStored) {
  test::EnvGuard env;
  env.Set("KOX_ROBOT_NAME", "robotA");
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  const fs::path store = p.standin().root() / "ktlcache";
  char ip[128] = {};
  // Passing one less than the buffer size keeps the last byte zero, so ip stays terminated.
  ASSERT_EQ(koxGetVarStr(KOX_VAR_LOCAL_HOST_IP, ip, sizeof ip - 1), 0);
  // With no stored id, the new id is 'D' plus the MD5 of the robot name and the local ip.
  const std::string id = Id('D', std::string("robotA") + ip);

  char buffer[40];
  ASSERT_EQ(ciInitRobotDeviceId(buffer, sizeof buffer), KOX_OK);
  EXPECT_EQ(std::string(buffer), id);
  EXPECT_EQ(ReadFile(store / ".robot_device_id"), id);  // no line end

  // A stored id is used as read, whatever made it.
  WriteFile(store / ".robot_device_id", kRobotId);
  ASSERT_EQ(ciInitRobotDeviceId(buffer, sizeof buffer), KOX_OK);
  EXPECT_STREQ(buffer, kRobotId);

  // An empty file holds no id: a new one replaces it.
  WriteFile(store / ".robot_device_id", "");
  ASSERT_EQ(ciInitRobotDeviceId(buffer, sizeof buffer), KOX_OK);
  EXPECT_EQ(std::string(buffer), id);
  EXPECT_EQ(ReadFile(store / ".robot_device_id"), id);

  // A folder in place of the file: not written, reported.
  fs::remove(store / ".robot_device_id");
  fs::create_directory(store / ".robot_device_id");
  // A folder in place of the file returns KOX_ERROR, and the folder is left unchanged.
  EXPECT_EQ(ciInitRobotDeviceId(buffer, sizeof buffer), KOX_ERROR);
  EXPECT_TRUE(fs::is_directory(store / ".robot_device_id"));
  EXPECT_TRUE(Leftovers(store).empty());
}

// ---- posts and alarms ------------------------------------------------------

// A client process against the stand-in with a store holding a device id.
class CiPost : public ::testing::Test {
 protected:
  // Options are forwarded so that CiPostReplies can add reply rules to the same set-up.
  explicit CiPost(StandinOptions options = {}) : p_(std::move(options)) {}
  void SetUp() override {
    ASSERT_TRUE(p_.ok()) << p_.error();
    fs::create_directories(store_);
    WriteFile(store_ / ".robot_device_id", kRobotId);
    FreshProcessCache();
    // Every test gets a local item. If this open fails the test stops, and TearDown's
    // ciClose(nullptr) just returns INVALID_ARGUMENT.
    item_ = ciOpenLocalDevice("disk", "C:");
    ASSERT_NE(item_, nullptr);
  }
  void TearDown() override {
    ciClose(item_);
    FreshProcessCache();
  }
  std::vector<test::StandinFrame> Posts() {
    // Only the frames the spooler received with the command "post" are returned, in order of
    // arrival.
    return p_.Frames("spooler", "post");
  }

  ClientProcess p_;
  // p_ is declared before store_ because store_ is initialised from p_'s root.
  fs::path store_ = p_.standin().root() / "ktlcache";
  CiHandle* item_ = nullptr;
};

TEST_F(CiPost, AlarmCarriesTheItemAfterThePriority) {
  PDS* values = test::TextPds({{"v", "1"}});
  char* id = nullptr;
  // Passing "" for custom_2 and nullptr for custom_3 sends neither of them, as the data check
  // below shows.
  ASSERT_EQ(ciAlarmEx(item_, "usage", "disk full", 4, "disk1", "1.2", "srv",
                      "tok", values, "c1", "", nullptr, "c4", "c5", &id),
            KOX_OK);
  ASSERT_NE(id, nullptr);
  koxFree(id);
  // No metric: "met_id" is the empty text.
  ASSERT_EQ(ciPostMessage(nullptr, "plain", 2, nullptr, nullptr, nullptr),
            KOX_OK);
  CiHandle* other = ciOpenLocalDevice("cpu", "0");
  ASSERT_EQ(ciPostMessage(other, "about", 3, nullptr, values, nullptr), KOX_OK);
  ciClose(other);
  pdsDelete(values);

  auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  const std::string met_id =
      Id('M', std::string(kRobotId) + item_->ci_id + "usage");
  const auto& h = posts[0].header;
  ASSERT_GE(h.size(), 9u);
  // In the header, the item's device and metric ids follow the priority. The plain key "disk1" is
  // sent with the "y+000000000#" prefix.
  EXPECT_EQ(Elements({h.begin(), h.begin() + 9}),
            (std::vector<test::ElementView>{
                TextElement("mtype", "100"), TextElement("cmd", "post"),
                IntElement("seq", 0), EmptyTextElement("addr"),
                TextElement("subject", "alarm"), IntElement("pri", 4),
                TextElement("dev_id", kRobotId), TextElement("met_id", met_id),
                TextElement("suppression", "y+000000000#disk1")}));
  EXPECT_EQ(posts[0].Header("prid"), nullptr);
  // The data holds the eight listed texts plus "values", which is checked as the last element.
  ASSERT_EQ(posts[0].data.size(), 9u);
  EXPECT_EQ(
      Elements({posts[0].data.begin(), posts[0].data.end() - 1}),
      (std::vector<test::ElementView>{
          IntElement("level", 4), TextElement("source", "srv"),
          TextElement("subsys", "1.2"), TextElement("message", "disk full"),
          TextElement("custom_1", "c1"), TextElement("custom_4", "c4"),
          TextElement("custom_5", "c5"), TextElement("token", "tok")}));
  EXPECT_EQ(posts[0].data.back().key, "values");
  EXPECT_EQ(posts[0].data.back().type, PDS_PDS);
  // A post with no item carries no device id.
  EXPECT_EQ(posts[1].Header("dev_id"), nullptr);
  EXPECT_EQ(posts[1].HeaderText("subject"), "plain");
  // Another item with no metric set sends "met_id" as the empty text, at header positions five to
  // seven.
  EXPECT_EQ(
      Elements({posts[2].header.begin() + 5, posts[2].header.begin() + 8}),
      (std::vector<test::ElementView>{IntElement("pri", 3),
                                      TextElement("dev_id", kRobotId),
                                      TextElement("met_id", "")}));
  // The alarm with the metric "usage" also wrote that metric's file.
  EXPECT_TRUE(fs::exists(store_ / (met_id + ".met")));
}

TEST_F(CiPost, LevelsAndSuppressionKeys) {
  EXPECT_EQ(ciAlarm(item_, nullptr, "m", 6, nullptr, nullptr, nullptr, nullptr),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(
      ciAlarm(item_, nullptr, "m", -1, nullptr, nullptr, nullptr, nullptr),
      KOX_INVALID_ARGUMENT);
  // The two long keys differ only in their last character, so a sent key that was cut short would
  // make them equal.
  const std::string long_a = std::string(2000, 'a') + "1";
  const std::string long_b = std::string(2000, 'a') + "2";
  struct Case {
    std::string key;
    bool given;
    std::string sent;
  } cases[] = {
      {"disk1", true, "y+000000000#disk1"},
      {"y-abc", true, "y-abc"},
      {"y+0001#x", true, "y+0001#x"},
      {"", true, ""},
      {"", false, ""},
      {long_a, true, "y+000000000#" + long_a},
      {long_b, true, "y+000000000#" + long_b},
  };
  KoxSession* s = koxSessionSpooler();
  ASSERT_NE(s, nullptr);
  for (int level = 0; level <= 5; ++level) {
    // Level i uses cases[i], so levels 0 to 5 use the first six cases. The seventh post, below, is
    // level 0 with long_b.
    const Case& c = cases[level % std::size(cases)];
    ASSERT_EQ(ciSessionAlarm(s, item_, nullptr, "m", level,
                             c.given ? c.key.c_str() : nullptr, nullptr,
                             nullptr, nullptr),
              KOX_OK);
  }
  ASSERT_EQ(ciSessionAlarm(s, item_, nullptr, "m", 0, long_b.c_str(), nullptr,
                           nullptr, nullptr),
            KOX_OK);
  koxSessionFree(s);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const int level = i < 6 ? i : 0;
    EXPECT_EQ(posts[i].HeaderText("pri"), std::to_string(level));
    EXPECT_EQ(posts[i].DataText("level"), std::to_string(level));
    // All seven posts share one session, so their sequence numbers run from 0 to 6.
    EXPECT_EQ(posts[i].HeaderText("seq"), std::to_string(i));
    const test::StandinElement* supp = posts[i].Header("suppression");
    if (!c.given) {
      EXPECT_EQ(supp, nullptr);
    } else {
      ASSERT_NE(supp, nullptr);
      EXPECT_EQ(supp->Text(), c.sent);
    }
    // subsys was passed as nullptr and is not sent.
    EXPECT_EQ(posts[i].Data("subsys"), nullptr);
  }
}

TEST_F(CiPost, TestAlarmMarksTheNextItemPostOnly) {
  // The mark covers only the next post, which carries "TestAlarmProbe" as prid because no probe id
  // has been set.
  _ciSetTestAlarm();
  ASSERT_EQ(ciPostMessage(item_, "first", 1, nullptr, nullptr, nullptr),
            KOX_OK);
  ASSERT_EQ(ciPostMessage(item_, "second", 1, nullptr, nullptr, nullptr),
            KOX_OK);
  ASSERT_EQ(koxSetVarStr(KOX_VAR_PROBE_ID, "myprobe"), 0);
  // Once a probe id is set, the marked post carries that id instead, and exactly once.
  _ciSetTestAlarm();
  ASSERT_EQ(ciPostMessage(item_, "third", 1, nullptr, nullptr, nullptr),
            KOX_OK);
  // The mark is cleared after the post that used it.
  EXPECT_FALSE(CiTestAlarmPending());
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].HeaderText("prid"), "TestAlarmProbe");
  EXPECT_EQ(posts[1].Header("prid"), nullptr);
  EXPECT_EQ(posts[2].HeaderText("prid"), "myprobe");
  int prids = 0;
  for (const auto& e : posts[2].header) prids += e.key == "prid";
  EXPECT_EQ(prids, 1);
}

// Sixteen threads share one spooler session with no lock of their own,
// mixing plain posts, item posts and requests: every exchange gets the reply
// that carries its own sequence number, every frame arrives whole.
TEST_F(CiPost, SixteenThreadsShareOneSession) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  KoxSession* s = koxSessionSpooler();
  ASSERT_NE(s, nullptr);
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::atomic<std::size_t> posts{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const std::string tag = std::to_string(t) + "/" + std::to_string(round);
        PDS* data = test::TextPds({{"tag", tag.c_str()}});
        char* id = nullptr;
        int rc;
        // Each thread cycles through plain posts, item posts and requests by (t + round) % 3. Only
        // posts are counted, because only posts return an id.
        switch ((t + round) % 3) {
          case 0:
            ++posts;
            rc = koxSessionPostMessage(s, "plain", 1, nullptr, data, &id);
            break;
          case 1:
            ++posts;
            rc = ciSessionPostMessage(s, item_, "item", 1, nullptr, data, &id);
            break;
          default:
            rc = koxSessionRequest(s, "_status", data, nullptr, 30);
            break;
        }
        pdsDelete(data);
        if (rc != KOX_OK) ++failures[t];
        if (id != nullptr) {
          ids[t].push_back(id);
          std::free(id);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  koxSessionFree(s);

  std::vector<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    all.insert(all.end(), ids[t].begin(), ids[t].end());
  }
  std::sort(all.begin(), all.end());
  // Two equal ids would mean one reply was handed to two threads.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "one reply went to two threads";

  // Every frame whole, each tag exactly once.
  const auto frames = p_.standin().FramesOf("spooler");
  std::vector<std::string> tags;
  for (const test::StandinFrame& f : frames) {
    EXPECT_EQ(f.error, "");
    if (f.Cmd() == "post" || f.Cmd() == "_status") {
      tags.push_back(f.DataText("tag"));
    }
    if (f.HeaderText("subject") == "item") {
      EXPECT_NE(f.Header("met_id"), nullptr);
    }
  }
  // There are 16 × 25 = 400 exchanges, each with a tag of the form "thread/round", so every frame
  // must carry a distinct tag.
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(kThreads * kRounds));
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end());
  // Every post got an id and no request returned one.
  EXPECT_EQ(all.size(), posts.load());
}

class CiPostReplies : public CiPost {
 protected:
  CiPostReplies()
      : CiPost(StandinOptions()
                   .Rule("on spooler post if:subject=refused status=4")
                   .Rule("on spooler post if:subject=noid -koxid")
                   .Rule("on spooler post if:subject=wrongseq seq=99")
                   .Rule("on spooler post if:subject=nostatus nostatus")
                   .Rule("on spooler post if:subject=gone noreply close")) {}
};

TEST_F(CiPostReplies, RepliesThatGiveNoMessageId) {
  struct Case {
    const char* subject;
    int expected;
  } cases[] = {
      {"refused", KOX_NOT_FOUND}, {"noid", KOX_OK},    {"wrongseq", KOX_ERROR},
      {"nostatus", KOX_ERROR},    {"gone", KOX_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    // The id is preset to a non-null pointer to show that every failing or id-less reply sets it
    // to nullptr.
    char* id = reinterpret_cast<char*>(1);
    EXPECT_EQ(ciPostMessage(item_, c.subject, 1, nullptr, nullptr, &id),
              c.expected);
    EXPECT_EQ(id, nullptr);
  }
  // A null session fails with COMM_ERROR before anything is sent.
  EXPECT_EQ(
      ciSessionPostMessage(nullptr, item_, "s", 1, nullptr, nullptr, nullptr),
      KOX_COMM_ERROR);
}

// A request, a post and an item post each write their own level-2 line for
// a reply they refuse (log watchers match these texts); one line each.
TEST(WrongReplyLines, EachCallerWritesItsOwnTexts) {
  ClientProcess p(StandinOptions()
                      .Rule("on controller wrongtype mtype=300")
                      .Rule("on controller wrongseq seq=9")
                      .Rule("on controller nostatus nostatus")
                      .Rule("on spooler post if:subject=wrongtype mtype=300")
                      .Rule("on spooler post if:subject=wrongseq seq=9")
                      .Rule("on spooler post if:subject=nostatus nostatus"));
  ASSERT_TRUE(p.ok()) << p.error();
  enum Call { kRequest, kPost, kItemPost };
  struct Case {
    Call call;
    const char* fault;  // the command or subject the stand-in spoils
    int expected;
    const char* line;  // "%p" stands for the peer's address text
  };
  // Requests go to the controller and fail with COMM_ERROR; both kinds of post go to the spooler
  // and fail with KOX_ERROR. In the plain post's texts, the number printed is not the received
  // sequence: for "wrongseq" it is 200.
  const Case cases[] = {
      {kRequest, "wrongtype", KOX_COMM_ERROR,
       "koxSessionRequest: received wrong message type 300 (from:%p, cmd:, "
       "seq(got:0,expected:0))"},
      {kRequest, "wrongseq", KOX_COMM_ERROR,
       "koxSessionRequest: received wrong sequence got:9 , expected:0"},
      {kRequest, "nostatus", KOX_COMM_ERROR,
       "koxSessionRequest: reply without status (seq 0)"},
      {kPost, "wrongtype", KOX_ERROR,
       "koxSessionPostMessage: received wrong message type or sequence 300"},
      {kPost, "wrongseq", KOX_ERROR,
       "koxSessionPostMessage: received wrong message type or sequence 200"},
      {kPost, "nostatus", KOX_ERROR,
       "koxSessionPostMessage: reply without status (seq 0)"},
      {kItemPost, "wrongtype", KOX_ERROR,
       "ciSessionPostMessage: received wrong message type 300"},
      {kItemPost, "wrongseq", KOX_ERROR,
       "ciSessionPostMessage: received wrong sequence got:9 , expected:0"},
      {kItemPost, "nostatus", KOX_ERROR,
       "ciSessionPostMessage: reply without status (seq 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each call runs with the log at level 1 and at level 2, so the line must appear only at level
    // 2.
    for (int level : {1, 2}) {
      KoxSession* s =
          c.call == kRequest ? koxSessionController() : koxSessionSpooler();
      ASSERT_NE(s, nullptr);
      std::string line = c.line;
      // The peer's address is only known once the session exists, so "%p" is filled in here.
      if (std::size_t at = line.find("%p"); at != std::string::npos) {
        line.replace(at, 2, s->conn.peer_text());
      }
      test::LogCapture log(level);
      int rc = c.call == kRequest
                   ? koxSessionRequest(s, c.fault, nullptr, nullptr, 15)
               : c.call == kPost
                   ? koxSessionPostMessage(s, c.fault, 1, nullptr, nullptr,
                                           nullptr)
                   : ciSessionPostMessage(s, nullptr, c.fault, 1, nullptr,
                                          nullptr, nullptr);
      koxSessionFree(s);
      EXPECT_EQ(rc, c.expected);
      const int lines = level == 2 ? 1 : 0;
      EXPECT_EQ(log.Count("test: " + line + "\n"), lines) << log.Text();
      // Counting every "received wrong" and "reply without" line shows that exactly one line was
      // written, not the caller's line plus another.
      EXPECT_EQ(log.Count(": received wrong") + log.Count(": reply without"),
                lines)
          << log.Text();
    }
  }
}

}  // namespace
}  // namespace kox
