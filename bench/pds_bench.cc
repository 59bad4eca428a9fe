// PDS encoder and parser against the floor of the format (a minimal
// hand-written encoder and decoder of the same bytes) and msgpack-c.
//
// Every benchmark reports "allocs": heap allocations per iteration, counted
// by the allocator below.
#include <msgpack.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "kox/pds.h"

// ---- Counting allocator (glibc) -----------------------------------------

extern "C" {
// Declarations of glibc's internal allocator entry points, so that the overrides below can reach
// the real allocator without calling themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
// Per thread, so that counting costs next to nothing.
thread_local uint64_t g_allocations = 0;
}  // namespace

// Replaces the C allocation functions for the whole program, so allocations inside the PDS
// library, msgpack-c and the standard library all count. Each call counts one, whatever its size,
// and only in the calling thread.
extern "C" void* malloc(size_t n) {
  ++g_allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  ++g_allocations;
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  // A realloc counts as one allocation whether it grows, shrinks or stays in place.
  ++g_allocations;
  return __libc_realloc(p, n);
}
// Frees are not counted, so "allocs" measures allocation calls, not net heap use.
extern "C" void free(void* p) { __libc_free(p); }

namespace {

// Reports allocations per iteration of the timed loop.
class AllocCounter {
 public:
  // Takes the count at construction, so setup done before the counter is made is left out of the
  // figure.
  explicit AllocCounter(benchmark::State& state)
      : state_(state), start_(g_allocations) {}
  // Runs when the benchmark function returns, so it also sees allocations made after the timed
  // loop. kAvgIterations divides the total by the iteration count: 11,000 allocations over 1,000
  // iterations report 11.
  ~AllocCounter() {
    uint64_t n = g_allocations - start_;
    state_.counters["allocs"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// ---- The QoS-style sample ---------------------------------------------

struct Sample {
  // These defaults are the one message every benchmark encodes. Changing a text changes the
  // encoded sizes and so the figures.
  const char* qos = "QOS_CPU_USAGE";
  const char* source = "robot-host-01";
  const char* target = "cpu/total";
  const char* origin = "hub-primary";
  const char* host = "10.1.2.3";
  int32_t sampletime = 1700000000;
  int32_t sampletype = 0;
  int32_t samplerate = 300;
  int32_t samplemax = 100;
  double samplevalue = 12.345678;
};

// Filled by every read path and passed to DoNotOptimize, so that the reads are not optimized away.
struct Readback {
  const char* qos;
  const char* source;
  const char* target;
  const char* origin;
  const char* host;
  int32_t sampletime, sampletype, samplerate, samplemax;
  double samplevalue;
};

// ---- PDS functions ----------------------------------------------------

PDS* BuildPds(const Sample& s) {
  // Puts the ten elements in a fixed order that WriteFloor and PackSample follow. The floor check
  // compares bytes, so reordering here alone makes BM_FloorBuildAndReadByKey skip.
  PDS* p = pdsCreate();
  pdsPut_PCH(p, "qos", s.qos);
  pdsPut_PCH(p, "source", s.source);
  pdsPut_PCH(p, "target", s.target);
  pdsPut_PCH(p, "origin", s.origin);
  pdsPut_PCH(p, "host", s.host);
  pdsPut_INT(p, "sampletime", s.sampletime);
  pdsPut_INT(p, "sampletype", s.sampletype);
  pdsPut_INT(p, "samplerate", s.samplerate);
  pdsPut_INT(p, "samplemax", s.samplemax);
  pdsPut_F(p, "samplevalue", s.samplevalue);
  return p;
}

void ReadPds(PDS* p, Readback* r) {
  // One scratch pointer receives each text in turn, and its value is stored in the Readback before
  // the next call overwrites it.
  char* t;
  pdsGet_CPCH(p, "qos", &t);
  r->qos = t;
  pdsGet_CPCH(p, "source", &t);
  r->source = t;
  pdsGet_CPCH(p, "target", &t);
  r->target = t;
  pdsGet_CPCH(p, "origin", &t);
  r->origin = t;
  pdsGet_CPCH(p, "host", &t);
  r->host = t;
  pdsGet_INT(p, "sampletime", &r->sampletime);
  pdsGet_INT(p, "sampletype", &r->sampletype);
  pdsGet_INT(p, "samplerate", &r->samplerate);
  pdsGet_INT(p, "samplemax", &r->samplemax);
  pdsGet_F(p, "samplevalue", &r->samplevalue);
}

// One iteration is a whole message life: create, ten puts, ten reads by key, delete.
void BM_PdsBuildAndReadByKey(benchmark::State& state) {
  Sample s;
  Readback r{};
  AllocCounter count(state);
  for (auto _ : state) {
    PDS* p = BuildPds(s);
    ReadPds(p, &r);
    // Keeping the encoded length live stops the compiler from dropping the build.
    benchmark::DoNotOptimize(p->used);
    benchmark::DoNotOptimize(r);
    pdsDelete(p);
  }
}
BENCHMARK(BM_PdsBuildAndReadByKey);

// The parts of the figure above: the handle alone, the puts, the reads.
void BM_PdsPartCreateDelete(benchmark::State& state) {
  // The handle's own cost, which the build and read-by-key figures include.
  AllocCounter count(state);
  for (auto _ : state) {
    PDS* p = pdsCreate();
    benchmark::DoNotOptimize(p);
    pdsDelete(p);
  }
}
BENCHMARK(BM_PdsPartCreateDelete);

void BM_PdsPartBuild(benchmark::State& state) {
  Sample s;
  AllocCounter count(state);
  for (auto _ : state) {
    PDS* p = BuildPds(s);
    benchmark::DoNotOptimize(p->used);
    pdsDelete(p);
  }
}
BENCHMARK(BM_PdsPartBuild);

void BM_PdsPartReadByKey(benchmark::State& state) {
  Sample s;
  // Built once before the counter and the loop, so only the ten lookups are timed and counted.
  PDS* p = BuildPds(s);
  Readback r{};
  AllocCounter count(state);
  for (auto _ : state) {
    ReadPds(p, &r);
    benchmark::DoNotOptimize(r);
  }
  pdsDelete(p);
}
BENCHMARK(BM_PdsPartReadByKey);

// Received bytes: the view is made, indexed and read by key. Like
// msgpack-c's decode (BM_MsgpackDecodeAndReadByKey), it reads the bytes
// where they are.
void BM_PdsParseAndReadByKey(benchmark::State& state) {
  Sample s;
  PDS* built = BuildPds(s);
  // The encoded bytes are copied out and the PDS is deleted, so each iteration starts from bytes
  // that no PDS owns.
  std::string bytes(built->buffer, built->used);
  pdsDelete(built);
  Readback r{};
  AllocCounter count(state);
  for (auto _ : state) {
    // The view is over the string's bytes, so the string must outlive p; both live in this
    // function.
    PDS* p = pdsMap(nullptr, bytes.data(), bytes.size());
    ReadPds(p, &r);
    benchmark::DoNotOptimize(r);
    pdsDelete(p);
  }
}
BENCHMARK(BM_PdsParseAndReadByKey);

// ---- The format's floor: a minimal encoder and decoder ----------------

class FloorWriter {
 public:
  // Writes each element as key, NUL, type text, NUL, decimal size, NUL, then data, where the size
  // counts the data's terminator. The caller's buffer must hold the whole message, since no bound
  // is passed in.
  explicit FloorWriter(char* buffer) : p_(buffer), start_(buffer) {}
  // For text, the data is the string with its terminator: "cpu/total" has 9 characters, so its
  // size is 10.
  void Text(const char* key, const char* text) {
    Head(key, '7', std::strlen(text) + 1);
    size_t n = std::strlen(text) + 1;
    std::memcpy(p_, text, n);
    p_ += n;
  }
  void Int(const char* key, int32_t v) {
    char digits[16];
    // One byte is kept back for the terminator, and an int32 needs at most 11 characters. For
    // example, 1700000000 gives ten digits plus a NUL, so its size is 11.
    char* e = std::to_chars(digits, digits + sizeof(digits) - 1, v).ptr;
    *e++ = '\0';
    Head(key, '1', static_cast<size_t>(e - digits));
    std::memcpy(p_, digits, static_cast<size_t>(e - digits));
    p_ += e - digits;
  }
  void Double(const char* key, double v) {
    // Fixed notation of the largest double needs a little over 300 digits plus six decimals, so
    // 400 bytes hold any value. 12.345678 becomes "12.345678", size 10.
    char digits[400];
    char* e = std::to_chars(digits, digits + sizeof(digits) - 1, v,
                            std::chars_format::fixed, 6)
                  .ptr;
    *e++ = '\0';
    size_t n = static_cast<size_t>(e - digits);
    size_t k = std::strlen(key) + 1;
    std::memcpy(p_, key, k);
    p_ += k;
    // This element's type text has two characters, written with its terminator in one copy, so
    // Head's single-character form does not fit.
    std::memcpy(p_, "16", 3);
    p_ += 3;
    Size(n);
    std::memcpy(p_, digits, n);
    p_ += n;
  }
  // Bytes written since construction, compared against the PDS's used count in the floor check.
  size_t size() const { return static_cast<size_t>(p_ - start_); }

 private:
  void Head(const char* key, char type, size_t size) {
    size_t k = std::strlen(key) + 1;
    std::memcpy(p_, key, k);
    p_ += k;
    *p_++ = type;
    *p_++ = '\0';
    Size(size);
  }
  void Size(size_t n) {
    // Twenty characters hold any 64-bit size_t in decimal.
    p_ = std::to_chars(p_, p_ + 20, n).ptr;
    *p_++ = '\0';
  }
  char* p_;
  char* start_;
};

// One walk over the bytes records where each element is; lookups compare
// keys against that table (no heap).
class FloorReader {
 public:
  // Needs every element laid out as FloorWriter writes it. The size text is parsed with
  // from_chars, which stops at its NUL.
  FloorReader(const char* bytes, size_t size) {
    const char* p = bytes;
    const char* end = bytes + size;
    // At most kMax elements are indexed. Any later ones are ignored, and lookups of them get the
    // missing-key entry.
    while (p < end && n_ < kMax) {
      Entry& e = entries_[n_++];
      e.key = p;
      p += std::strlen(p) + 1;
      p += std::strlen(p) + 1;  // type text
      size_t data_size = 0;
      std::from_chars(p, end, data_size);
      p += std::strlen(p) + 1;
      e.data = p;
      e.size = data_size;
      // Skipping by the recorded size lands on the next key, because the size covers the data and
      // its terminator.
      p += data_size;
    }
  }
  // Returns the text where it lies in the reader's bytes, so it is usable only while those bytes
  // are.
  const char* Text(const char* key) const { return Find(key)->data; }
  int32_t Int(const char* key) const {
    const Entry* e = Find(key);
    int32_t v = 0;
    // Parses only within the element's recorded bytes, and the terminator stops from_chars before
    // their end.
    std::from_chars(e->data, e->data + e->size, v);
    return v;
  }
  double Double(const char* key) const {
    const Entry* e = Find(key);
    double v = 0;
    std::from_chars(e->data, e->data + e->size, v);
    return v;
  }

 private:
  struct Entry {
    const char* key;
    const char* data;
    size_t size;
  };
  // A linear scan with strcmp where the first match wins. With ten entries, this scan is the whole
  // lookup cost.
  const Entry* Find(const char* key) const {
    // A missing key gets this entry of size zero, so Int and Double return 0 for it.
    static const Entry kNone = {"", "", 0};
    for (size_t i = 0; i < n_; ++i)
      if (std::strcmp(entries_[i].key, key) == 0) return &entries_[i];
    return &kNone;
  }
  static constexpr size_t kMax = 16;
  Entry entries_[kMax];
  size_t n_ = 0;
};

// The sample's ten elements, in the order of BuildPds.
void WriteFloor(FloorWriter* w, const Sample& s) {
  w->Text("qos", s.qos);
  w->Text("source", s.source);
  w->Text("target", s.target);
  w->Text("origin", s.origin);
  w->Text("host", s.host);
  w->Int("sampletime", s.sampletime);
  w->Int("sampletype", s.sampletype);
  w->Int("samplerate", s.samplerate);
  w->Int("samplemax", s.samplemax);
  w->Double("samplevalue", s.samplevalue);
}

void BM_FloorBuildAndReadByKey(benchmark::State& state) {
  Sample s;
  Readback r{};
  // The floor must produce the same bytes as the PDS functions.
  {
    // Before timing, the floor's bytes for the same sample must equal BuildPds's in length and
    // content. Otherwise the benchmark is skipped rather than timing a different format.
    PDS* p = BuildPds(s);
    char buffer[1024];
    FloorWriter w(buffer);
    WriteFloor(&w, s);
    bool same =
        w.size() == p->used && std::memcmp(buffer, p->buffer, w.size()) == 0;
    pdsDelete(p);
    if (!same) {
      state.SkipWithError("floor bytes differ from the PDS bytes");
      return;
    }
  }
  AllocCounter count(state);
  for (auto _ : state) {
    // One buffer per message, as a PDS has.
    char* buffer = static_cast<char*>(std::malloc(1024));
    FloorWriter w(buffer);
    WriteFloor(&w, s);
    // The reader indexes the bytes just written, then each field is found by key, as ReadPds does
    // against a PDS.
    FloorReader rd(buffer, w.size());
    r.qos = rd.Text("qos");
    r.source = rd.Text("source");
    r.target = rd.Text("target");
    r.origin = rd.Text("origin");
    r.host = rd.Text("host");
    r.sampletime = rd.Int("sampletime");
    r.sampletype = rd.Int("sampletype");
    r.samplerate = rd.Int("samplerate");
    r.samplemax = rd.Int("samplemax");
    r.samplevalue = rd.Double("samplevalue");
    benchmark::DoNotOptimize(r);
    // The Readback's text pointers point into this buffer, so they are meaningful only until this
    // free, and DoNotOptimize above is their last use.
    std::free(buffer);
  }
}
BENCHMARK(BM_FloorBuildAndReadByKey);

// ---- msgpack-c ----------------------------------------------------------

void PackText(msgpack_packer* pk, const char* key, const char* text) {
  // Keys and texts are packed as msgpack str bodies without a terminator, with lengths taken by
  // strlen.
  size_t k = std::strlen(key), t = std::strlen(text);
  msgpack_pack_str(pk, k);
  msgpack_pack_str_body(pk, key, k);
  msgpack_pack_str(pk, t);
  msgpack_pack_str_body(pk, text, t);
}

void PackKey(msgpack_packer* pk, const char* key) {
  size_t k = std::strlen(key);
  msgpack_pack_str(pk, k);
  msgpack_pack_str_body(pk, key, k);
}

// Scans the map's pairs, comparing length and then bytes. It returns nullptr when no key matches.
const msgpack_object* MapFind(const msgpack_object& map, const char* key) {
  size_t k = std::strlen(key);
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack_object_kv& kv = map.via.map.ptr[i];
    if (kv.key.via.str.size == k &&
        std::memcmp(kv.key.via.str.ptr, key, k) == 0)
      return &kv.val;
  }
  return nullptr;
}

// The sample as a map of its ten fields, in the order of the PDS.
void PackSample(msgpack_packer* pk, const Sample& s) {
  msgpack_pack_map(pk, 10);
  PackText(pk, "qos", s.qos);
  PackText(pk, "source", s.source);
  PackText(pk, "target", s.target);
  PackText(pk, "origin", s.origin);
  PackText(pk, "host", s.host);
  PackKey(pk, "sampletime");
  msgpack_pack_int32(pk, s.sampletime);
  PackKey(pk, "sampletype");
  msgpack_pack_int32(pk, s.sampletype);
  PackKey(pk, "samplerate");
  msgpack_pack_int32(pk, s.samplerate);
  PackKey(pk, "samplemax");
  msgpack_pack_int32(pk, s.samplemax);
  PackKey(pk, "samplevalue");
  msgpack_pack_double(pk, s.samplevalue);
}

// Every field of the sample's map, each found by its key.
void ReadSample(const msgpack_object& m, Readback* r) {
  // The direct dereferences need every key PackSample packs to be present. The text pointers carry
  // no terminator; their length is in via.str.size.
  r->qos = MapFind(m, "qos")->via.str.ptr;
  r->source = MapFind(m, "source")->via.str.ptr;
  r->target = MapFind(m, "target")->via.str.ptr;
  r->origin = MapFind(m, "origin")->via.str.ptr;
  r->host = MapFind(m, "host")->via.str.ptr;
  // Integers are narrowed to int32, and every value the sample packs is within that range.
  r->sampletime = static_cast<int32_t>(MapFind(m, "sampletime")->via.i64);
  r->sampletype = static_cast<int32_t>(MapFind(m, "sampletype")->via.i64);
  r->samplerate = static_cast<int32_t>(MapFind(m, "samplerate")->via.i64);
  r->samplemax = static_cast<int32_t>(MapFind(m, "samplemax")->via.i64);
  r->samplevalue = MapFind(m, "samplevalue")->via.f64;
}

// Each iteration packs into a fresh growable buffer and unpacks it, so both sides' allocations are
// counted, as in the PDS build-and-read pair.
void BM_MsgpackBuildAndReadByKey(benchmark::State& state) {
  Sample s;
  Readback r{};
  AllocCounter count(state);
  for (auto _ : state) {
    msgpack_sbuffer sbuf;
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    PackSample(&pk, s);

    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    size_t off = 0;
    // If the decode fails, the reads are skipped and the Readback keeps its earlier values.
    if (msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off) ==
        MSGPACK_UNPACK_SUCCESS) {
      ReadSample(result.data, &r);
    }
    benchmark::DoNotOptimize(r);
    // The unpacked result and the buffer are both released in every iteration, so nothing
    // accumulates across iterations.
    msgpack_unpacked_destroy(&result);
    msgpack_sbuffer_destroy(&sbuf);
  }
}
BENCHMARK(BM_MsgpackBuildAndReadByKey);

// The same map decoded from bytes packed once, as a receiver gets them, and
// its fields read by key: the peer of BM_PdsParseAndReadByKey.
void BM_MsgpackDecodeAndReadByKey(benchmark::State& state) {
  Sample s;
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  PackSample(&pk, s);
  // Packed once outside the loop and copied into a string, so each iteration only decodes and
  // reads.
  std::string bytes(sbuf.data, sbuf.size);
  msgpack_sbuffer_destroy(&sbuf);
  Readback r{};
  AllocCounter count(state);
  for (auto _ : state) {
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    size_t off = 0;
    if (msgpack_unpack_next(&result, bytes.data(), bytes.size(), &off) ==
        MSGPACK_UNPACK_SUCCESS) {
      ReadSample(result.data, &r);
    }
    benchmark::DoNotOptimize(r);
    msgpack_unpacked_destroy(&result);
  }
}
BENCHMARK(BM_MsgpackDecodeAndReadByKey);

// ---- 100 elements parsed from bytes, read in order --------------------

std::string HundredElements() {
  // Elements alternate. Even indexes hold "value-" followed by i*7919; odd ones hold the integer
  // i*104729, the largest being 99*104729 = 10,368,171, well inside int32. Keys run from key0 to
  // key99.
  PDS* p = pdsCreate();
  for (int i = 0; i < 100; ++i) {
    std::string key = "key";
    key += std::to_string(i);
    if (i % 2 == 0) {
      std::string text = "value-";
      text += std::to_string(i * 7919);
      pdsPut_PCH(p, key.c_str(), text.c_str());
    } else {
      pdsPut_INT(p, key.c_str(), i * 104729);
    }
  }
  std::string bytes(p->buffer, p->used);
  pdsDelete(p);
  return bytes;
}

void BM_PdsParse100Sequential(benchmark::State& state) {
  std::string bytes = HundredElements();
  AllocCounter count(state);
  for (auto _ : state) {
    // The loop reads the elements without keys, in the order HundredElements put them: text for
    // even indexes, integers for odd.
    PDS* p = pdsSetBuffer(bytes.data(), bytes.size(), 0);
    int64_t sum = 0;
    for (int i = 0; i < 100; ++i) {
      if (i % 2 == 0) {
        char* text = nullptr;
        pdsGet_CPCH(p, nullptr, &text);
        // Adding each text's first character and each integer keeps every read live for
        // DoNotOptimize.
        sum += text[0];
      } else {
        int32_t v = 0;
        pdsGet(p, PDS_I, nullptr, &v);
        sum += v;
      }
    }
    benchmark::DoNotOptimize(sum);
    pdsDelete(p);
  }
  // Bytes processed counts the whole encoded message once per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PdsParse100Sequential);

// The same bytes copied into an owned PDS and indexed (pdsCount), then
// every element read by key.
void BM_PdsParse100IndexedByKey(benchmark::State& state) {
  std::string bytes = HundredElements();
  // The 100 keys are built before the counter and the loop, so building the strings is neither
  // timed nor counted.
  std::string keys[100];
  for (int i = 0; i < 100; ++i) {
    keys[i] = "key";
    keys[i] += std::to_string(i);
  }
  AllocCounter count(state);
  for (auto _ : state) {
    PDS* p = pdsSet(bytes.data(), bytes.size());
    // The count is kept live so that the compiler keeps the call.
    benchmark::DoNotOptimize(pdsCount(p));
    int64_t sum = 0;
    for (int i = 0; i < 100; ++i) {
      char* text = nullptr;
      pdsGet_CPCH(p, keys[i].c_str(), &text);
      sum += text[0];
    }
    benchmark::DoNotOptimize(sum);
    pdsDelete(p);
  }
}
BENCHMARK(BM_PdsParse100IndexedByKey);

}  // namespace
