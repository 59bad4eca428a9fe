/*
 * Tests the typed hash maps (string keys to pointers, int keys to sample_bucket pointers, int keys
 * to doubles), along with the counter, the text helpers and the saving and loading of string maps
 * as record files. One table of steps runs against all three map kinds through small adapter
 * structs. Release callbacks log each pointer a map frees. The map-file fixture stores strdup
 * copies that are released with std::free. BuildText and SerializeText turn a value into a PDS
 * with one text element "v" and back.
 */
#include "typed_maps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "counter.h"
#include "kox/crypto.h"
#include "plugin_dir.h"
#include "testsupport/saves.h"
#include "text_util.h"

namespace metricbase {
namespace {

using test::Element;
using test::RecordFile;
using test::TextElement;
using test::UniquePds;

// Values are slots of this array; 0 stands for the empty value.
int g_values[10];
// Each pointer passed to a release callback is appended here, so a test can see which values were
// freed and how often.
std::vector<void*> g_released;

void CountRelease(void* value) { g_released.push_back(value); }
void CountBucketRelease(sample_bucket* value) { g_released.push_back(value); }

// Value v stands for the address of slot v and 0 for a null value, so a freed pointer can be
// turned back into its number.
void* Value(int v) { return v == 0 ? nullptr : &g_values[v]; }

// The three kinds behind one face, so that one table drives them all.
struct StringKind {
  string_map* map = string_map_create(CountRelease);
  ~StringKind() { string_map_destroy(map); }
  static std::string Key(int k) { return "key" + std::to_string(k); }
  // out starts at slot 9, a value no step stores. If it is still untouched the result is -1, a
  // null value gives 0, and otherwise the result is the slot's index.
  int Get(int k, int* v) {
    void* out = &g_values[9];
    int rc = string_map_get(map, Key(k).c_str(), &out);
    *v = out == &g_values[9] ? -1
         : out == nullptr    ? 0
                          : static_cast<int>(static_cast<int*>(out) - g_values);
    return rc;
  }
  int Exists(int k) { return string_map_exists(map, Key(k).c_str()); }
  int Put(int k, int v) {
    return string_map_put(map, Key(k).c_str(), Value(v));
  }
  int Remove(int k) { return string_map_remove(map, Key(k).c_str()); }
  int Take(int k) { return string_map_take(map, Key(k).c_str()); }
  uint32_t Size() { return string_map_size(map); }
  void Clear() { string_map_clear(map); }
  // kReleases tells RunSteps whether the expected release lists apply to this kind.
  static constexpr bool kReleases = true;
};

struct BucketKind {
  int_bucket_map* map = int_bucket_map_create(CountBucketRelease);
  ~BucketKind() { int_bucket_map_destroy(map); }
  static sample_bucket* B(int v) {
    return static_cast<sample_bucket*>(Value(v));
  }
  int Get(int k, int* v) {
    sample_bucket* out = B(9);
    int rc = int_bucket_map_get(map, k, &out);
    *v = out == B(9) ? -1
         : out == nullptr
             ? 0
             : static_cast<int>(reinterpret_cast<int*>(out) - g_values);
    return rc;
  }
  int Exists(int k) { return int_bucket_map_exists(map, k); }
  int Put(int k, int v) { return int_bucket_map_put(map, k, B(v)); }
  int Remove(int k) { return int_bucket_map_remove(map, k); }
  int Take(int k) { return int_bucket_map_take(map, k); }
  uint32_t Size() { return int_bucket_map_size(map); }
  void Clear() { int_bucket_map_clear(map); }
  static constexpr bool kReleases = true;
};

struct DoubleKind {
  // This map takes no release callback.
  int_double_map* map = int_double_map_create();
  ~DoubleKind() { int_double_map_destroy(map); }
  // out starts at -1 so that a get leaving it untouched reads -1; stored ints come back through
  // the double.
  int Get(int k, int* v) {
    double out = -1;
    int rc = int_double_map_get(map, k, &out);
    *v = static_cast<int>(out);
    return rc;
  }
  int Exists(int k) { return int_double_map_exists(map, k); }
  int Put(int k, int v) { return int_double_map_put(map, k, v); }
  int Remove(int k) { return int_double_map_remove(map, k); }
  int Take(int k) { return int_double_map_take(map, k); }
  uint32_t Size() { return int_double_map_size(map); }
  void Clear() { int_double_map_clear(map); }
  // Doubles are never released, so for this kind g_released must stay empty.
  static constexpr bool kReleases = false;
};

struct Step {
  const char* op;
  int key;
  int value;  // put: the value; get: the value expected (-1 untouched)
  int rc;
  uint32_t size;
  std::vector<int> released;  // values released so far
};

// A put that replaces a value releases the old one, unless it is the same pointer. A remove
// releases the value, a take does not, and null values are never released. A clear releases the
// rest: 5 and 6 but not 4's null. After "put 4 0" the size is 1, because key 3 is gone and key 4
// holds a null value. Negative keys work like any other.
const Step kSteps[] = {
    {"exists", 1, 0, kMapAbsent, 0, {}},
    {"get", 1, -1, kMapAbsent, 0, {}},
    {"put", 1, 1, kMapOk, 1, {}},
    {"put", 1, 2, kMapOk, 1, {1}},
    {"put", 1, 2, kMapOk, 1, {1}},  // the same value again is not freed
    {"get", 1, 2, kMapOk, 1, {1}},
    {"exists", 1, 0, kMapOk, 1, {1}},
    {"put", 2, 0, kMapOk, 2, {1}},  // an empty value is stored...
    {"get", 2, 0, kMapOk, 2, {1}},
    {"remove", 2, 0, kMapOk, 1, {1}},  // ...and never released
    {"take", 1, 0, kMapOk, 0, {1}},    // taken values stay the caller's
    {"remove", 1, 0, kMapAbsent, 0, {1}},
    {"take", 1, 0, kMapAbsent, 0, {1}},
    {"put", 3, 3, kMapOk, 1, {1}},
    {"remove", 3, 0, kMapOk, 0, {1, 3}},
    {"put", 4, 0, kMapOk, 1, {1, 3}},
    {"put", 5, 5, kMapOk, 2, {1, 3}},
    {"put", -7, 6, kMapOk, 3, {1, 3}},
    {"get", -7, 6, kMapOk, 3, {1, 3}},
    {"clear", 0, 0, kMapOk, 0, {1, 3, 5, 6}},
    {"exists", 5, 0, kMapAbsent, 0, {1, 3, 5, 6}},
};

template <typename Kind>
void RunSteps() {
  // The release log is emptied before each kind's run.
  g_released.clear();
  Kind kind;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.key));
    std::string op = s.op;
    // A clear returns no code, so rc stays kMapOk for it.
    int rc = kMapOk;
    if (op == "exists") {
      rc = kind.Exists(s.key);
    } else if (op == "get") {
      int got = 0;
      rc = kind.Get(s.key, &got);
      EXPECT_EQ(got, s.value);
    } else if (op == "put") {
      rc = kind.Put(s.key, s.value);
    } else if (op == "remove") {
      rc = kind.Remove(s.key);
    } else if (op == "take") {
      rc = kind.Take(s.key);
    } else if (op == "clear") {
      kind.Clear();
    }
    EXPECT_EQ(rc, s.rc);
    EXPECT_EQ(kind.Size(), s.size);
    // Released values in any order (a clear goes in table order), each once.
    std::multiset<void*> expected;
    // For a kind that never releases, the expected set stays empty.
    if (Kind::kReleases) {
      for (int v : s.released) expected.insert(Value(v));
    }
    EXPECT_EQ(std::multiset<void*>(g_released.begin(), g_released.end()),
              expected);
  }
}

