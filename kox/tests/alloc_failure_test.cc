// Memory running out at every step: each case runs a piece of work through
// the C API again and again, the Nth allocation of the run failing (malloc,
// calloc, realloc or operator new), for N = 1, 2, ... until a run makes
// fewer than N allocations. No run may crash or let an exception out; the
// sanitizer build also finds any run that leaks (at exit) or touches freed
// memory. Each failed run must leave what it worked on whole (a PDS keeps
// every element put before, a configuration file is the old text or the
// new one) and the library usable: the next run starts from the state the
// failed one left, and the last run, where nothing failed, gives the full
// result.
//
// Only allocations of the test's own thread are counted and failed; the
// stand-in services are another process. The library code is linked
// statically and its C allocation calls are routed here by the linker
// (--wrap), which leaves the sanitizers' allocator in place; operator new
// is replaced in this program.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>

#include "kox/alarm.h"
#include "kox/cfg.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "testsupport/client_process.h"
#include "testsupport/temp_dir.h"

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* pointer, std::size_t size);
}

namespace {

thread_local bool t_armed = false;
thread_local uint64_t t_count = 0;
thread_local uint64_t t_fail_at = 0;
thread_local bool t_failed = false;

// True when this allocation is the one to fail.
bool FailHere() {
  if (!t_armed || ++t_count != t_fail_at) return false;
  t_failed = true;
  return true;
}

}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
  return FailHere() ? nullptr : __real_malloc(size);
}
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
  return FailHere() ? nullptr : __real_calloc(count, size);
}
extern "C" void* __wrap_realloc(void* pointer, std::size_t size) {
  return FailHere() ? nullptr : __real_realloc(pointer, size);
}

