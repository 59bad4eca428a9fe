// The PDS container, typed values, tables and value lists, fed and checked
// byte by byte.
#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kox/pds.h"
#include "pds/pds.h"
#include "tests/support/pds_elements.h"

// Huge requests must fail with NULL (not abort) so that growth failures can
// be provoked under AddressSanitizer too.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using kox::UniquePds;
using kox::test::Elem;
using kox::test::FirstWithKey;
using kox::test::Placed;

using std::string_literals::operator""s;

UniquePds Make() { return UniquePds(pdsCreate()); }

std::string Bytes(const PDS* p) {
  return p->buffer == nullptr ? std::string()
                              : std::string(p->buffer, p->used);
}

struct Freer {
  void operator()(void* p) const { std::free(p); }
};

// Every element of the PDS's bytes, by a walk that trusts them (no index,
// no cache): what keyed reads are checked against.
std::vector<Placed> WalkBytes(const PDS* p) {
  std::vector<Placed> all;
  for (uint64_t at = 0; at < p->used;) {
    char* e = p->buffer + at;
    char* type_text = e + std::strlen(e) + 1;
    char* size_text = type_text + std::strlen(type_text) + 1;
    char* data = size_text + std::strlen(size_text) + 1;
    const int64_t size = std::atol(size_text);
    all.push_back({e, e, std::atoi(type_text), size,
                   size == 0 ? nullptr : data});
    at = static_cast<uint64_t>(data + size - p->buffer);
  }
  return all;
}

// ---- Encoding ----------------------------------------------------------

TEST(PdsEncoding, ElementBytesFollowTheRules) {
  // "a", type 7, data "x" NUL: eight bytes 61 00 37 00 32 00 78 00.
  UniquePds p = Make();
  ASSERT_EQ(pdsPut(p.get(), PDS_PCH, "a", "x", 0), 0);
  EXPECT_EQ(Bytes(p.get()), "a\0" "7\0" "2\0" "x\0"s);
  EXPECT_EQ(p->used, 8u);
  EXPECT_EQ(p->capacity, 1024u);
  EXPECT_EQ(p->write_end, p->buffer + 8);
}

TEST(PdsEncoding, TypedWritersTable) {
  struct Case {
    const char* name;
    std::function<int(PDS*)> put;
    std::string bytes;
  };
  const int32_t ints[] = {4, -1};
  const double doubles[] = {0.25};
  const char* texts[] = {"x", nullptr};
  std::vector<Case> cases = {
      {"int", [](PDS* p) { return pdsPut_INT(p, "k", -5); },
       Elem("k", 1, "-5\0"s)},
      {"long keeps 32 bits",
       [](PDS* p) { return pdsPut_LONG(p, "k", INT32_MIN); },
       Elem("k", 1, "-2147483648\0"s)},
      {"size as 32 bits",
       [](PDS* p) { return pdsPut_SIZE(p, "k", (size_t{1} << 32) + 9); },
       Elem("k", 1, "9\0"s)},
      {"time", [](PDS* p) { return pdsPut_TIME(p, "k", 1700000000); },
       Elem("k", 1, "1700000000\0"s)},
      {"double six decimals", [](PDS* p) { return pdsPut_F(p, "k", 1.5); },
       Elem("k", 16, "1.500000\0"s)},
      {"double rounding", [](PDS* p) { return pdsPut_F(p, "k", -2.0000005); },
       Elem("k", 16, "-2.000001\0"s)},
      {"double rounding down",
       [](PDS* p) { return pdsPut_F(p, "k", 0.0000005); },
       Elem("k", 16, "0.000000\0"s)},
      {"double large", [](PDS* p) { return pdsPut_F(p, "k", 1e20); },
       Elem("k", 16, "100000000000000000000.000000\0"s)},
      {"int64 halves",
       [](PDS* p) { return pdsPut_INT64(p, "k", (uint64_t{1} << 32) + 7); },
       Elem("k", 27, "7.1\0"s)},
      {"text", [](PDS* p) { return pdsPut_PCH(p, "k", "hi"); },
       Elem("k", 7, "hi\0"s)},
      {"null text", [](PDS* p) { return pdsPut_PCH(p, "k", nullptr); },
       Elem("k", 7, "")},
      {"rgch explicit size",
       [](PDS* p) { return pdsPut_RGCH(p, "k", "abcdef", 3); },
       Elem("k", 9, "abc")},
      {"rgch size past the text",
       [](PDS* p) { return pdsPut_RGCH(p, "k", "ab", 50); },
       Elem("k", 9, "ab\0"s)},
      {"void", [](PDS* p) { return pdsPut_VOID(p, "k", "\0\1\2", 3); },
       Elem("k", 22, "\0\1\2"s)},
      {"separator",
       [](PDS* p) { return pdsPut(p, PDS_SEP, "k", "zz", 2); },
       Elem("k", 23, "PDS_SEP\0"s)},
      {"int array",
       [&](PDS* p) { return pdsPut(p, PDS_PI, "k", ints, 2); },
       Elem("k", 2, "4\0-1\0"s)},
      {"null int array gives zeros",
       [](PDS* p) { return pdsPut(p, PDS_PI, "k", nullptr, 2); },
       Elem("k", 2, "0\0" "0\0"s)},
      {"double array",
       [&](PDS* p) { return pdsPut(p, PDS_PF, "k", doubles, 1); },
       Elem("k", 17, "0.250000\0"s)},
      {"text table",
       [&](PDS* p) { return pdsPut_PPCH(p, "k", texts); },
       Elem("k", 8, Elem("0", 7, "x\0"s), true)},
      {"int table",
       [&](PDS* p) {
         const int32_t v[] = {5, 6, 0};
         return pdsPut_PPI(p, "k", v);
       },
       Elem("k", 3, Elem("0", 2, "5\0"s) + Elem("1", 2, "6\0"s), true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniquePds p = Make();
    ASSERT_EQ(c.put(p.get()), 0);
    EXPECT_EQ(p->last_error, 0);
    EXPECT_EQ(Bytes(p.get()), c.bytes);
  }
}

TEST(PdsEncoding, TableSizeTextHasNineDigits) {
  UniquePds p = Make();
  UniquePds entries = Make();
  std::string data(42 - 8, 'q');  // entry "0\0" "22\0" "34\0" ... = 42
  ASSERT_EQ(pdsPut(entries.get(), PDS_VOID, "0", data.data(), data.size()),
            0);
  ASSERT_EQ(entries->used, 42u);
  ASSERT_EQ(pdsPut_PPDS(p.get(), "t", entries.get()), 0);
  EXPECT_EQ(Bytes(p.get()), "t\0" "24\0" "000000042\0"s + Bytes(entries.get()));
}

TEST(PdsEncoding, RefusedTypesAndArguments) {
  UniquePds p = Make();
  for (int type : {0, 6, 11, 15, 18, 19, 20, 24, 25, 26, 28, -1}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(pdsPut(p.get(), type, "k", "x", 1), 1);
    EXPECT_EQ(p->last_error, PDS_ERR_ARG);
  }
  EXPECT_EQ(pdsPut_INT(p.get(), "", 1), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_ARG);
  EXPECT_EQ(pdsPut_INT(p.get(), nullptr, 1), 1);
  EXPECT_EQ(pdsPut_VOID(p.get(), "k", nullptr, 3), 1);
  EXPECT_EQ(pdsPut_PDS(p.get(), "k", nullptr), 1);
  EXPECT_EQ(pdsPut_PPDS(p.get(), "k", nullptr), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_ARG);
  EXPECT_EQ(p->used, 0u);
  EXPECT_EQ(pdsPut_INT(nullptr, "k", 1), 1);
}

TEST(PdsEncoding, NumberTextsIgnoreTheProcessLocale) {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8",
                         "C.UTF-8"};
  const char* chosen = nullptr;
  for (const char* n : names) {
    if (std::setlocale(LC_ALL, n) != nullptr) {
      chosen = n;
      break;
    }
  }
  UniquePds p = Make();
  ASSERT_EQ(pdsPut_F(p.get(), "d", 1234.5), 0);
  ASSERT_EQ(pdsPut_INT(p.get(), "i", 1234567), 0);
  std::setlocale(LC_ALL, "C");
  double d = 0;
  EXPECT_EQ(Bytes(p.get()),
            Elem("d", 16, "1234.500000\0"s) + Elem("i", 1, "1234567\0"s))
      << (chosen ? chosen : "no other locale installed");
  if (chosen != nullptr) std::setlocale(LC_ALL, chosen);
  EXPECT_EQ(pdsGet_F(p.get(), "d", &d), 0);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(d, 1234.5);
}

TEST(PdsEncoding, NumberTextsMatchTheCLibrary) {
  std::setlocale(LC_ALL, "C");
  char text[kox::kNumberTextSize];
  char expected[kox::kNumberTextSize];
  for (int64_t v :
       {int64_t{0}, int64_t{9}, int64_t{10}, int64_t{99}, int64_t{100},
        int64_t{9999}, int64_t{10000}, int64_t{99999}, int64_t{100000},
        int64_t{1700000000}, int64_t{-1}, int64_t{-5}, int64_t{INT32_MAX},
        int64_t{INT32_MIN}, INT64_MAX, INT64_MIN}) {
    std::snprintf(expected, sizeof(expected), "%lld",
                  static_cast<long long>(v));
    EXPECT_EQ(kox::FormatInt(v, text), std::strlen(expected));
    EXPECT_STREQ(text, expected);
  }
  for (double v : {0.0, -0.0, 1.5, 12.345678, 0.1, -2.5e-7, 1e15, 1e300,
                   123456789.123456789}) {
    std::snprintf(expected, sizeof(expected), "%f", v);
    kox::FormatDouble(v, text);
    EXPECT_STREQ(text, expected) << v;
  }
  // Random values of every magnitude around the short path's limit, exact
  // ties (multiples of 2^-7 millionths) and values next to half a millionth.
  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> exponent(-12.0, 11.0);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    double v = std::pow(10.0, exponent(random));
    values.push_back(i % 2 == 0 ? v : -v);
    values.push_back(std::nextafter(v, 0.0));
  }
  for (int k = -2000; k <= 2000; ++k) {
    values.push_back(k / 128.0);
    values.push_back(std::ldexp(k, -27) + 4e9 - 1);
    double half = (k + 0.5) * 1e-6;
    values.push_back(half);
    values.push_back(std::nextafter(half, 1.0));
    values.push_back(std::nextafter(half, -1.0));
  }
  for (double v : {4e9, std::nextafter(4e9, 0.0), 3999999999.9999995,
                   -3999999999.9999995, 0.0000005, 1e-320, -1e-320}) {
    values.push_back(v);
  }
  for (double v : values) {
    std::snprintf(expected, sizeof(expected), "%f", v);
    size_t length = kox::FormatDouble(v, text);
    ASSERT_STREQ(text, expected) << v;
    ASSERT_EQ(length, std::strlen(expected));
  }
  // Plain texts (the writers' form) and others, each read as strtod does.
  for (const char* t :
       {"12.345678", "0.100000", "-0.000000", "123456789.123456",
        "999999999999999", "9999999999999999", "0.30000000000000004", "1.",
        ".5", "-.5", "7", "1e5", " 2.5", "+3", "4.5x", "0.000001",
        "-12.345678", "1.2.3", ".", "", "12345678901234567",
        "1234567890123456.5", "0.1234567890123456", "0.123456789012345",
        "00000000000000001.5", "123456789012345.", "1\0" "5"}) {
    double got = kox::ParseDouble(t, t + std::strlen(t));
    double want = std::strtod(t, nullptr);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof(got)), 0) << t;
  }
  // Integers as strtoll reads them, clamped to 32 bits.
  for (const char* t :
       {"0", "7", "300", "1700000000", "2147483647", "2147483648",
        "-2147483648", "-2147483649", "12abc", "-", "", " 42",
        "000000000000000000123", "123456789012345678",
        "1234567890123456789", "99999999999999999999", "-0", "12345678",
        "-12345678", "123456789", "12345678x", "1234567x9", "1234:678",
        "1234/6789", "1234\xfa" "6789", "\xff" "2345678"}) {
    long long wide = std::strtoll(t, nullptr, 10);
    int32_t want = static_cast<int32_t>(
        wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : wide);
    EXPECT_EQ(kox::ParseInt32(t, t + std::strlen(t)), want) << t;
  }
}