TEST(TypedMaps, StringMapOperations) { RunSteps<StringKind>(); }
TEST(TypedMaps, BucketMapOperations) { RunSteps<BucketKind>(); }
TEST(TypedMaps, DoubleMapOperations) { RunSteps<DoubleKind>(); }

TEST(TypedMaps, MissingMapOrKeyIsBadArgument) {
  string_map* map = string_map_create(nullptr);
  void* v = nullptr;
  double d = 0;
  sample_bucket* b = nullptr;
  // A null map or a null key makes every call tried here return kMapBadArgument.
  const int codes[] = {
      string_map_get(nullptr, "k", &v),   string_map_get(map, nullptr, &v),
      string_map_exists(nullptr, "k"),    string_map_put(nullptr, "k", &v),
      string_map_put(map, nullptr, &v),   string_map_delete(map, nullptr, 1),
      string_map_remove(nullptr, "k"),    string_map_take(nullptr, "k"),
      int_double_map_get(nullptr, 1, &d), int_double_map_put(nullptr, 1, 1),
      int_double_map_exists(nullptr, 1),  int_bucket_map_get(nullptr, 1, &b),
      int_bucket_map_put(nullptr, 1, b),  int_bucket_map_remove(nullptr, 1)};
  for (int rc : codes) EXPECT_EQ(rc, kMapBadArgument);
  // The size of a null map reads as 0.
  EXPECT_EQ(string_map_size(nullptr), 0u);
  EXPECT_EQ(int_double_map_size(nullptr), 0u);
  string_map_destroy(map);
}