void* operator new(std::size_t size) {
  void* p = FailHere() ? nullptr : __real_malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return FailHere() ? nullptr : __real_malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
namespace {
// Out of line, so that the compiler does not pair a free with a new.
[[gnu::noinline]] void Release(void* p) noexcept { std::free(p); }
}  // namespace
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace kox {
namespace {

// Runs `body` with the allocation of number t_fail_at failing.
template <typename Body>
auto Armed(Body body) {
  t_armed = true;
  auto result = body();
  t_armed = false;
  return result;
}

// Runs `run` for N = 1, 2, ... (each with a fresh count) until a run has no
// failed allocation; `run` gets whether its Nth allocation failed only
// afterwards, through t_failed. Returns the number of runs. Each run starts
// with no PDS handles kept by the thread, so that every PDS it makes is
// allocated (and may fail).
template <typename Run>
uint64_t EveryFailure(Run run) {
  constexpr uint64_t kLimit = 20000;  // far above any case's allocations
  for (uint64_t n = 1; n <= kLimit; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    pds::ReleaseKeptHandles();
    t_count = 0;
    t_fail_at = n;
    t_failed = false;
    run();
    if (::testing::Test::HasFatalFailure()) return n;
    if (!t_failed) return n;
  }
  ADD_FAILURE() << "more than " << kLimit << " allocations";
  return kLimit;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(AllocationFailure, Pds) {
  uint64_t runs = EveryFailure([] {
    struct Put {
      const char* key;
      int rc;
      int error;  // the PDS error the call gave: rc of a table put
    };
    static const std::string kLong(3000, 'x');
    PDS* pds = nullptr;
    PDS* copy = nullptr;
    PDS* parsed = nullptr;
    // Filled while armed: no allocation of the test's own.
    Put puts[6];
    std::size_t put_count = 0;
    auto put = [&](const char* key, int rc) {
      puts[put_count++] = {key, rc, pds->last_error};
    };
    Armed([&] {
      pds = pdsCreate();
      if (pds == nullptr) return 0;
      put("int", pdsPut_INT(pds, "int", 7));
      put("text", pdsPut_PCH(pds, "text", "a text value"));
      put("long", pdsPut_PCH(pds, "long", kLong.c_str()));
      PDS* nested = pdsCreate();
      if (nested != nullptr) {
        pdsPut_PCH(nested, "inner", "v");
        put("nested", pdsPut_PDS(pds, "nested", nested));
        pdsDelete(nested);
      }
      put("table", pdsPutTable(pds, PDS_PCH, "table", "one"));
      put("table", pdsPutTable(pds, PDS_PCH, "table", "two"));
      copy = pdsCopy(pds, nullptr);
      parsed = pdsSet(pds->buffer, pds->used);
      if (parsed != nullptr) {
        char* text = nullptr;
        if (pdsGet_PCH(parsed, "text", &text) == 0) std::free(text);
        PDS* inner = nullptr;
        if (pdsGet_PDS(parsed, "nested", &inner) == 0) pdsDelete(inner);
      }
      return 0;
    });
    if (pds == nullptr) {
      EXPECT_TRUE(t_failed);
      return;
    }
    // Every element put before a failure is still whole; a failed put
    // says out of memory.
    int32_t number = 0;
    char* text = nullptr;
    for (std::size_t i = 0; i < put_count; ++i) {
      const Put& p = puts[i];
      SCOPED_TRACE(p.key);
      if (p.rc != 0) {
        EXPECT_TRUE(t_failed);
        EXPECT_EQ(std::strcmp(p.key, "table") == 0 ? p.rc : p.error,
                  PDS_ERR_NO_MEMORY);
      }
    }
    if (put_count > 0 && puts[0].rc == 0) {
      EXPECT_EQ(pdsGet_INT(pds, "int", &number), 0);
      EXPECT_EQ(number, 7);
    }
    if (put_count > 1 && puts[1].rc == 0) {
      ASSERT_EQ(pdsGet_CPCH(pds, "text", &text), 0);
      EXPECT_STREQ(text, "a text value");
    }
    if (copy != nullptr) {
      EXPECT_EQ(std::string(copy->buffer, copy->used),
                std::string(pds->buffer, pds->used));
    }
    if (!t_failed) {
      EXPECT_EQ(pdsCount(pds), 5);
      EXPECT_NE(copy, nullptr);
      EXPECT_NE(parsed, nullptr);
    }
    pdsDelete(parsed);
    pdsDelete(copy);
    pdsDelete(pds);
  });
  RecordProperty("runs", std::to_string(runs));
  EXPECT_GT(runs, 5u);
}

TEST(AllocationFailure, ConfigurationFile) {
  test::TempDir dir;
  const std::filesystem::path path = dir.path() / "probe.cfg";
  const std::string before =
      "<setup>\n   loglevel = 1\n   logfile = probe.log\n</setup>\n";
  // The text a save without failure writes.
  WriteFile(path, before);
  CfgHandle* h = cfgOpen(path.c_str(), 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(cfgKeyWrite(h, "/setup", "loglevel", "3"), 1);
  ASSERT_EQ(cfgKeyWrite(h, "/setup/queues/one", "active", "yes"), 1);
  ASSERT_EQ(cfgClose(h), 1);
  const std::string after = ReadFile(path);
  ASSERT_NE(after, before);

  uint64_t runs = EveryFailure([&] {
    WriteFile(path, before);
    char* read = nullptr;
    int written = 0;
    int closed = 0;
    PDS* packed = nullptr;
    Armed([&] {
      CfgHandle* handle = cfgOpen(path.c_str(), 0);
      if (handle == nullptr) return 0;
      read = cfgKeyRead(handle, "/setup", "logfile");
      written = cfgKeyWrite(handle, "/setup", "loglevel", "3") +
                cfgKeyWrite(handle, "/setup/queues/one", "active", "yes");
      closed = cfgClose(handle);
      packed = koxSection2PDS(path.c_str(), "/setup", nullptr);
      return 0;
    });
    const std::string now = ReadFile(path);
    // Never a file half written: a failed save leaves the old text, a save
    // holds what the writes that succeeded made.
    if (closed == 0) {
      EXPECT_EQ(now, before);
    } else if (written == 2) {
      EXPECT_EQ(now, after);
    }
    CfgHandle* check = cfgOpen(path.c_str(), 1);
    ASSERT_NE(check, nullptr) << now;
    char* logfile = cfgKeyRead(check, "/setup", "logfile");
    EXPECT_STREQ(logfile, "probe.log") << now;
    std::free(logfile);
    cfgClose(check);
    if (read != nullptr) {
      EXPECT_STREQ(read, "probe.log");
    }
    std::free(read);
    if (!t_failed) {
      EXPECT_EQ(closed, 1);
      EXPECT_EQ(written, 2);
      EXPECT_NE(read, nullptr);
      EXPECT_NE(packed, nullptr);
    }
    pdsDelete(packed);
  });
  RecordProperty("runs", std::to_string(runs));
  EXPECT_GT(runs, 5u);
  std::error_code ec;
  std::filesystem::remove(dir.path() / "probe.cfg.new", ec);
}

// A log line longer than the stack holds is made whole in memory of its
// own before it goes out; without that memory it is cut, with a mark, and
// still goes out as one line: never split, never lost.
TEST(AllocationFailure, LongLogLine) {
  test::TempDir dir;
  const std::string log = (dir.path() / "probe.log").string();
  ASSERT_EQ(koxLogSet(log.c_str(), "m", 1, 0), 0);
  static const std::string kText(5030, 't');
  static const std::string kMark = " [line cut: out of memory]\n";
  uint64_t runs = EveryFailure([&] {
    const std::size_t before = ReadFile(log).size();
    Armed([&] {
      koxLog(1, "%s", kText.c_str());
      return 0;
    });
    const std::string line = ReadFile(log).substr(before);
    constexpr std::size_t kStamp = 20;  // "Mon dd hh:mm:ss:mmm "
    ASSERT_GT(line.size(), kStamp + 3);
    const std::string body = line.substr(kStamp);
    if (!t_failed) {
      EXPECT_EQ(body, "m: " + kText + "\n");
      return;
    }
    ASSERT_GT(body.size(), 3 + kMark.size());
    const std::size_t kept = body.size() - 3 - kMark.size();
    EXPECT_GT(kept, 900u);
    EXPECT_EQ(body, "m: " + kText.substr(0, kept) + kMark);
  });
  koxLogClose();
  EXPECT_EQ(runs, 2u);
}

// Every way a log line is made leaves errno as the caller had it, and a
// "%m" in the format stands for that errno: a line made on the stack, one
// over 1 KiB made in memory of its own (and, with each allocation failing
// in turn, cut for want of it), a text too long to count, and a data line.
TEST(AllocationFailure, LogLinesKeepTheCallersErrno) {
  test::TempDir dir;
  const std::string log = (dir.path() / "probe.log").string();
  ASSERT_EQ(koxLogSet(log.c_str(), "m", 1, 0), 0);
  static const std::string kLong(5030, 't');
  struct Case {
    const char* name;
    int error;                   // errno at the call
    std::function<void()> call;  // logs one line
    std::string rest;            // the line after "m: <%m> "
    const char* cut;             // the mark when cut ("" for none)
  } cases[] = {
      {"a short line", ENOSPC, [] { koxLog(1, "%m %s", "short"); }, "short\n",
       ""},
      {"a line over 1 KiB", EACCES, [] { koxLog(1, "%m %s", kLong.c_str()); },
       kLong + "\n", ""},
      {"a text too long to count", EPERM,
       [] { koxLog(1, "%m %*d", INT_MAX, 1); }, "",
       " [line cut: text too long]\n"},
      {"a data line", ENOENT,
       [] { koxLogData(1, nullptr, nullptr, "%m %s", "data"); }, "data\n", ""},
  };
  static const std::string kMemoryMark = " [line cut: out of memory]\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = std::string("m: ") + std::strerror(c.error) + " ";
    EveryFailure([&] {
      const std::size_t before = ReadFile(log).size();
      errno = c.error;
      Armed([&] {
        c.call();
        return 0;
      });
      EXPECT_EQ(errno, c.error);
      const std::string line = ReadFile(log).substr(before);
      constexpr std::size_t kStamp = 20;  // "Mon dd hh:mm:ss:mmm "
      ASSERT_GT(line.size(), kStamp + head.size());
      const std::string body = line.substr(kStamp);
      EXPECT_EQ(body.substr(0, head.size()), head);
      const std::string mark = t_failed ? kMemoryMark : std::string(c.cut);
      if (mark.empty()) {
        EXPECT_EQ(body, head + c.rest);
      } else {
        ASSERT_GT(body.size(), head.size() + mark.size());
        EXPECT_LT(body.size(), 1024u);
        EXPECT_EQ(body.substr(body.size() - mark.size()), mark);
      }
    });
  }
  koxLogClose();
}

TEST(AllocationFailure, RequestAndPost) {
  test::ClientProcess process;
  ASSERT_TRUE(process.ok()) << process.error();
  const int port = process.standin().controller_port();

  uint64_t request_runs = EveryFailure([&] {
    PDS* out = nullptr;
    int rc = Armed([&] {
      PDS* args = pdsCreate();
      if (args != nullptr) pdsPut_PCH(args, "detail", "yes");
      int result =
          koxRequest("127.0.0.1", port, "get_info", args, &out, 5);
      pdsDelete(args);
      return result;
    });
    if (!t_failed) {
      EXPECT_EQ(rc, KOX_OK);
      EXPECT_NE(out, nullptr);
    }
    pdsDelete(out);
  });
  RecordProperty("request_runs", std::to_string(request_runs));
  EXPECT_GT(request_runs, 5u);

  uint64_t post_runs = EveryFailure([&] {
    char* id = nullptr;
    char* alarm_id = nullptr;
    int posted = 0;
    int alarmed = 0;
    Armed([&] {
      PDS* data = pdsCreate();
      if (data != nullptr) {
        pdsPut_PCH(data, "qos", "QOS_CPU");
        pdsPut_INT(data, "samplevalue", 42);
      }
      posted = koxPostMessage("QOS_MESSAGE", 1, nullptr, data, &id);
      pdsDelete(data);
      alarmed = koxAlarm("disk almost full", 2, nullptr, "1", "src",
                         &alarm_id);
      return 0;
    });
    if (posted != KOX_OK || alarmed != KOX_OK) {
      EXPECT_TRUE(t_failed);
    }
    if (!t_failed) {
      EXPECT_EQ(posted, KOX_OK);
      EXPECT_EQ(alarmed, KOX_OK);
      EXPECT_NE(id, nullptr);
      EXPECT_NE(alarm_id, nullptr);
    }
    koxFree(id);
    koxFree(alarm_id);
  });
  RecordProperty("post_runs", std::to_string(post_runs));
  EXPECT_GT(post_runs, 5u);
}

}  // namespace
}  // namespace kox