// ---- Container ---------------------------------------------------------

TEST(PdsContainer, ConstructorsSetTheHandle) {
  UniquePds c(pdsCreateSize(100));
  EXPECT_EQ(c->capacity, 100u);
  EXPECT_EQ(c->initial_size, 100u);
  EXPECT_EQ(c->growth_step, 100u);
  EXPECT_EQ(c->flags & 0xFF, unsigned{PDS_FLAG_HEAP | PDS_FLAG_OWNED});
  EXPECT_EQ(c->cursor, c->buffer);

  EXPECT_EQ(std::string(c->buffer, 101), std::string(101, '\0'));

  // pdsCreate's buffer is not zero-filled; the byte after its (no) used
  // bytes and the one after its capacity are NULs.
  UniquePds fresh = Make();
  EXPECT_EQ(fresh->used, 0u);
  EXPECT_EQ(fresh->buffer[0], '\0');
  EXPECT_EQ(fresh->buffer[fresh->capacity], '\0');

  UniquePds none(pdsCreateSize(0));
  EXPECT_EQ(none->buffer, nullptr);
  EXPECT_EQ(none->flags & 0xFF, unsigned{PDS_FLAG_HEAP});
  EXPECT_EQ(pdsPut_INT(none.get(), "k", 1), 0);  // grows from nothing
  EXPECT_EQ(none->capacity, 8u);  // exactly what the element needs

  std::string bytes = Elem("a", 1, "1\0"s);
  UniquePds s(pdsSet(bytes.data(), bytes.size()));
  EXPECT_EQ(s->capacity, bytes.size());
  EXPECT_EQ(s->initial_size, 0u);
  EXPECT_EQ(s->index, nullptr);
  EXPECT_EQ(pdsSet(nullptr, 3), nullptr);
  UniquePds empty(pdsSet(nullptr, 0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->buffer, nullptr);

  UniquePds copy(pdsCopy(s.get(), nullptr));
  EXPECT_EQ(Bytes(copy.get()), bytes);
  EXPECT_NE(copy->buffer, s->buffer);
  EXPECT_NE(copy->index, nullptr);
  EXPECT_EQ(pdsCopy(nullptr, nullptr), nullptr);
  EXPECT_EQ(pdsDelete(nullptr), 1);
}

TEST(PdsContainer, GrowthFollowsTheRule) {
  UniquePds p = Make();
  // Fill up to exactly the capacity: "k\0" "22\0" "<n>\0" + data.
  std::string data(1024 - 10, 'z');
  ASSERT_EQ(pdsPut_VOID(p.get(), "k", data.data(), data.size()), 0);
  EXPECT_EQ(p->used, 1024u);
  EXPECT_EQ(p->capacity, 1024u);
  EXPECT_EQ(p->growth_count, 0u);
  ASSERT_EQ(pdsPut_VOID(p.get(), "l", "", 0), 0);  // 7 bytes more
  EXPECT_EQ(p->capacity, 4096u);
  EXPECT_EQ(p->growth_count, 1u);
  EXPECT_EQ(p->growth_step, 2048u);
  // Second growth: step 2048 x count 2 x 2 = 8192, plus the initial size.
  std::string big(4096, 'b');
  ASSERT_EQ(pdsPut_VOID(p.get(), "m", big.data(), big.size()), 0);
  EXPECT_EQ(p->capacity, 4096u + 1024u + 8192u);
  EXPECT_EQ(p->growth_step, 8192u);
  void* out = nullptr;
  size_t size = 0;
  ASSERT_EQ(pdsGet_VOID(p.get(), "k", &out, &size), 0);
  EXPECT_EQ(std::string(static_cast<char*>(out), size), data);
  std::free(out);
  EXPECT_EQ(pdsCount(p.get()), 3);
}

TEST(PdsContainer, ReplacementInPlaceOrMovedToTheEnd) {
  UniquePds p = Make();
  pdsPut_PCH(p.get(), "a", "one");
  pdsPut_PCH(p.get(), "b", "two");
  pdsPut_PCH(p.get(), "c", "three");
  ASSERT_EQ(pdsCount(p.get()), 3);
  char* before = p->buffer;
  // Same type, same size: the data is replaced where it is.
  ASSERT_EQ(pdsPut_PCH(p.get(), "b", "TWO"), 0);
  EXPECT_EQ(Bytes(p.get()), Elem("a", 7, "one\0"s) + Elem("b", 7, "TWO\0"s) +
                                Elem("c", 7, "three\0"s));
  EXPECT_EQ(p->buffer, before);
  // Another size (or type): the old element goes, the new one is appended.
  ASSERT_EQ(pdsPut_PCH(p.get(), "a", "uno!"), 0);
  EXPECT_EQ(Bytes(p.get()), Elem("b", 7, "TWO\0"s) + Elem("c", 7, "three\0"s) +
                                Elem("a", 7, "uno!\0"s));
  ASSERT_EQ(pdsPut_INT(p.get(), "b", 12), 0);  // "12\0": also 3 bytes, type 1
  EXPECT_EQ(Bytes(p.get()), Elem("c", 7, "three\0"s) +
                                Elem("a", 7, "uno!\0"s) +
                                Elem("b", 1, "12\0"s));
  EXPECT_EQ(pdsCount(p.get()), 3);
  // An element of size 0 can be replaced too.
  ASSERT_EQ(pdsPut_PCH(p.get(), "z", nullptr), 0);
  ASSERT_EQ(pdsPut_PCH(p.get(), "z", nullptr), 0);
  ASSERT_EQ(pdsPut_PCH(p.get(), "z", "v"), 0);
  char* text = nullptr;
  ASSERT_EQ(pdsGet_CPCH(p.get(), "z", &text), 0);
  EXPECT_STREQ(text, "v");
  EXPECT_EQ(pdsCount(p.get()), 4);
}

// However the index came to be (built from bytes, grown by appends over
// several node blocks, rebuilt after a removal), a put of an existing key
// replaces it and a put of a new key is added once.
TEST(PdsContainer, EveryIndexedKeyIsReplacedNotDuplicated) {
  constexpr int kKeys = 300;
  auto key = [](int i) { return "key" + std::to_string(i * 7919 % 1000); };
  UniquePds built = Make();
  for (int i = 0; i < kKeys; ++i) pdsPut_INT(built.get(), key(i).c_str(), i);
  UniquePds from_bytes(pdsSet(built->buffer, built->used));
  UniquePds after_removal(pdsCopy(built.get(), nullptr));
  ASSERT_EQ(pdsRemove(after_removal.get(), key(0).c_str()), 0);
  pdsPut_INT(after_removal.get(), key(0).c_str(), 0);
  for (PDS* p : {built.get(), from_bytes.get(), after_removal.get()}) {
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_EQ(pdsPut_INT(p, key(i).c_str(), 100000 + i), 0);  // other size
      ASSERT_EQ(pdsPut_INT(p, key(i).c_str(), 200000 + i), 0);  // in place
    }
    EXPECT_EQ(pdsCount(p), kKeys);
    EXPECT_EQ(pdsPut_INT(p, "new", 1), 0);
    EXPECT_EQ(pdsCount(p), kKeys + 1);
    int32_t v = 0;
    ASSERT_EQ(pdsGet_INT(p, key(kKeys - 1).c_str(), &v), 0);
    EXPECT_EQ(v, 200000 + kKeys - 1);
  }
}

// Lookups try the element after the last one found first: reads in any
// order, across index blocks, after changes and over repeated keys in
// received bytes still find the first element with the key.
TEST(PdsContainer, LookupsFindTheFirstElementInAnyOrder) {
  constexpr int kKeys = 40;  // more nodes than the handle's own block holds
  auto key = [](int i) { return "k" + std::to_string(i); };
  UniquePds built = Make();
  for (int i = 0; i < kKeys; ++i) pdsPut_INT(built.get(), key(i).c_str(), i);
  UniquePds parsed(pdsSet(built->buffer, built->used));
  std::vector<int> order;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kKeys; ++i) order.push_back(i);  // in order, twice
  for (int i = kKeys - 1; i >= 0; --i) order.push_back(i);
  for (int i = 0; i < kKeys; ++i) order.push_back(i * 7 % kKeys);
  for (PDS* p : {built.get(), parsed.get()}) {
    for (int step = 0; step < 2; ++step) {
      for (int i : order) {
        int32_t v = -1;
        ASSERT_EQ(pdsGet_INT(p, key(i).c_str(), &v), 0) << key(i);
        ASSERT_EQ(v, i + step * 1000) << key(i);
      }
      // The same keys again after a removal, a longer value (the element
      // moves to the end) and a growth of the buffer.
      ASSERT_EQ(pdsRemove(p, key(3).c_str()), 0);
      for (int i = 0; i < kKeys; ++i)
        ASSERT_EQ(pdsPut_INT(p, key(i).c_str(), i + 1000), 0);
      std::string big(2000, 'x');
      ASSERT_EQ(pdsPut_VOID(p, "big", big.data(), big.size()), 0);
    }
    int32_t v = 0;
    EXPECT_EQ(pdsGet_INT(p, "k", &v), 1);
    EXPECT_EQ(p->last_error, PDS_ERR_NOT_FOUND);
  }

  // Received bytes may hold a key twice: the first is read, whatever was
  // read before it.
  std::string twice = Elem("a", PDS_I, "1\0"s) + Elem("b", PDS_I, "2\0"s) +
                      Elem("a", PDS_I, "3\0"s) + Elem("c", PDS_I, "4\0"s);
  UniquePds dup(pdsSet(twice.data(), twice.size()));
  for (const char* k : {"b", "a", "c", "a", "b", "a", "a"}) {
    int32_t v = 0;
    ASSERT_EQ(pdsGet_INT(dup.get(), k, &v), 0) << k;
    EXPECT_EQ(v, k[0] == 'a' ? 1 : k[0] == 'b' ? 2 : 4) << k;
  }
}