TEST(TypedMaps, DestroyReleasesEveryValueButEmptyOnes) {
  g_released.clear();
  string_map* map = string_map_create(CountRelease);
  // Destroy releases "a", skips "b"'s null value, and deleting the absent "c" releases nothing.
  string_map_put(map, "a", Value(1));
  string_map_put(map, "b", nullptr);
  string_map_delete(map, "c", 1);
  string_map_destroy(map);
  EXPECT_EQ(g_released, std::vector<void*>{Value(1)});
}

TEST(TypedMaps, IteratorOfAMapWithoutSlotsIsDoneAtOnce) {
  // A map created with no release callback and nothing put in it has no slots yet, so its iterator
  // is at the end at once and next returns 0.
  string_map* map = string_map_create(nullptr);
  string_map_iter* it = string_map_iter_new(map);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(string_map_iter_at_end(it), 1);
  const char* key = nullptr;
  void* value = nullptr;
  EXPECT_EQ(string_map_iter_next(it, &key, &value), 0);
  string_map_iter_free(it);
  EXPECT_EQ(string_map_find(map, "x"), 0u);  // capacity 0
  string_map_destroy(map);
}

TEST(TypedMaps, PrefetchChangesNothing) {
  int_double_map_prefetch(nullptr);
  int_double_map* map = int_double_map_create();
  // Prefetching a null map, a map without slots and a filled one has no visible effect; key 167
  // still reads 167 × 0.5 = 83.5.
  int_double_map_prefetch(map);  // no slots yet
  for (int32_t h = 0; h < 168; ++h) int_double_map_put(map, h, h * 0.5);
  int_double_map_prefetch(map);
  EXPECT_EQ(int_double_map_size(map), 168u);
  double value = 0.0;
  EXPECT_EQ(int_double_map_get(map, 167, &value), kMapOk);
  EXPECT_EQ(value, 83.5);
  int_double_map_destroy(map);
}

TEST(TypedMaps, WalkVisitsEveryEntryOnceAndMayDeleteAsItGoes) {
  string_map* map = string_map_create(nullptr);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(string_map_put(map, ("m" + std::to_string(i)).c_str(), Value(1)),
              kMapOk);
  }
  // A present key's find result is smaller than an absent key's, which the empty map shows is the
  // capacity.
  EXPECT_LT(string_map_find(map, "m5"), string_map_find(map, "absent"));
  // The first pass only walks; the second takes each entry as soon as the walk has handed it out.
  // Both must see each of the 1000 keys exactly once, and the second leaves the map empty.
  for (bool delete_each : {false, true}) {
    std::multiset<std::string> seen;
    string_map_iter* it = string_map_iter_new(map);
    const char* key = nullptr;
    void* value = nullptr;
    while (string_map_iter_at_end(it) == 0) {
      ASSERT_EQ(string_map_iter_next(it, &key, &value), 1);
      seen.insert(key);
      // The key handed out may name the entry it belongs to.
      if (delete_each) {
        EXPECT_EQ(string_map_take(map, key), kMapOk);
      }
    }
    string_map_iter_free(it);
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1000u);
  }
  EXPECT_EQ(string_map_size(map), 0u);
  string_map_destroy(map);
}

// Every step adds a new key, which makes the table grow while the walk goes on; the walk must
// still end, and the cap of 100000 steps keeps a walk that never ends from hanging the test.
TEST(TypedMaps, PutsDuringAWalkAreSafe) {
  int_double_map* map = int_double_map_create();
  for (int i = 0; i < 8; ++i) int_double_map_put(map, i, i);
  int_double_map_iter* it = int_double_map_iter_new(map);
  int32_t key = 0;
  double value = 0;
  int steps = 0;
  while (int_double_map_iter_at_end(it) == 0 && steps < 100000) {
    int_double_map_iter_next(it, &key, &value);
    int_double_map_put(map, 1000 + steps++, 0);  // grows the table
  }
  int_double_map_iter_free(it);
  EXPECT_LT(steps, 100000);
  int_double_map_destroy(map);
}

TEST(TypedMaps, HeldIteratorKeepsOtherThreadsOut) {
  // A locked map: while the held iterator exists, the thread holding it can still put, but another
  // thread's put waits until the iterator is freed.
  string_map* map = string_map_create_locked(nullptr);
  string_map_put(map, "a", Value(1));
  string_map_iter* it = string_map_iter_new_held(map);
  // The walking thread still uses the map.
  EXPECT_EQ(string_map_put(map, "b", Value(2)), kMapOk);
  auto other = std::async(std::launch::async,
                          [map] { return string_map_put(map, "c", Value(3)); });
  // After 50 ms the other thread's put has still not returned, so it is blocked.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)),
            std::future_status::timeout);
  string_map_iter_free(it);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_EQ(other.get(), kMapOk);
  EXPECT_EQ(string_map_size(map), 3u);
  string_map_destroy(map);
}

TEST(TypedMaps, DoubleMapPdsForms) {
  int_double_map* map = int_double_map_create();
  int_double_map_put(map, 0, 1.5);
  int_double_map_put(map, 167, 2.0);
  int_double_map_put(map, 1000, 3.0);  // a longer key keeps all its digits
  // Each key becomes a decimal element name with its double value, for example 1000 becomes
  // "1000".
  UniquePds pds(int_double_map_to_pds(map));
  ASSERT_NE(pds, nullptr);
  EXPECT_EQ(pdsCount(pds.get()), 3);
  for (auto [name, expected] :
       {std::pair{"0", 1.5}, std::pair{"167", 2.0}, std::pair{"1000", 3.0}}) {
    double v = 0;
    EXPECT_EQ(pdsGet_F(pds.get(), name, &v), 0) << name;
    EXPECT_EQ(v, expected);
  }
  int_double_map_destroy(map);

  // A text element is skipped (1); the elements around it are loaded.
  UniquePds in(pdsCreate());
  pdsPut_F(in.get(), "3", 0.25);
  pdsPut_F(in.get(), "4", 0.5);
  pdsPut_PCH(in.get(), "5", "text");
  pdsPut_F(in.get(), "6", 0.75);
  map = int_double_map_create();
  // from_pds loads the elements that are doubles, skips the text element "5" and reports the skip
  // by returning 1.
  EXPECT_EQ(int_double_map_from_pds(map, in.get()), 1);
  EXPECT_EQ(int_double_map_size(map), 3u);
  double v = 0;
  EXPECT_EQ(int_double_map_get(map, 4, &v), kMapOk);
  EXPECT_EQ(v, 0.5);
  EXPECT_EQ(int_double_map_exists(map, 5), kMapAbsent);
  int_double_map_destroy(map);
}