// The key summary of the index only ever ends a lookup early for a key
// that is absent: over many key sets, built by puts, received as bytes
// (some keys twice) and changed by removals, every read by key agrees with
// a plain walk over the bytes, and a put of a held key adds no element.
TEST(PdsContainer, LookupsAgreeWithAPlainWalk) {
  std::mt19937 random(7);
  auto some_key = [&random] {
    std::string k(1 + random() % 12, 'a');
    for (char& c : k) c = static_cast<char>('a' + random() % 6);
    return k;
  };
  // The data of the first element with `key`, read by a walk of the bytes.
  auto walk = [](const PDS* p, const std::string& key, int32_t* value) {
    for (uint64_t at = 0; at < p->used;) {
      const char* e = p->buffer + at;
      const size_t key_length = std::strlen(e);
      const char* type_text = e + key_length + 1;
      const char* size_text = type_text + std::strlen(type_text) + 1;
      const char* data = size_text + std::strlen(size_text) + 1;
      if (key == e) {
        *value = std::atoi(data);
        return true;
      }
      at = static_cast<uint64_t>(data + std::atol(size_text) - p->buffer);
    }
    return false;
  };
  auto agree = [&](PDS* p, const std::vector<std::string>& probes) {
    for (const std::string& k : probes) {
      int32_t want = 0, got = 0;
      const bool held = walk(p, k, &want);
      ASSERT_EQ(pdsGet_INT(p, k.c_str(), &got), held ? 0 : 1) << k;
      if (held) {
        ASSERT_EQ(got, want) << k;
      }
    }
  };
  for (int set = 0; set < 200; ++set) {
    const int keys = 1 + set % 70;
    std::vector<std::string> probes;
    UniquePds built = Make();
    for (int i = 0; i < keys; ++i) {
      probes.push_back(some_key());
      pdsPut_INT(built.get(), probes.back().c_str(), i);
    }
    for (int i = 0; i < 40; ++i) probes.push_back(some_key());
    const int count = pdsCount(built.get());
    for (const std::string& k : probes) {
      int32_t v = 0;
      if (walk(built.get(), k, &v)) pdsPut_INT(built.get(), k.c_str(), v);
    }
    ASSERT_EQ(pdsCount(built.get()), count);
    agree(built.get(), probes);
    // Received bytes with a key twice: the first one is read.
    std::string bytes(built->buffer, built->used);
    bytes += Elem(probes[0], PDS_I, "77\0"s);
    UniquePds received(pdsSet(bytes.data(), bytes.size()));
    agree(received.get(), probes);
    pdsRemove(received.get(), probes[set % keys].c_str());
    pdsRemove(built.get(), probes[set % keys].c_str());
    agree(received.get(), probes);
    agree(built.get(), probes);
  }
}

// Reads in buffer order take the index's guess (and what it remembers of
// appended elements), reads in reverse order the scan: both must find what a
// walk of the bytes finds after every kind of change to the bytes.
TEST(PdsContainer, KeyedReadsAgreeWithAWalkAfterEveryChange) {
  auto agree = [&](PDS* p, const char* step) {
    const std::vector<Placed> placed = WalkBytes(p);
    const std::vector<const Placed*> all = FirstWithKey(placed);
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < all.size(); ++i) {
        const Placed& w = *all[pass == 0 ? i : all.size() - 1 - i];
        char* text = nullptr;
        const bool is_text = w.type != PDS_PDS && w.type != PDS_VOID &&
                             (w.size == 0 || std::memchr(w.data, 0, w.size));
        ASSERT_EQ(pdsGet_CPCH(p, w.key.c_str(), &text), is_text ? 0 : 1)
            << step << " " << w.key;
        if (is_text) {
          ASSERT_EQ(text, w.data) << step << " " << w.key;
        }
        int32_t value = -1;
        const bool is_int = w.type == PDS_I && w.size > 0;
        ASSERT_EQ(pdsGet_INT(p, w.key.c_str(), &value), is_int ? 0 : 1)
            << step << " " << w.key;
        ASSERT_EQ(p->last_error, is_int ? PDS_ERR_NONE
                                 : w.size == 0 ? PDS_ERR_NOT_FOUND
                                               : PDS_ERR_TYPE)
            << step << " " << w.key;
        if (is_int) {
          ASSERT_EQ(value, std::atoi(w.data)) << step << " " << w.key;
        }
      }
    }
  };
  UniquePds p = Make();
  const std::string long_text(150, 'l');
  pdsPut_PCH(p.get(), "qos", "QOS_CPU");
  pdsPut_INT(p.get(), "n", 5);
  pdsPut_F(p.get(), "f", 1.5);
  pdsPut_PCH(p.get(), "long", long_text.c_str());
  pdsPut_VOID(p.get(), "v", "abc", 3);
  pdsPut_PCH(p.get(), "e", "");
  pdsPut_RGCH(p.get(), "r", "xy", 2);
  agree(p.get(), "built");
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "tab", "one"), 0);
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "tab", "two"), 0);
  agree(p.get(), "table size text rewritten");
  pdsPut_INT(p.get(), "after", 12);
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "tab", "three"), 0);
  agree(p.get(), "table moved to the end");
  pdsPut_INT(p.get(), "n", 6);
  agree(p.get(), "same size in place");
  pdsPut_PCH(p.get(), "qos", "QOS_CPU_USAGE_LONGER");
  agree(p.get(), "longer value");
  pdsPut_PCH(p.get(), "qos", "Q");
  agree(p.get(), "shorter value");
  pdsPut_PCH(p.get(), "n", "now text");
  agree(p.get(), "other type");
  pdsRemove(p.get(), "f");
  agree(p.get(), "removed");
  const uint64_t capacity = p->capacity;
  for (int i = 0; i < 60; ++i) {
    const std::string key = "grow" + std::to_string(i);
    pdsPut_PCH(p.get(), key.c_str(), "forty bytes of text, more or less, here");
  }
  ASSERT_GT(p->capacity, capacity);
  agree(p.get(), "grown");
  pdsPut_INT(p.get(), "grow7", 1700000000);
  pdsPut_INT(p.get(), "fresh", 1);
  agree(p.get(), "after growth");
  ASSERT_EQ(pdsTrim(p.get()), 0);
  agree(p.get(), "trimmed");
  pdsPut_INT(p.get(), "last", 9);
  agree(p.get(), "after trim");
}

// Bytes from a peer or a file may hold a key more than once. Whatever
// changes follow (puts that replace in place or move the first element to
// the end, table entries, removals, copies, parses of the bytes), a keyed
// read gives the first element with the key in walk order, every time and
// in any order of reads.
TEST(PdsContainer, RepeatedKeysReadTheFirstElementAfterEveryChange) {
  auto agree = [&](PDS* p, const std::string& step) {
    const std::vector<Placed> all = WalkBytes(p);
    const std::vector<const Placed*> first = FirstWithKey(all);
    // In walk order, in reverse, and each key four times in a row.
    std::vector<const Placed*> order(first);
    order.insert(order.end(), first.rbegin(), first.rend());
    for (const Placed* f : first) order.insert(order.end(), 4, f);
    for (const Placed* f : order) {
      const std::string what = step + ": " + f->key;
      int32_t type = -1;
      int64_t size = -1;
      char* data = nullptr;
      ASSERT_EQ(kox::_pdsSearch(p, f->key.c_str(), &type, &size, &data), f->at)
          << what;
      ASSERT_EQ(data, f->data) << what;
      char* text = nullptr;
      if (f->type == PDS_PCH || f->type == PDS_I) {
        ASSERT_EQ(pdsGet_CPCH(p, f->key.c_str(), &text), 0) << what;
        ASSERT_EQ(text, f->data) << what;
      }
      if (f->type == PDS_PPCH && f->size > 0) {
        // Entry 0 is the first element of that table's data.
        ASSERT_EQ(pdsGetTable(p, PDS_CPCH, f->key.c_str(), 0, &text), 0)
            << what;
        char* entry_type = f->data + std::strlen(f->data) + 1;
        char* entry_size = entry_type + std::strlen(entry_type) + 1;
        ASSERT_EQ(text, entry_size + std::strlen(entry_size) + 1) << what;
      }
    }
  };

  const std::string table_a = Elem("0", PDS_PCH, "a\0"s);
  const std::string table_b = Elem("0", PDS_PCH, "b\0"s);
  // Past the handle's own index block and its key summary.
  std::string many, some;
  for (int i = 0; i < 40; ++i) {
    many += Elem("m" + std::to_string(i), PDS_I, std::to_string(i) + '\0');
    if (i == 4) some = many;
  }
  struct Layout {
    const char* name;
    std::string bytes;
  };
  const Layout layouts[] = {
      {"twice in a row", Elem("k", PDS_PCH, "A\0"s) + Elem("k", PDS_PCH, "X\0"s)},
      {"twice apart", Elem("k", PDS_PCH, "A\0"s) + Elem("z", PDS_I, "1\0"s) +
                          Elem("k", PDS_PCH, "X\0"s)},
      {"three times", Elem("k", PDS_PCH, "A\0"s) + Elem("k", PDS_I, "5\0"s) +
                          Elem("k", PDS_PCH, "XYZ\0"s)},
      {"two tables", Elem("k", PDS_PPCH, table_a, true) +
                         Elem("z", PDS_I, "1\0"s) +
                         Elem("k", PDS_PPCH, table_b, true)},
      {"text then table", Elem("k", PDS_PCH, "A\0"s) +
                              Elem("k", PDS_PPCH, table_b, true)},
      {"table then text", Elem("k", PDS_PPCH, table_a, true) +
                              Elem("k", PDS_PCH, "X\0"s)},
      {"among many", many + Elem("k", PDS_PCH, "A\0"s) + some +
                         Elem("k", PDS_PCH, "X\0"s) + Elem("m3", PDS_I, "9\0"s)},
  };
  using Change = std::function<void(UniquePds&)>;
  struct Operation {
    const char* name;
    Change change;
  };
  const Operation operations[] = {
      {"put of the same size", [](UniquePds& p) { pdsPut_PCH(p.get(), "k", "B"); }},
      {"put of another size",
       [](UniquePds& p) { pdsPut_PCH(p.get(), "k", "hello"); }},
      {"put of another type", [](UniquePds& p) { pdsPut_INT(p.get(), "k", 7); }},
      {"table entry", [](UniquePds& p) { pdsPutTable(p.get(), PDS_PCH, "k", "e"); }},
      {"removal", [](UniquePds& p) { pdsRemove(p.get(), "k"); }},
      {"put of a new key", [](UniquePds& p) { pdsPut_PCH(p.get(), "new", "v"); }},
      {"copy", [](UniquePds& p) { p.reset(pdsCopy(p.get(), nullptr)); }},
      {"parse", [](UniquePds& p) { p.reset(pdsSet(p->buffer, p->used)); }},
  };
  for (const Layout& layout : layouts) {
    // Every operation alone, on bytes held as a copy and as a view.
    for (const Operation& op : operations) {
      for (bool view : {false, true}) {
        UniquePds p(view ? pdsMap(nullptr, layout.bytes.data(),
                                  layout.bytes.size())
                         : pdsSet(layout.bytes.data(), layout.bytes.size()));
        const std::string step =
            std::string(layout.name) + (view ? ", view, " : ", ") + op.name;
        agree(p.get(), step + " (before)");
        op.change(p);
        agree(p.get(), step);
      }
    }
    // Then all of them, twice over, on one PDS.
    UniquePds p(pdsSet(layout.bytes.data(), layout.bytes.size()));
    for (int round = 0; round < 2; ++round) {
      for (const Operation& op : operations) {
        op.change(p);
        agree(p.get(), std::string(layout.name) + ", in turn, " + op.name);
      }
    }
  }
}