TEST(Counters, Operations) {
  struct Op {
    char op;
    int32_t n;
    int32_t expected;
  };
  // Subtracting more than the count stops at 0 (3 − 10 gives 0), and setting a negative value
  // gives 0.
  const Op ops[] = {
      {'+', 5, 5}, {'-', 2, 3},  {'-', 10, 0}, {'=', INT32_MAX, INT32_MAX},
      {'+', 1, 1}, {'=', -4, 0}, {'+', 0, 0},  {'+', 7, 7}};
  counter* c = counter_create();
  for (const Op& o : ops) {
    SCOPED_TRACE(std::string(1, o.op) + std::to_string(o.n));
    if (o.op == '+') counter_add(c, o.n);
    if (o.op == '-') counter_subtract(c, o.n);
    if (o.op == '=') counter_set(c, o.n);
    EXPECT_EQ(counter_get(c), o.expected);
  }
  // counter_destroy takes the pointer's address and sets the pointer to null; a null counter is
  // ignored on add and reads as 0.
  counter_destroy(&c);
  EXPECT_EQ(c, nullptr);
  counter_add(nullptr, 1);
  EXPECT_EQ(counter_get(nullptr), 0);
}

TEST(TextHelpers, Table) {
  // Two nulls do not differ, while null and text do. Empty text means null or "" only, and blank
  // text also allows whitespace. join_path returns a malloc'd "a/b", or null when a part is null.
  // table_count counts the entries before the null end.
  EXPECT_EQ(strings_differ(nullptr, nullptr), 0);
  EXPECT_EQ(strings_differ("a", "a"), 0);
  EXPECT_EQ(strings_differ("a", nullptr), 1);
  EXPECT_EQ(strings_differ("a", "b"), 1);
  EXPECT_EQ(is_empty_text(nullptr), 1);
  EXPECT_EQ(is_empty_text(""), 1);
  EXPECT_EQ(is_empty_text(" "), 0);
  EXPECT_EQ(is_blank_text(" \t\n"), 1);
  EXPECT_EQ(is_blank_text(nullptr), 1);
  EXPECT_EQ(is_blank_text(" x "), 0);
  char* joined = join_path("a", "b");
  EXPECT_STREQ(joined, "a/b");
  std::free(joined);
  EXPECT_EQ(join_path(nullptr, "b"), nullptr);
  char row[] = "r";
  char* rows[] = {row, row, nullptr};
  EXPECT_EQ(table_count(rows), 2);
  EXPECT_EQ(table_count(nullptr), 0);
}

TEST(TextHelpers, SafeFileIds) {
  const std::string longest(kMaxFileIdLength, 'M');
  const std::string too_long = longest + "X";
  // An id may have up to kMaxFileIdLength characters and may hold bytes above 0x7f. It is rejected
  // when it is null or empty, starts with a dot, or holds a slash, a backslash, a tab, a newline
  // or 0x7f.
  const std::pair<const char*, bool> cases[] = {
      {longest.c_str(), true},
      {too_long.c_str(), false},
      {"M0123456789ABCDEF0123456789ABCDEF", true},
      {"ci-1_x.y", true},
      {"n\xc3\xa4me", true},
      {nullptr, false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../etc", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false}};
  for (auto [id, safe] : cases) {
    EXPECT_EQ(is_safe_file_id(id), safe) << (id ? id : "(none)");
  }
}

// ---- Map files --------------------------------------------------------------

void* BuildText(PDS* pds) {
  char* text = nullptr;
  // A PDS without the text element "v" gives a null value.
  if (pdsGet_PCH(pds, "v", &text) != 0) return nullptr;
  return text;
}

PDS* SerializeText(void* value) {
  // Saving puts this PDS under the entry's key, as the nested element "v".
  PDS* pds = pdsCreate();
  pdsPut_PCH(pds, "v", static_cast<const char*>(value));
  return pds;
}

class MapFileTest : public test::PluginDirTest {
 protected:
  void SetUp() override {
    PluginDirTest::SetUp();
    // The map owns its values and frees them with std::free, which is why Put stores strdup
    // copies.
    map_ = string_map_create(std::free);
    path_ = Path("map.pds");
  }
  void TearDown() override {
    string_map_destroy(map_);
    PluginDirTest::TearDown();
  }
  void Put(const char* key, const char* value) {
    string_map_put(map_, key, strdup(value));
  }
  // Tells a missing key ("(absent)") apart from a stored null ("(none)").
  std::string Get(string_map* map, const char* key) {
    void* v = nullptr;
    if (string_map_get(map, key, &v) != kMapOk) return "(absent)";
    return v == nullptr ? "(none)" : static_cast<const char*>(v);
  }
  // The exact bytes of the file for the map {"k": "value"}.
  std::string OneEntryFile() const {
    return RecordFile({Element("k", PDS_PDS, TextElement("v", "value"))});
  }

  string_map* map_ = nullptr;
  std::string path_;
};

TEST_F(MapFileTest, SaveWritesOneRecordByteForByte) {
  Put("k", "value");
  // The save writes through a temporary file; once it succeeds, neither ".tmp" nor any other
  // temporary name is left.
  ASSERT_EQ(string_map_save(map_, path_.c_str(), SerializeText), 0);
  EXPECT_EQ(kox::test::ReadFile(path_), OneEntryFile());
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  EXPECT_TRUE(kox::test::TemporaryNames(Path("")).empty());
}

TEST_F(MapFileTest, SaveAndLoadRoundTrip) {
  for (int i = 0; i < 50; ++i) {
    Put(("key" + std::to_string(i)).c_str(), ("v" + std::to_string(i)).c_str());
  }
  string_map_put(map_, "empty", nullptr);  // left out of the file
  ASSERT_EQ(string_map_save(map_, path_.c_str(), SerializeText), 0);
  string_map* back = string_map_create(std::free);
  // All 50 entries with values load back, and the null entry does not.
  EXPECT_EQ(string_map_load_file(back, path_.c_str(), BuildText), 0);
  EXPECT_EQ(string_map_size(back), 50u);
  EXPECT_EQ(Get(back, "key17"), "v17");
  EXPECT_EQ(Get(back, "empty"), "(absent)");
  string_map_destroy(back);
}

TEST_F(MapFileTest, EncryptedFileNeedsItsKey) {
  Put("k", "secret value");
  const char key[] = "a key of the caller";
  // The key is passed with its length, without the terminating zero, and the saved bytes must not
  // contain the plain value.
  ASSERT_EQ(string_map_save_file(map_, path_.c_str(), key, sizeof key - 1,
                                 SerializeText),
            0);
  EXPECT_EQ(kox::test::ReadFile(path_).find("secret value"), std::string::npos);
  string_map* back = string_map_create(std::free);
  EXPECT_EQ(string_map_load_encrypted_file(back, path_.c_str(), key,
                                           sizeof key - 1, BuildText),
            0);
  EXPECT_EQ(Get(back, "k"), "secret value");
  // The key must never show up in the log.
  EXPECT_FALSE(Logged(key));
  string_map_destroy(back);

  // Read without the key, the record is no map: the file is kept aside.
  back = string_map_create(std::free);
  std::string bytes = kox::test::ReadFile(path_);
  // Read as a plain file, the encrypted record does not parse: the load returns 1 and the bytes
  // are copied unchanged to ".damaged".
  EXPECT_EQ(string_map_load_file(back, path_.c_str(), BuildText), 1);
  EXPECT_EQ(kox::test::ReadFile(path_ + ".damaged"), bytes);
  string_map_destroy(back);
}

TEST_F(MapFileTest, SaveEmptiesALeftoverTemporaryFile) {
  // A temporary file from an earlier failed rename, holding a record.
  kox::test::WriteFile(path_ + ".tmp",
                       RecordFile({Element("old", PDS_PDS, "")}));
  Put("k", "value");
  // The save starts the temporary file empty, so the leftover "old" record does not end up in the
  // saved file.
  ASSERT_EQ(string_map_save(map_, path_.c_str(), SerializeText), 0);
  EXPECT_EQ(kox::test::ReadFile(path_), OneEntryFile());
}

// A save that fails after its temporary file was made (the file system
// takes no more bytes, as on a full disk) leaves the old file whole and
// no temporary file behind.
TEST_F(MapFileTest, FailedSaveLeavesTheOldFile) {
  kox::test::WriteFile(path_, OneEntryFile());
  Put("other", "x");
  {
    kox::test::FileSizeLimit full(20);  // the header, not the record
    // The save fails while writing the record, after the temporary file exists.
    EXPECT_NE(string_map_save(map_, path_.c_str(), SerializeText), 0);
  }
  EXPECT_EQ(kox::test::ReadFile(path_), OneEntryFile());
  EXPECT_TRUE(kox::test::TemporaryNames(Path("")).empty());
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  // The same when the rename fails (a folder where the file goes).
  const std::string folder = Path("folder.pds");
  // A folder holding a file stands where the saved file should go, so the rename fails and the
  // folder stays as it was.
  std::filesystem::create_directories(folder + "/inner");
  EXPECT_NE(string_map_save(map_, folder.c_str(), SerializeText), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inner"));
  EXPECT_TRUE(kox::test::TemporaryNames(Path("")).empty());
}

TEST_F(MapFileTest, SavePathMustLeaveRoomForTheTemporaryName) {
  // The path is 1020 characters long, so with ".tmp" added the temporary name would be 1024.
  std::string long_path = Path(std::string(1020 - Path("").size(), 'p'));
  ASSERT_EQ(long_path.size(), 1020u);
  Put("k", "v");
  // The save refuses with 1 before making any temporary file.
  EXPECT_EQ(string_map_save(map_, long_path.c_str(), SerializeText), 1);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(long_path + ".tmp", ec));
  // A null map and a null serializer are each refused with 1.
  EXPECT_EQ(string_map_save(nullptr, path_.c_str(), SerializeText), 1);
  EXPECT_EQ(string_map_save(map_, path_.c_str(), nullptr), 1);
}

TEST_F(MapFileTest, LoadOfAMissingFileCreatesAnEmptyOne) {
  // Loading a missing file returns 1, writes an empty record file in its place and keeps nothing
  // aside, since nothing was damaged.
  EXPECT_EQ(string_map_load_file(map_, path_.c_str(), BuildText), 1);
  EXPECT_EQ(kox::test::ReadFile(path_), RecordFile({}));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".damaged"));
  EXPECT_EQ(string_map_load_file(nullptr, path_.c_str(), BuildText), 1);
}