// The bytes such changes leave: a put replaces the first element with the
// key (in place, or removed and appended), and a table entry goes into the
// table that was the first element with the key, now last.
TEST(PdsContainer, RepeatedKeysChangeTheFirstElement) {
  const std::string x = Elem("k", PDS_PCH, "X\0"s);
  UniquePds p(pdsSet((Elem("k", PDS_PCH, "A\0"s) + x).data(), 12 + x.size()));
  ASSERT_EQ(pdsPut_PCH(p.get(), "k", "hello"), 0);
  EXPECT_EQ(Bytes(p.get()), x + Elem("k", PDS_PCH, "hello\0"s));
  char* text = nullptr;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(pdsGet_CPCH(p.get(), "k", &text), 0);
    EXPECT_STREQ(text, "X");
  }

  const std::string table_a = Elem("0", PDS_PCH, "a\0"s);
  const std::string table_b = Elem("0", PDS_PCH, "b\0"s);
  const std::string z = Elem("z", PDS_I, "1\0"s);
  const std::string two_tables = Elem("t", PDS_PPCH, table_a, true) + z +
                                 Elem("t", PDS_PPCH, table_b, true);
  p.reset(pdsSet(two_tables.data(), two_tables.size()));
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "new"), 0);
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "newer"), 0);
  EXPECT_EQ(Bytes(p.get()),
            z + Elem("t", PDS_PPCH, table_b, true) +
                Elem("t", PDS_PPCH,
                     table_a + Elem("1", PDS_PCH, "new\0"s) +
                         Elem("2", PDS_PCH, "newer\0"s),
                     true));
  ASSERT_EQ(pdsGetTable(p.get(), PDS_CPCH, "t", 0, &text), 0);
  EXPECT_STREQ(text, "b");
  EXPECT_EQ(pdsGetTable(p.get(), PDS_CPCH, "t", 1, &text), PDS_ERR_NOT_FOUND);

  // The first element is the table, though a put of the text came later.
  const std::string text_then_table =
      Elem("t", PDS_PCH, "x\0"s) + Elem("t", PDS_PPCH, table_b, true);
  p.reset(pdsSet(text_then_table.data(), text_then_table.size()));
  ASSERT_EQ(pdsPut_PCH(p.get(), "t", "longer"), 0);
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "new"), 0);
  EXPECT_EQ(Bytes(p.get()),
            Elem("t", PDS_PCH, "longer\0"s) +
                Elem("t", PDS_PPCH, table_b + Elem("1", PDS_PCH, "new\0"s),
                     true));
  // Now a text comes first: refused, nothing changed.
  const std::string before = Bytes(p.get());
  pdsPut_INT(p.get(), "z", 1);
  pdsRemove(p.get(), "z");
  EXPECT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "refused"), PDS_ERR_TYPE);
  EXPECT_EQ(Bytes(p.get()), before);

  // A foreign table with a short size text, written again at the end.
  const std::string short_tables = "t\0" "8\0" "8\0"s + table_a + z +
                                   Elem("t", PDS_PPCH, table_b, true);
  p.reset(pdsSet(short_tables.data(), short_tables.size()));
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "new"), 0);
  EXPECT_EQ(Bytes(p.get()),
            z + Elem("t", PDS_PPCH, table_b, true) +
                Elem("t", PDS_PPCH, table_a + Elem("1", PDS_PCH, "new\0"s),
                     true));
}

// Keyed reads take what the index remembers of most elements; whatever the
// number texts look like (leading zeros, signs, blanks, large type codes,
// sizes of any length), a long key or a table, a keyed read gives what a
// walk gives, read from bytes held as a copy or a view, or written by puts.
TEST(PdsContainer, KeyedReadsAgreeWithTheWalkWhateverTheTexts) {
  const std::string long_key(70000, 'k');
  const std::string long_text(150, 't');
  const std::string table = Elem("0", PDS_PCH, "a\0"s);
  // key, type text, size text, data
  struct Raw {
    std::string key, type, size, data;
  };
  const std::vector<Raw> raws = {
      {"plain", "7", "3", "ab\0"s},
      {"zeros", "07", "03", "cd\0"s},
      {"zero size", "7", "0", ""},
      {"nine digits", "7", "000000003", "ef\0"s},
      {"signs", "+1", "+3", "12\0"s},
      {"blanks", " 1", " 3", "34\0"s},
      {"big type", "300", "3", "gh\0"s},
      {"negative type", "-4", "3", "ij\0"s},
      {"long size", "7", "151", long_text + '\0'},
      {"table", "8", "000000008", table},
      {long_key, "1", "3", "56\0"s},
      {"tail", "1", "2", "9\0"s},
  };
  std::string bytes;
  for (const Raw& r : raws)
    bytes += r.key + '\0' + r.type + '\0' + r.size + '\0' + r.data;
  // The same elements written by puts (where a put can write them).
  UniquePds put = Make();
  pdsPut_PCH(put.get(), "plain", "ab");
  pdsPut_PCH(put.get(), "zero size", nullptr);
  pdsPut_PCH(put.get(), "long size", long_text.c_str());
  pdsPutTable(put.get(), PDS_PCH, "table", "a");
  pdsPut_INT(put.get(), long_key.c_str(), 56);
  pdsPut_INT(put.get(), "tail", 9);

  auto agree = [&](PDS* p, const std::string& how, int* elements) {
    pdsRewind(p);
    char* key = nullptr;
    int32_t type = 0;
    int64_t size = 0;
    char* data = nullptr;
    *elements = 0;
    while (pdsGetNext(p, &key, &type, &size, &data) == 0) {
      ++*elements;
      const std::string k = key;
      const std::string what = how + ": " + k.substr(0, 20);
      for (int twice = 0; twice < 2; ++twice) {
        int32_t t = -1;
        int64_t z = -1;
        char* d = nullptr;
        ASSERT_EQ(kox::_pdsSearch(p, k.c_str(), &t, &z, &d), key) << what;
        EXPECT_EQ(t, type) << what;
        EXPECT_EQ(z, size) << what;
        EXPECT_EQ(d, data) << what;
        char* text = nullptr;
        const bool is_text = type != PDS_PDS && type != PDS_VOID &&
                             (size == 0 || data[size - 1] == '\0');
        ASSERT_EQ(pdsGet_CPCH(p, k.c_str(), &text), is_text ? 0 : 1) << what;
        if (is_text) {
          EXPECT_EQ(text, data) << what;
        }
        int32_t i = -1;
        const int got = pdsGet_INT(p, k.c_str(), &i);
        EXPECT_EQ(got, type == PDS_I && size > 0 ? 0 : 1) << what;
        if (got == 0) {
          EXPECT_EQ(i, std::atoi(data)) << what;
        }
      }
    }
  };
  int elements = 0;
  UniquePds copy(pdsSet(bytes.data(), bytes.size()));
  agree(copy.get(), "copy", &elements);
  EXPECT_EQ(elements, static_cast<int>(raws.size()));
  UniquePds view(pdsMap(nullptr, bytes.data(), bytes.size()));
  agree(view.get(), "view", &elements);
  EXPECT_EQ(elements, static_cast<int>(raws.size()));
  agree(put.get(), "put", &elements);
  EXPECT_EQ(elements, 6);
  // The long key and the table read back by their readers, the key also
  // put into a PDS with room for it (no growth on the way).
  UniquePds roomy(pdsCreateSize(2 * long_key.size()));
  pdsPut_INT(roomy.get(), "before", 1);
  pdsPut_INT(roomy.get(), long_key.c_str(), 56);
  agree(roomy.get(), "roomy", &elements);
  EXPECT_EQ(elements, 2);
  for (PDS* p : {put.get(), roomy.get()}) {
    int32_t v = 0;
    ASSERT_EQ(pdsGet_INT(p, long_key.c_str(), &v), 0);
    EXPECT_EQ(v, 56);
  }
  char* text = nullptr;
  ASSERT_EQ(pdsGetTable(view.get(), PDS_CPCH, "table", 0, &text), 0);
  EXPECT_STREQ(text, "a");
}

TEST(PdsContainer, FailedGrowthOfAReplacementKeepsTheOldElement) {
  UniquePds p = Make();
  pdsPut_PCH(p.get(), "a", "old");
  pdsPut_PCH(p.get(), "b", "other");
  std::string before = Bytes(p.get());
  uint64_t capacity = p->capacity;
  // An initial size no allocator can give makes the next growth fail.
  p->initial_size = uint64_t{1} << 62;
  std::string big(2000, 'n');
  EXPECT_EQ(pdsPut_PCH(p.get(), "a", big.c_str()), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_NO_MEMORY);
  EXPECT_EQ(Bytes(p.get()), before);
  EXPECT_EQ(p->capacity, capacity);
  char* text = nullptr;
  ASSERT_EQ(pdsGet_CPCH(p.get(), "a", &text), 0);
  EXPECT_STREQ(text, "old");
  // A replacement that fits only once the old element is gone does not
  // grow: "a\0" "7\0" "1003\0" + 1003 bytes = 1024 - 12 (element b).
  p->initial_size = 1024;
  std::string fits(1002, 'f');
  ASSERT_EQ(pdsPut_PCH(p.get(), "a", fits.c_str()), 0);
  EXPECT_EQ(p->capacity, capacity);
  EXPECT_EQ(p->used, p->capacity);
}