TEST_F(MapFileTest, DamagedFilesAreKeptAsideAndTheRestLoaded) {
  // One record with three entries, the middle one a text instead of a PDS.
  const std::string good = Element("a", PDS_PDS, TextElement("v", "A"));
  const std::string bad = TextElement("b", "not a PDS");
  const std::string last = Element("c", PDS_PDS, TextElement("v", "C"));
  std::string whole = RecordFile({good + bad + last});
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> loaded;
  };
  // A cut record, a changed byte at offset 8 (which the case name calls the count), bytes after
  // the record and a file that is no record at all each load nothing. An entry that is not a PDS
  // only drops itself, so "a" and "c" load. Every case returns 1, logs the damage and keeps the
  // bytes under ".damaged".
  const Case cases[] = {
      {"cut short", whole.substr(0, whole.size() - 5), {}},
      {"count too high",
       whole.substr(0, 8) + std::string("\x02", 1) + whole.substr(9),
       {}},
      {"bytes left over", whole + "xyz", {}},
      {"an entry not a PDS", whole, {"a", "c"}},
      {"no record file", std::string(40, 'x'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kox::test::WriteFile(path_, c.bytes);
    // The previous case's ".damaged" file and entries are removed, so each case is checked on its
    // own.
    std::filesystem::remove(path_ + ".damaged");
    string_map_clear(map_);
    EXPECT_EQ(string_map_load_file(map_, path_.c_str(), BuildText), 1);
    EXPECT_EQ(string_map_size(map_), c.loaded.size());
    for (const std::string& key : c.loaded)
      EXPECT_NE(Get(map_, key.c_str()), "(absent)");
    EXPECT_EQ(kox::test::ReadFile(path_ + ".damaged"), c.bytes);
    EXPECT_TRUE(Logged("is damaged"));
    // The next save loses nothing of what was kept aside.
    ASSERT_EQ(string_map_save(map_, path_.c_str(), SerializeText), 0);
    EXPECT_EQ(kox::test::ReadFile(path_ + ".damaged"), c.bytes);
  }
}

}  // namespace
}  // namespace metricbase