TEST(PdsContainer, RemoveRewindsAndKeepsOrder) {
  UniquePds p = Make();
  pdsPut_INT(p.get(), "a", 1);
  pdsPut_INT(p.get(), "b", 2);
  pdsPut_INT(p.get(), "c", 3);
  ASSERT_EQ(pdsGetNext(p.get(), nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(pdsRemove(p.get(), "b"), 0);
  EXPECT_EQ(p->cursor, p->buffer);
  EXPECT_EQ(Bytes(p.get()), Elem("a", 1, "1\0"s) + Elem("c", 1, "3\0"s));
  EXPECT_EQ(pdsRemove(p.get(), "b"), 1);
  EXPECT_EQ(pdsRemove(p.get(), nullptr), 1);
  EXPECT_EQ(pdsRemove(nullptr, "a"), 1);
  int32_t v = 0;
  ASSERT_EQ(pdsGet_INT(p.get(), "c", &v), 0);
  EXPECT_EQ(v, 3);

  // Without an index yet (bytes from outside).
  std::string bytes = Elem("x", 7, "1\0"s) + Elem("y", 7, "2\0"s);
  UniquePds s(pdsSet(bytes.data(), bytes.size()));
  ASSERT_EQ(pdsRemove(s.get(), "x"), 0);
  EXPECT_EQ(Bytes(s.get()), Elem("y", 7, "2\0"s));
}

TEST(PdsContainer, SequentialReads) {
  UniquePds empty = Make();
  EXPECT_EQ(pdsGetNext(empty.get(), nullptr, nullptr, nullptr, nullptr), 1);
  UniquePds none(pdsCreateSize(0));
  EXPECT_EQ(pdsGetNext(none.get(), nullptr, nullptr, nullptr, nullptr), 1);

  UniquePds p = Make();
  pdsPut_INT(p.get(), "a", 1);
  pdsPut_PCH(p.get(), "b", nullptr);
  pdsPut_PCH(p.get(), "c", "t");
  std::vector<std::string> keys;
  char* key = nullptr;
  int32_t type = 0;
  int64_t size = -1;
  char* data = nullptr;
  while (pdsGetNext(p.get(), &key, &type, &size, &data) == 0) {
    keys.push_back(key);
    if (keys.back() == "b") {
      EXPECT_EQ(size, 0);
      EXPECT_EQ(data, nullptr);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(type, PDS_PCH);
  EXPECT_EQ(pdsRewind(p.get()), 0);
  // A keyed read leaves the cursor; a read without a key moves it.
  int32_t v = 0;
  ASSERT_EQ(pdsGet_INT(p.get(), "a", &v), 0);
  EXPECT_EQ(p->cursor, p->buffer);
  ASSERT_EQ(pdsGet(p.get(), PDS_I, nullptr, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_NE(p->cursor, p->buffer);
}

TEST(PdsContainer, OwnershipOfBuffers) {
  std::string bytes = Elem("a", 1, "7\0"s);
  std::vector<char> caller(bytes.begin(), bytes.end());
  UniquePds view(pdsSetBuffer(caller.data(), caller.size(), 0));
  int32_t v = 0;
  ASSERT_EQ(pdsGet_INT(view.get(), "a", &v), 0);
  EXPECT_EQ(v, 7);
  view.reset();  // the caller's bytes stay
  EXPECT_EQ(std::string(caller.begin(), caller.end()), bytes);

  char* owned = static_cast<char*>(std::malloc(bytes.size()));
  std::memcpy(owned, bytes.data(), bytes.size());
  UniquePds own(pdsSetBuffer(owned, bytes.size(), 1));  // freed by pdsDelete
  EXPECT_EQ(own->flags & 0xFF, unsigned{PDS_FLAG_HEAP | PDS_FLAG_OWNED});

  // pdsMap onto a handle that owned its buffer frees that buffer (the leak
  // checker of the sanitizer build catches a miss).
  UniquePds p = Make();
  pdsPut_INT(p.get(), "q", 1);
  ASSERT_EQ(pdsMap(p.get(), bytes.data(), bytes.size()), p.get());
  EXPECT_EQ(p->flags & PDS_FLAG_OWNED, 0u);
  EXPECT_EQ(p->index, nullptr);
  ASSERT_EQ(pdsGet_INT(p.get(), "a", &v), 0);
  EXPECT_EQ(pdsGet_INT(p.get(), "q", &v), 1);
}

TEST(PdsContainer, BorrowedBytesAreNeverWritten) {
  std::string bytes = Elem("a", 7, "one\0"s) + Elem("b", 7, "two\0"s);
  const std::string original = bytes;
  using Change = std::function<int(PDS*)>;
  std::vector<std::pair<const char*, Change>> changes = {
      {"append", [](PDS* p) { return pdsPut_INT(p, "c", 3); }},
      {"replace in place", [](PDS* p) { return pdsPut_PCH(p, "a", "ONE"); }},
      {"remove", [](PDS* p) { return pdsRemove(p, "a"); }},
      {"reset then append",
       [](PDS* p) { return pdsReset(p) + pdsPut_INT(p, "c", 3); }},
      {"trim", [](PDS* p) { return pdsTrim(p); }},
      {"table", [](PDS* p) { return pdsPutTable(p, PDS_PCH, "t", "x"); }},
  };
  for (auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    UniquePds view(pdsMap(nullptr, bytes.data(), bytes.size()));
    ASSERT_EQ(change(view.get()), 0);
    EXPECT_EQ(bytes, original);
    EXPECT_NE(view->buffer, bytes.data());
    EXPECT_NE(view->flags & PDS_FLAG_OWNED, 0u);
  }
  UniquePds mapped(pdsMap(nullptr, bytes.data(), bytes.size()));
  ASSERT_EQ(pdsPut_INT(mapped.get(), "c", 3), 0);
  EXPECT_EQ(Bytes(mapped.get()), original + Elem("c", 1, "3\0"s));
  EXPECT_EQ(mapped->capacity, original.size() + 8);
}

TEST(PdsContainer, InPlaceViewsLeaveTheirParentAlone) {
  UniquePds inner = Make();
  pdsPut_PCH(inner.get(), "x", "1");
  UniquePds outer = Make();
  pdsPut_PDS(outer.get(), "n", inner.get());
  pdsPut_INT(outer.get(), "after", 5);
  std::string before = Bytes(outer.get());
  PDS* view = nullptr;
  ASSERT_EQ(pdsGet_CPDS(outer.get(), "n", &view), 0);
  char* text = nullptr;
  ASSERT_EQ(pdsGet_CPCH(view, "x", &text), 0);
  EXPECT_STREQ(text, "1");
  EXPECT_EQ(pdsPut_PCH(view, "x", "2"), 0);
  EXPECT_EQ(pdsRemove(view, "x"), 0);
  EXPECT_EQ(Bytes(outer.get()), before);
  pdsDelete(view);
}

TEST(PdsContainer, ResetAndTrim) {
  UniquePds p = Make();
  pdsPut_INT(p.get(), "a", 1);
  ASSERT_EQ(pdsTrim(p.get()), 0);
  EXPECT_EQ(p->capacity, p->used);
  int32_t v = 0;
  ASSERT_EQ(pdsGet_INT(p.get(), "a", &v), 0);
  EXPECT_EQ(p->index->element, p->buffer);
  ASSERT_EQ(pdsReset(p.get()), 0);
  EXPECT_EQ(p->used, 0u);
  EXPECT_EQ(p->write_end, p->buffer);
  EXPECT_EQ(pdsCount(p.get()), 0);
  EXPECT_EQ(p->buffer[0], 0);
  EXPECT_EQ(pdsReset(nullptr), 1);
  EXPECT_EQ(pdsTrim(nullptr), 1);
  UniquePds none(pdsCreateSize(0));
  EXPECT_EQ(pdsReset(none.get()), 0);
}

// A thread keeps the handles of the small PDSs it releases (their buffer
// in the handle's allocation), the last 16, for the PDSs it makes next:
// one made from a kept handle is as new, empty and zero-filled where its
// maker zero-fills, and a kept block serves PDSs of nearly its size only.
// Handles of other buffers go back to the heap, and so does what a thread
// keeps when it ends (the sanitizer build's leak check sees any left; its
// poisoning catches a use of a released handle).
TEST(PdsContainer, ReleasedSmallHandlesAreKeptAndComeBackNew) {
  using kox::pds::KeptHandles;
  std::thread([] {
    EXPECT_EQ(KeptHandles(), 0);
    std::vector<PDS*> made;
    for (int i = 0; i < 20; ++i) {
      PDS* p = pdsCreateSize(256);
      ASSERT_NE(p, nullptr);
      for (int k = 0; k < 10; ++k) {
        pdsPut_PCH(p, ("key" + std::to_string(k)).c_str(), "some text");
      }
      made.push_back(p);
    }
    for (PDS* p : made) pdsDelete(p);
    EXPECT_EQ(KeptHandles(), 16);
    PDS* again = pdsCreateSize(256);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(KeptHandles(), 15);
    EXPECT_EQ(again->used, 0u);
    EXPECT_EQ(again->index, nullptr);
    EXPECT_EQ(again->capacity, 256u);
    EXPECT_EQ(std::count(again->buffer, again->buffer + 257, 0), 257);
    ASSERT_EQ(pdsPut_INT(again, "a", 1), 0);
    EXPECT_EQ(Bytes(again), Elem("a", 1, "1\0"s));
    pdsDelete(again);
    EXPECT_EQ(KeptHandles(), 16);
    // Neither a much larger PDS nor a much smaller one takes a kept block;
    // one a few bytes smaller does.
    UniquePds large(pdsCreateSize(1024));
    UniquePds small(pdsCreateSize(16));
    EXPECT_EQ(KeptHandles(), 16);
    UniquePds near(pdsCreateSize(250));
    EXPECT_EQ(KeptHandles(), 15);
  }).join();

  std::thread([] {
    std::string bytes = Elem("a", 1, "7\0"s);
    char* owned = static_cast<char*>(std::malloc(bytes.size()));
    std::memcpy(owned, bytes.data(), bytes.size());
    struct Case {
      const char* name;
      PDS* pds;
    } cases[] = {
        {"grown out of the handle", pdsCreateSize(16)},
        {"large", pdsCreateSize(10000)},
        {"caller's buffer", pdsSetBuffer(owned, bytes.size(), 1)},
        {"view", pdsMap(nullptr, bytes.data(), bytes.size())},
        {"empty", pdsCreateSize(0)},
    };
    ASSERT_EQ(pdsPut_PCH(cases[0].pds, "k", std::string(100, 'v').c_str()), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_NE(c.pds, nullptr);
      pdsDelete(c.pds);
      EXPECT_EQ(KeptHandles(), 0);
    }
  }).join();
}

// A PDS released by another thread-local object as the thread ends, after
// the handles the thread kept went back to the heap, goes back too.
TEST(PdsContainer, HandlesReleasedAfterTheThreadsKeptOnesAreFreed) {
  static std::atomic<int> kept_after_release{-1};
  struct Holder {
    PDS* pds = pdsCreate();
    ~Holder() {
      pdsDelete(pds);
      kept_after_release = kox::pds::KeptHandles();
    }
  };
  std::thread([] {
    // Made before the thread keeps a handle: it ends after them.
    static thread_local Holder holder;
    ASSERT_NE(holder.pds, nullptr);
    pdsDelete(pdsCreate());
    EXPECT_EQ(kox::pds::KeptHandles(), 1);
  }).join();
  EXPECT_EQ(kept_after_release, 0);
}

// ---- Typed reads -------------------------------------------------------

TEST(PdsValues, ReadsByType) {
  UniquePds p = Make();
  pdsPut_INT(p.get(), "i", -5);
  pdsPut_F(p.get(), "f", 2.25);
  pdsPut_INT64(p.get(), "l", (uint64_t{3} << 32) + 4000000000u);
  pdsPut_PCH(p.get(), "s", "hello");
  pdsPut_PCH(p.get(), "empty", nullptr);
  pdsPut_VOID(p.get(), "v", "\1\2\0\3", 4);

  int32_t i = 0;
  ASSERT_EQ(pdsGet_INT(p.get(), "i", &i), 0);
  EXPECT_EQ(i, -5);
  size_t sz = 0;
  ASSERT_EQ(pdsGet_SIZE(p.get(), "i", &sz), 0);
  EXPECT_EQ(sz, static_cast<size_t>(-5));  // sign-extended
  int64_t t = 0;
  ASSERT_EQ(pdsGet_TIME(p.get(), "i", &t), 0);
  EXPECT_EQ(t, -5);
  double d = 0;
  ASSERT_EQ(pdsGet_F(p.get(), "f", &d), 0);
  EXPECT_EQ(d, 2.25);
  uint64_t l = 0;
  ASSERT_EQ(pdsGet_INT64(p.get(), "l", &l), 0);
  EXPECT_EQ(l, (uint64_t{3} << 32) + 4000000000u);

  char* copy = nullptr;
  ASSERT_EQ(pdsGet_PCH(p.get(), "i", &copy), 0);  // any type as text
  EXPECT_STREQ(copy, "-5");
  std::free(copy);
  EXPECT_EQ(pdsGet_PCH(p.get(), "empty", &copy), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_NOT_FOUND);
  char* view = reinterpret_cast<char*>(1);
  ASSERT_EQ(pdsGet_CPCH(p.get(), "empty", &view), 0);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(pdsGet_CPCH(p.get(), "v", &view), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_TYPE);

  char small[4];
  ASSERT_EQ(pdsGet_RGCH(p.get(), "s", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "hel");
  EXPECT_EQ(pdsGet_RGCH(p.get(), "s", small, 0), 1);

  void* bytes = nullptr;
  size_t n = 0;
  ASSERT_EQ(pdsGet_VOID(p.get(), "v", &bytes, &n), 0);
  EXPECT_EQ(std::string(static_cast<char*>(bytes), n), "\1\2\0\3"s);
  std::free(bytes);
  void* raw = nullptr;
  EXPECT_EQ(pdsGet(p.get(), PDS_VOID, "v", &raw), 4);  // the size
  std::free(raw);

  PDS* nested = nullptr;
  ASSERT_EQ(pdsGet_PDS(p.get(), "empty", &nested), 0);  // empty PDS
  EXPECT_EQ(nested->used, 0u);
  pdsDelete(nested);
}

TEST(PdsValues, ReadFailures) {
  UniquePds p = Make();
  pdsPut_PCH(p.get(), "s", "12");
  pdsPut(p.get(), PDS_SEP, "sep", nullptr, 0);
  pdsPut_PCH(p.get(), "t", "12");
  int32_t v = 99;
  struct Case {
    const char* name;
    int type;
    const char* key;
    int error;
  };
  const Case cases[] = {
      {"absent", PDS_I, "zz", PDS_ERR_NOT_FOUND},
      {"type mismatch", PDS_I, "s", PDS_ERR_TYPE},
      {"unsupported type", PDS_CH, "s", PDS_ERR_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pdsGet(p.get(), c.type, c.key, &v), 1);
    EXPECT_EQ(p->last_error, c.error);
    EXPECT_EQ(v, 99);
  }
  EXPECT_EQ(pdsGet(p.get(), PDS_I, "s", nullptr), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_ARG);
  EXPECT_EQ(pdsGet(p.get(), PDS_SEP, "sep", &v), 0);
  EXPECT_EQ(v, 99);

  uint64_t l = 5;
  std::string b = Elem("l", 27, "12\0"s);
  UniquePds r(pdsSet(b.data(), b.size()));
  EXPECT_EQ(pdsGet_INT64(r.get(), "l", &l), 1);
  EXPECT_EQ(r->last_error, PDS_ERR_FORMAT);
  EXPECT_EQ(l & 0xFFFFFFFFu, 0u);

  // At the end of the cursor: 6; an empty PDS: 1 and the error untouched.
  pdsRewind(r.get());
  uint64_t dummy = 0;
  ASSERT_EQ(pdsGet(r.get(), PDS_PCH, nullptr, &dummy), 0);
  std::free(reinterpret_cast<char*>(dummy));
  EXPECT_EQ(pdsGet(r.get(), PDS_PCH, nullptr, &dummy), 1);
  EXPECT_EQ(r->last_error, PDS_ERR_END);
  UniquePds e = Make();
  e->last_error = 42;
  EXPECT_EQ(pdsGet(e.get(), PDS_I, "a", &v), 1);
  EXPECT_EQ(e->last_error, 42);
}

// Reads `key` with `get` into a value that starts as 99; the value read
// times `scale`, as a whole number.
template <typename T>
int ReadScaled(int (*get)(PDS*, const char*, T*), PDS* p, const char* key,
               int64_t scale, int64_t* out) {
  T value = 99;
  int result = get(p, key, &value);
  *out = static_cast<int64_t>(value * static_cast<T>(scale));
  return result;
}

// The number readers go their own way to the element: each must answer as
// pdsGet of its type does (result, last error, destination left alone on a
// failure), over good, failing and cut bytes alike.
TEST(PdsValues, NumberReadersAnswerAsTheGeneralReader) {
  std::string whole = Elem("i", PDS_I, "-42\0"s) + Elem("f", PDS_F, "2.5\0"s) +
                      Elem("s", PDS_PCH, "7\0"s) + Elem("z", PDS_I, "") +
                      Elem("i", PDS_I, "9\0"s);
  std::string cut = whole + Elem("c", PDS_I, "123\0"s).substr(0, 7);
  struct Reader {
    const char* name;
    int type;
    std::function<int(PDS*, const char*, int64_t*)> read;
  };
  const Reader readers[] = {
      {"INT", PDS_I, [](PDS* p, const char* k, int64_t* out) {
         return ReadScaled(pdsGet_INT, p, k, 1, out);
       }},
      {"SIZE", PDS_I, [](PDS* p, const char* k, int64_t* out) {
         return ReadScaled(pdsGet_SIZE, p, k, 1, out);
       }},
      {"TIME", PDS_I, [](PDS* p, const char* k, int64_t* out) {
         return ReadScaled(pdsGet_TIME, p, k, 1, out);
       }},
      {"F", PDS_F, [](PDS* p, const char* k, int64_t* out) {
         return ReadScaled(pdsGet_F, p, k, 10, out);
       }},
  };
  for (const std::string* bytes : {&whole, &cut}) {
    for (const char* key : {"i", "f", "s", "z", "zz", "c", "i"}) {
      for (const Reader& r : readers) {
        SCOPED_TRACE(std::string(r.name) + " " + key +
                     (bytes == &cut ? " cut" : ""));
        UniquePds a(pdsSet(bytes->data(), bytes->size()));
        UniquePds b(pdsSet(bytes->data(), bytes->size()));
        a->last_error = b->last_error = 42;
        int64_t got = 0;
        int result = r.read(a.get(), key, &got);
        char expected[16] = {};
        int expected_result = pdsGet(b.get(), r.type, key, expected);
        EXPECT_EQ(result, expected_result);
        EXPECT_EQ(a->last_error, b->last_error);
        if (expected_result != 0) {
          EXPECT_EQ(got, 99 * (r.type == PDS_F ? 10 : 1));
        } else if (r.type == PDS_F) {
          double v;
          std::memcpy(&v, expected, sizeof(v));
          EXPECT_EQ(got, static_cast<int64_t>(v * 10));
        } else {
          int32_t v;
          std::memcpy(&v, expected, sizeof(v));
          EXPECT_EQ(static_cast<int32_t>(got), v);
        }
      }
    }
  }
  // An empty PDS: 1 and the error untouched.
  UniquePds e = Make();
  e->last_error = 42;
  for (const Reader& r : readers) {
    int64_t got = 0;
    EXPECT_EQ(r.read(e.get(), "i", &got), 1) << r.name;
    EXPECT_EQ(e->last_error, 42) << r.name;
  }
}

TEST(PdsValues, ArraysAndTablesReadWhole) {
  UniquePds p = Make();
  const int32_t ints[] = {1, -2, 3};
  pdsPut(p.get(), PDS_PI, "pi", ints, 3);
  const double doubles[] = {0.5, -1.25};
  pdsPut(p.get(), PDS_PF, "pf", doubles, 2);
  const char* texts[] = {"a", "bb", nullptr};
  pdsPut_PPCH(p.get(), "tt", texts);
  const int32_t col[] = {7, 8, 0};
  pdsPut_PPI(p.get(), "ti", col);

  int32_t* got = nullptr;
  ASSERT_EQ(pdsGet_PI(p.get(), "pi", &got), 0);
  EXPECT_EQ(std::vector<int32_t>(got, got + 3), std::vector<int32_t>(ints, ints + 3));
  std::free(got);
  int32_t into[3] = {};
  ASSERT_EQ(pdsPut(p.get(), PDS_RGI, "rg", ints, 3), 0);
  ASSERT_EQ(pdsGet(p.get(), PDS_RGI, "rg", into), 0);
  EXPECT_EQ(into[1], -2);
  double* gd = nullptr;
  ASSERT_EQ(pdsGet(p.get(), PDS_PF, "pf", &gd), 0);
  EXPECT_EQ(gd[1], -1.25);
  std::free(gd);

  char** gt = nullptr;
  ASSERT_EQ(pdsGet_PPCH(p.get(), "tt", &gt), 0);
  ASSERT_NE(gt, nullptr);
  EXPECT_STREQ(gt[0], "a");
  EXPECT_STREQ(gt[1], "bb");
  EXPECT_EQ(gt[2], nullptr);
  pdsFreeTable(PDS_PPCH, gt);
  int32_t** gl = nullptr;
  ASSERT_EQ(pdsGet_PL(p.get(), "ti", &gl), 0);
  EXPECT_EQ(gl[0][0], 7);
  EXPECT_EQ(gl[1][0], 8);
  EXPECT_EQ(gl[2], nullptr);
  pdsFreeTable(PDS_PPI, gl);
  pdsFreeTable(PDS_PI, nullptr);  // other types: nothing

  UniquePds entries = Make();
  UniquePds one = Make();
  pdsPut_INT(one.get(), "v", 1);
  pdsPut_PDS(entries.get(), "0", one.get());
  pdsPut_PDS(entries.get(), "1", one.get());
  pdsPut_PPDS(p.get(), "tp", entries.get());
  PDS** gp = nullptr;
  ASSERT_EQ(pdsGet_PPDS(p.get(), "tp", &gp), 0);
  int32_t v = 0;
  ASSERT_EQ(pdsGet_INT(gp[1], "v", &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(gp[2], nullptr);
  pdsFreeTable(PDS_PPDS, gp);

  // An empty table has no data bytes, so it reads as absent.
  pdsPut_PPCH(p.get(), "none", nullptr);
  char** nothing = nullptr;
  EXPECT_EQ(pdsGet_PPCH(p.get(), "none", &nothing), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_NOT_FOUND);
}

// ---- Tables ------------------------------------------------------------

TEST(PdsTables, PutAndGetEntries) {
  UniquePds p = Make();
  for (const char* t : {"x", "y", "z"})
    ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", t), 0);
  EXPECT_EQ(Bytes(p.get()),
            Elem("t", 8,
                 Elem("0", 7, "x\0"s) + Elem("1", 7, "y\0"s) +
                     Elem("2", 7, "z\0"s),
                 true));
  std::vector<std::string> got;
  char* text = nullptr;
  int n = 0;
  int r;
  while ((r = pdsGetTable(p.get(), PDS_PCH, "t", n++, &text)) == 0) {
    got.push_back(text);
    std::free(text);
  }
  EXPECT_EQ(r, PDS_ERR_NOT_FOUND);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "y", "z"}));
  char** all = nullptr;
  ASSERT_EQ(pdsGet_PPCH(p.get(), "t", &all), 0);
  EXPECT_STREQ(all[2], "z");
  EXPECT_EQ(all[3], nullptr);
  pdsFreeTable(PDS_PPCH, all);

  // Out of order and by other read types.
  ASSERT_EQ(pdsGetTable(p.get(), PDS_CPCH, "t", 1, &text), 0);
  EXPECT_STREQ(text, "y");
  int32_t number = 0;
  UniquePds nums = Make();
  for (intptr_t i : {10, -20}) {
    ASSERT_EQ(pdsPutTable(nums.get(), PDS_I, "n",
                          reinterpret_cast<const void*>(i)),
              0);
  }
  ASSERT_EQ(pdsGetTable(nums.get(), PDS_I, "n", 1, &number), 0);
  EXPECT_EQ(number, -20);
  EXPECT_EQ(Bytes(nums.get()),
            Elem("n", 3, Elem("0", 1, "10\0"s) + Elem("1", 1, "-20\0"s),
                 true));
}

TEST(PdsTables, MovedToTheEndWhenSomethingFollows) {
  UniquePds p = Make();
  pdsPutTable(p.get(), PDS_PCH, "t", "x");
  pdsPut_INT(p.get(), "after", 1);
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "y"), 0);
  EXPECT_EQ(Bytes(p.get()),
            Elem("after", 1, "1\0"s) +
                Elem("t", 8, Elem("0", 7, "x\0"s) + Elem("1", 7, "y\0"s),
                     true));
  int32_t v = 0;
  ASSERT_EQ(pdsGet_INT(p.get(), "after", &v), 0);
  EXPECT_EQ(v, 1);
}

TEST(PdsTables, Refusals) {
  UniquePds p = Make();
  pdsPut_PCH(p.get(), "plain", "text");
  std::string before = Bytes(p.get());
  EXPECT_EQ(pdsPutTable(p.get(), PDS_F, "t", "x"), PDS_ERR_TYPE);
  EXPECT_EQ(pdsPutTable(p.get(), PDS_PCH, "plain", "x"), PDS_ERR_TYPE);
  EXPECT_EQ(pdsPutTable(p.get(), PDS_PCH, "", "x"), PDS_ERR_ARG);
  EXPECT_EQ(pdsPutTable(nullptr, PDS_PCH, "t", "x"), PDS_ERR_ARG);
  EXPECT_EQ(pdsPutTable(p.get(), PDS_PDS, "t", nullptr), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_ARG);
  EXPECT_EQ(Bytes(p.get()), before);

  // Right after an append to an integer table (its cache still valid),
  // entries of another kind are refused too.
  UniquePds ints = Make();
  ASSERT_EQ(pdsPutTable(ints.get(), PDS_I, "n",
                        reinterpret_cast<const void*>(intptr_t{5})),
            0);
  std::string ints_before = Bytes(ints.get());
  EXPECT_EQ(pdsPutTable(ints.get(), PDS_PCH, "n", "x"), PDS_ERR_TYPE);
  EXPECT_EQ(pdsPutTable(ints.get(), PDS_PDS, "n", p.get()), PDS_ERR_TYPE);
  EXPECT_EQ(Bytes(ints.get()), ints_before);

  char* text = nullptr;
  EXPECT_EQ(pdsGetTable(p.get(), PDS_PCH, "t", -1, &text), PDS_ERR_ARG);
  EXPECT_EQ(pdsGetTable(p.get(), PDS_PCH, "t", 0, &text), PDS_ERR_NOT_FOUND);
  EXPECT_EQ(pdsGetTable(p.get(), PDS_F, "plain", 0, &text), PDS_ERR_ARG);
  EXPECT_EQ(pdsGetTable(nullptr, PDS_PCH, "t", 0, &text), PDS_ERR_ARG);

  // Entry 2 of a two-entry table, even with a numeric key after it.
  pdsPutTable(p.get(), PDS_PCH, "t", "a");
  pdsPutTable(p.get(), PDS_PCH, "t", "b");
  pdsPut_PCH(p.get(), "2", "not an entry");
  EXPECT_EQ(pdsGetTable(p.get(), PDS_PCH, "t", 2, &text), PDS_ERR_NOT_FOUND);
  pdsRewind(p.get());
  ASSERT_EQ(pdsGetTable(p.get(), PDS_PCH, "t", 1, &text), 0);
  EXPECT_STREQ(text, "b");
  std::free(text);
  EXPECT_EQ(pdsGetTable(p.get(), PDS_PCH, "t", 2, &text), PDS_ERR_NOT_FOUND);
  PDS* entry = nullptr;
  EXPECT_EQ(pdsGetTable(p.get(), PDS_PDS, "t", 0, &entry), PDS_ERR_TYPE);
}

TEST(PdsTables, CachesFollowGrowthRemovalMapAndReset) {
  UniquePds p(pdsCreateSize(64));
  // Growth while appending entries, with other keys appended in between.
  for (int i = 0; i < 300; ++i) {
    std::string text = "entry-";
    text += std::to_string(i);
    ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", text.c_str()), 0) << i;
    if (i % 50 == 0) {
      std::string key = "k";
      key += std::to_string(i);
      pdsPut_INT(p.get(), key.c_str(), i);
    }
  }
  EXPECT_GE(p->growth_count, 2u);
  auto read_all = [](PDS* pds, const char* key) {
    std::vector<std::string> out;
    char* text = nullptr;
    for (int n = 0; pdsGetTable(pds, PDS_CPCH, key, n, &text) == 0; ++n)
      out.push_back(text);
    return out;
  };
  std::vector<std::string> all = read_all(p.get(), "t");
  ASSERT_EQ(all.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(all[i], "entry-" + std::to_string(i));

  // Removal in between: the caches must not point at moved bytes.
  char* text = nullptr;
  ASSERT_EQ(pdsGetTable(p.get(), PDS_CPCH, "t", 0, &text), 0);
  ASSERT_EQ(pdsRemove(p.get(), "k0"), 0);
  ASSERT_EQ(pdsGetTable(p.get(), PDS_CPCH, "t", 1, &text), 0);
  EXPECT_STREQ(text, "entry-1");
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "last"), 0);
  ASSERT_EQ(pdsGetTable(p.get(), PDS_CPCH, "t", 300, &text), 0);
  EXPECT_STREQ(text, "last");

  // pdsMap onto other bytes: nothing cached survives.
  UniquePds other = Make();
  pdsPutTable(other.get(), PDS_PCH, "t", "mapped-0");
  pdsPutTable(other.get(), PDS_PCH, "t", "mapped-1");
  ASSERT_EQ(pdsGetTable(p.get(), PDS_CPCH, "t", 0, &text), 0);
  pdsMap(p.get(), other->buffer, other->used);
  EXPECT_EQ(read_all(p.get(), "t"),
            (std::vector<std::string>{"mapped-0", "mapped-1"}));
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "mapped-2"), 0);
  EXPECT_EQ(read_all(p.get(), "t").size(), 3u);
  EXPECT_EQ(read_all(other.get(), "t").size(), 2u);

  // Reset: the table starts again from entry 0.
  ASSERT_EQ(pdsReset(p.get()), 0);
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "fresh"), 0);
  EXPECT_EQ(read_all(p.get(), "t"), (std::vector<std::string>{"fresh"}));
}

TEST(PdsTables, PdsEntriesAndViews) {
  UniquePds p = Make();
  UniquePds e = Make();
  for (int i = 0; i < 3; ++i) {
    pdsPut_INT(e.get(), "i", i);
    ASSERT_EQ(pdsPutTable(p.get(), PDS_PDS, "rows", e.get()), 0);
  }
  PDS* view = nullptr;
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(pdsGetTable(p.get(), PDS_CPDS, "rows", n, &view), 0);
    int32_t v = -1;
    ASSERT_EQ(pdsGet_INT(view, "i", &v), 0);
    EXPECT_EQ(v, n);
  }
  pdsDelete(view);
  PDS** rows = nullptr;
  ASSERT_EQ(pdsGet_PPDS(p.get(), "rows", &rows), 0);
  EXPECT_EQ(rows[3], nullptr);
  pdsFreeTable(PDS_PPDS, rows);
}

TEST(PdsTables, ForeignTableWithShortSizeTextIsRewritten) {
  // A table whose size text has the plain form.
  std::string bytes = "t\0" "8\0" "8\0"s + Elem("0", 7, "a\0"s) + Elem("z", 1, "1\0"s);
  UniquePds p(pdsSet(bytes.data(), bytes.size()));
  ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "b"), 0);
  EXPECT_EQ(Bytes(p.get()),
            Elem("z", 1, "1\0"s) +
                Elem("t", 8, Elem("0", 7, "a\0"s) + Elem("1", 7, "b\0"s),
                     true));
}

// ---- Value lists -------------------------------------------------------

TEST(PdsLists, PrintfStoresEachItem) {
  UniquePds p = Make();
  ASSERT_EQ(pdsPrintf(p.get(), "n%d,m%s,k,f%3f", 7, "x", "y", 0.5), 0);
  EXPECT_EQ(Bytes(p.get()), Elem("n", 1, "7\0"s) + Elem("m", 7, "x\0"s) +
                                Elem("k", 7, "y\0"s) +
                                Elem("f", 16, "0.500000\0"s));
  UniquePds q = Make();
  EXPECT_EQ(pdsPrintf(q.get(), "a%d,", 1), 1);
  EXPECT_EQ(q->last_error, PDS_ERR_ARG);
  EXPECT_EQ(Bytes(q.get()), Elem("a", 1, "1\0"s));
  UniquePds r = Make();
  EXPECT_EQ(pdsPrintf(r.get(), "a%x,b%d", 1, 2), 1);
  EXPECT_EQ(r->last_error, PDS_ERR_FORMAT);
  EXPECT_EQ(r->used, 0u);
  EXPECT_EQ(pdsPrintf(r.get(), nullptr), 0);
  EXPECT_EQ(pdsPrintf(nullptr, "a%d", 1), 1);
}

TEST(PdsLists, ScanfDeliversEachItem) {
  UniquePds p = Make();
  pdsPut_INT(p.get(), "n", 7);
  pdsPut_F(p.get(), "f", 2.5);
  pdsPut_PCH(p.get(), "s", "text");
  pdsPut_VOID(p.get(), "b", "0123456789", 10);
  UniquePds nested = Make();
  pdsPut_PDS(p.get(), "k", nested.get());

  int32_t n = 0, type = 0, len = 0;
  double f = 0;
  char* s = nullptr;
  ASSERT_EQ(pdsScanf(p.get(), "n%d,f%f,s,s%T,s%L", &n, &f, &s, &type, &len),
            0);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(f, 2.5);
  EXPECT_STREQ(s, "text");
  EXPECT_EQ(type, PDS_PCH);
  EXPECT_EQ(len, 5);
  for (const char* list : {"b%4b", "b%20b", "b%b"}) {
    SCOPED_TRACE(list);
    char buf[16] = {};
    ASSERT_EQ(pdsScanf(p.get(), list, buf), 0);
    EXPECT_EQ(std::string(buf), std::string(list) == "b%4b" ? "0123"
                                                              : "0123456789");
  }
  n = 99;
  EXPECT_EQ(pdsScanf(p.get(), "x%d", &n), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_NOT_FOUND);
  EXPECT_EQ(n, 99);
  EXPECT_EQ(pdsScanf(p.get(), "k%T", &type), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_TYPE);
  EXPECT_EQ(pdsScanf(p.get(), "n%q", &n), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_FORMAT);
  EXPECT_EQ(pdsScanf(p.get(), nullptr), 1);
}

// ---- Bad input ---------------------------------------------------------

// Reads everything the typed readers can reach, over exactly-sized heap
// bytes so that the sanitizer sees any read past them.
void ReadEverything(const std::string& bytes) {
  std::unique_ptr<char, Freer> heap(
      static_cast<char*>(std::malloc(bytes.size() + 1)));
  std::memcpy(heap.get(), bytes.data(), bytes.size());
  UniquePds p(pdsMap(nullptr, heap.get(), bytes.size()));
  ASSERT_NE(p, nullptr);
  int count = pdsCount(p.get());
  int seen = 0;
  char* key = nullptr;
  int64_t size = 0;
  char* data = nullptr;
  std::vector<std::string> keys;
  while (pdsGetNext(p.get(), &key, nullptr, &size, &data) == 0) {
    ++seen;
    ASSERT_GE(size, 0);
    if (data != nullptr) {
      ASSERT_LE(data + size, p->buffer + p->used);
    }
    size_t room = static_cast<size_t>(p->buffer + p->used - key);
    keys.emplace_back(key, strnlen(key, room));
  }
  EXPECT_EQ(seen, count);
  for (const std::string& k : keys) {
    int32_t i;
    double d;
    uint64_t l;
    char* text = nullptr;
    char small[8];
    pdsGet_INT(p.get(), k.c_str(), &i);
    pdsGet_F(p.get(), k.c_str(), &d);
    pdsGet_INT64(p.get(), k.c_str(), &l);
    if (pdsGet_CPCH(p.get(), k.c_str(), &text) == 0 && text != nullptr)
      (void)std::strlen(text);
    pdsGet_RGCH(p.get(), k.c_str(), small, sizeof(small));
    int32_t* ints = nullptr;
    if (pdsGet_PI(p.get(), k.c_str(), &ints) == 0) std::free(ints);
    char** texts = nullptr;
    if (pdsGet_PPCH(p.get(), k.c_str(), &texts) == 0)
      pdsFreeTable(PDS_PPCH, texts);
    PDS* view = nullptr;
    if (pdsGet_CPDS(p.get(), k.c_str(), &view) == 0) {
      pdsCount(view);
      pdsDelete(view);
    }
    for (int n = 0; n < 3; ++n) {
      if (pdsGetTable(p.get(), PDS_CPCH, k.c_str(), n, &text) == 0 &&
          text != nullptr)
        (void)std::strlen(text);
    }
  }
}

TEST(PdsBadInput, MalformedBytesStayInsideTheBuffer) {
  const std::string good = Elem("a", 7, "x\0"s) + Elem("b", 1, "12\0"s) +
                           Elem("t", 8, Elem("0", 7, "e\0"s), true);
  struct Case {
    const char* name;
    std::string bytes;
    int count;
  };
  const Case cases[] = {
      {"key without its NUL", "abc"s, 1},
      {"type text without its NUL", "a\0" "7"s, 1},
      {"size text without its NUL", "a\0" "7\0" "12"s, 1},
      {"negative size", "a\0" "7\0" "-5\0" "xyz\0"s + good, 1},
      {"size larger than what is left", "a\0" "7\0" "99\0" "xy"s, 1},
      {"size above 2^31", "a\0" "7\0" "99999999999\0" "xy"s, 1},
      {"text without a NUL in its data", "a\0" "7\0" "2\0" "xy"s, 1},
      {"table that lies about its size",
       "t\0" "8\0" "000000999\0"s + "0\0" "7\0" "5\0" "ab"s, 1},
      {"int64 without a point", "l\0" "27\0" "3\0" "123"s, 1},
      {"well-formed", good, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadEverything(c.bytes);
    UniquePds p(pdsSet(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(pdsCount(p.get()), c.count);
  }
  // Cut short at every offset.
  for (size_t n = 0; n <= good.size(); ++n) {
    SCOPED_TRACE(n);
    ReadEverything(good.substr(0, n));
  }
}

TEST(PdsBadInput, UnterminatedTextsAreNotHandedOutAsTexts) {
  std::string bytes = "a\0" "7\0" "2\0" "xy"s;
  UniquePds p(pdsSet(bytes.data(), bytes.size()));
  char* text = nullptr;
  EXPECT_EQ(pdsGet_CPCH(p.get(), "a", &text), 1);
  EXPECT_EQ(p->last_error, PDS_ERR_FORMAT);
  char* copy = nullptr;
  ASSERT_EQ(pdsGet_PCH(p.get(), "a", &copy), 0);  // the copy gets its NUL
  EXPECT_STREQ(copy, "xy");
  std::free(copy);
}

}  // namespace

// ---- Bytes cut short inside their last element -------------------------

// The ends a peer or a file may cut a last element "<key>" at, from inside
// its key to inside its data, and sizes that claim bytes that are not there.
std::vector<std::pair<const char*, std::string>> CutEnds(
    const std::string& key) {
  return {
      {"inside the key", key},
      {"after the key", key + "\0"s},
      {"inside the type text", key + "\0" "1"s},
      {"inside the size text", key + "\0" "7\0" "1"s},
      {"inside the data", key + "\0" "7\0" "7\0" "sec"s},
      {"size beyond the bytes", key + "\0" "7\0" "99\0" "secret\0"s},
      {"negative size", key + "\0" "7\0" "-3\0" "secret\0"s},
  };
}

// Bytes held as a PDS in each way the library holds them; heap copies are
// exactly sized, so that the sanitizer sees any read past them. A PDS that
// holds the bytes in memory of its own has a guard byte after them; one
// that borrows them (or was given them to own) has none.
struct Held {
  std::unique_ptr<char, Freer> heap;
  UniquePds parent;
  UniquePds pds;
};
using Hold = std::function<void(const std::string&, Held*)>;
struct Holder {
  const char* name;
  bool guarded;
  Hold hold;
};

char* HeapCopy(const std::string& bytes) {
  auto* heap = static_cast<char*>(std::malloc(bytes.size()));
  std::memcpy(heap, bytes.data(), bytes.size());
  return heap;
}

// The bytes as a nested PDS ("n", followed by another element) or as entry 0
// of a table, read as a copy (PDS_PDS) or a view (PDS_CPDS).
void HoldInside(const std::string& b, bool table, int32_t as, Held* h) {
  std::string parent = table ? Elem("t", PDS_PPDS, Elem("0", PDS_PDS, b), true)
                             : Elem("n", PDS_PDS, b) + Elem("z", 1, "1\0"s);
  h->parent.reset(pdsSet(parent.data(), parent.size()));
  PDS* pds = nullptr;
  if (table) {
    ASSERT_EQ(pdsGetTable(h->parent.get(), as, "t", 0, &pds), 0);
  } else if (as == PDS_PDS) {
    ASSERT_EQ(pdsGet_PDS(h->parent.get(), "n", &pds), 0);
  } else {
    ASSERT_EQ(pdsGet_CPDS(h->parent.get(), "n", &pds), 0);
  }
  h->pds.reset(pds);
}

const std::vector<Holder>& Holders() {
  static const std::vector<Holder> holders = {
      {"copy", true,
       [](const std::string& b, Held* h) {
         h->pds.reset(pdsSet(b.data(), b.size()));
       }},
      {"copy of a copy", true,
       [](const std::string& b, Held* h) {
         h->parent.reset(pdsSet(b.data(), b.size()));
         h->pds.reset(pdsCopy(h->parent.get(), nullptr));
       }},
      {"view", false,
       [](const std::string& b, Held* h) {
         h->heap.reset(HeapCopy(b));
         h->pds.reset(pdsMap(nullptr, h->heap.get(), b.size()));
       }},
      {"bytes given to own", false,
       [](const std::string& b, Held* h) {
         h->pds.reset(pdsSetBuffer(HeapCopy(b), b.size(), 1));
       }},
      {"nested, copied", true,
       [](const std::string& b, Held* h) { HoldInside(b, false, PDS_PDS, h); }},
      {"nested, viewed", false,
       [](const std::string& b, Held* h) { HoldInside(b, false, PDS_CPDS, h); }},
      {"table entry, copied", true,
       [](const std::string& b, Held* h) { HoldInside(b, true, PDS_PDS, h); }},
      {"table entry, viewed", false,
       [](const std::string& b, Held* h) { HoldInside(b, true, PDS_CPDS, h); }},
  };
  return holders;
}

// The keys a walk hands out, each read as a C text.
std::vector<std::string> WalkKeys(PDS* p) {
  std::vector<std::string> keys;
  pdsRewind(p);
  char* key = nullptr;
  while (pdsGetNext(p, &key, nullptr, nullptr, nullptr) == 0)
    keys.emplace_back(key);
  pdsRewind(p);
  return keys;
}

TEST(PdsCutBytes, EveryReaderStaysInsideAndAppendsNeverContinueTheCut) {
  const std::string head = Elem("a", 7, "x\0"s);
  for (const auto& [cut, tail] : CutEnds("sid")) {
    for (const Holder& holder : Holders()) {
      SCOPED_TRACE(std::string(cut) + ", " + holder.name);
      const std::string bytes = head + tail;
      Held h;
      holder.hold(bytes, &h);
      ASSERT_NE(h.pds, nullptr);
      PDS* p = h.pds.get();

      // Walks: the cut element is counted and every key is a C text of
      // the key's own bytes; a key cut short ends at the guard byte, or is
      // empty where there is none. A copy holds the bytes and their guard.
      const bool cut_key = tail == "sid";
      const std::string last = cut_key && !holder.guarded ? "" : "sid";
      EXPECT_EQ(WalkKeys(p), (std::vector<std::string>{"a", last}));
      EXPECT_EQ(pdsCount(p), 2);
      UniquePds copy(pdsCopy(p, nullptr));
      EXPECT_EQ(Bytes(copy.get()), bytes);
      EXPECT_EQ(WalkKeys(copy.get()), (std::vector<std::string>{"a", "sid"}));

      // Lookups: the whole element is found; the cut one gives no text
      // that runs past it.
      char* text = nullptr;
      ASSERT_EQ(pdsGet_CPCH(p, "a", &text), 0);
      EXPECT_STREQ(text, "x");
      if (pdsGet_CPCH(p, "sid", &text) == 0 && text != nullptr) {
        EXPECT_EQ(std::string("secret").rfind(text, 0), 0u) << text;
      }
      if (pdsGet_PCH(p, "sid", &text) == 0) {
        EXPECT_EQ(std::string("secret").rfind(text, 0), 0u) << text;
        std::free(text);
      }

      // Appends: the next element starts where the cut one began, for
      // the copy and the original alike.
      for (PDS* target : {copy.get(), p}) {
        ASSERT_EQ(pdsPut_PCH(target, "origin", "hub"), 0);
        EXPECT_EQ(Bytes(target), head + Elem("origin", 7, "hub\0"s));
        EXPECT_EQ(WalkKeys(target),
                  (std::vector<std::string>{"a", "origin"}));
        ASSERT_EQ(pdsGet_CPCH(target, "origin", &text), 0);
        EXPECT_STREQ(text, "hub");
      }
      if (h.heap != nullptr) {
        EXPECT_EQ(std::string(h.heap.get(), bytes.size()), bytes);
      }

      // A table appended to the cut bytes starts where they were cut.
      Held t;
      holder.hold(bytes, &t);
      ASSERT_EQ(pdsPutTable(t.pds.get(), PDS_PCH, "t", "e"), 0);
      EXPECT_EQ(Bytes(t.pds.get()),
                head + Elem("t", 8, Elem("0", 7, "e\0"s), true));
    }
  }
}

// The same for the entries of a table whose last entry is cut short: the
// next entry takes its place and its number.
TEST(PdsCutBytes, TableEntriesNeverContinueACutEntry) {
  for (const auto& [cut, tail] : CutEnds("1")) {
    for (bool view : {false, true}) {
      SCOPED_TRACE(std::string(cut) + (view ? ", view" : ", copy"));
      const std::string bytes =
          Elem("t", 8, Elem("0", 7, "a\0"s) + tail, true) + Elem("z", 1, "1\0"s);
      std::unique_ptr<char, Freer> heap(HeapCopy(bytes));
      UniquePds p(view ? pdsMap(nullptr, heap.get(), bytes.size())
                       : pdsSet(bytes.data(), bytes.size()));
      char* text = nullptr;
      ASSERT_EQ(pdsGetTable(p.get(), PDS_CPCH, "t", 0, &text), 0);
      EXPECT_STREQ(text, "a");
      ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "b"), 0);
      ASSERT_EQ(pdsPutTable(p.get(), PDS_PCH, "t", "c"), 0);
      EXPECT_EQ(Bytes(p.get()),
                Elem("z", 1, "1\0"s) +
                    Elem("t", 8,
                         Elem("0", 7, "a\0"s) + Elem("1", 7, "b\0"s) +
                             Elem("2", 7, "c\0"s),
                         true));
      char** texts = nullptr;
      ASSERT_EQ(pdsGet_PPCH(p.get(), "t", &texts), 0);
      ASSERT_NE(texts, nullptr);
      EXPECT_STREQ(texts[1], "b");
      EXPECT_STREQ(texts[2], "c");
      EXPECT_EQ(texts[3], nullptr);
      pdsFreeTable(PDS_PPCH, texts);
      EXPECT_EQ(std::string(heap.get(), bytes.size()), bytes);
    }
  }
}
