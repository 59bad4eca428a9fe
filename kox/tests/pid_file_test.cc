// The robot's pid file is the controller's own: it is written whole under
// a temporary name of its writer's own and renamed into place, and it is
// read only as a regular file at its own name.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/child_process.h"
#include "testsupport/file_kinds.h"
#include "testsupport/files.h"
#include "testsupport/pid_files.h"
#include "testsupport/saves.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kox::test::Outside;
using kox::test::Planted;

TEST(PidFile, NeverWrittenOrReadThroughALink) {
  kox::test::TempDir dir;
  fs::create_directory(dir.path() / "run");
  Outside outside(dir.path() / "outside");
  kox::test::WriteFile((outside.dir() / "target").string(), "4321 99\n");
  const auto before = outside.Snapshot();
  const kox::plat::ProcessRecord record{1234, 5678};
  int n = 0;
  for (Planted kind : kox::test::kAllPlanted) {
    SCOPED_TRACE(kox::test::PlantedName(kind));
    const std::string path =
        (dir.path() / "run" / ("robot" + std::to_string(++n) + ".pid"))
            .string();
    // Something at the name every write used before ("<pid file>.new"):
    // never written through, and no longer in the way of a write.
    outside.Plant(kind, path + ".new");
    EXPECT_TRUE(kox::plat::WritePidFile(path, record));
    EXPECT_EQ(kox::test::ReadFile(path), kox::test::PidFileLine(1234, 5678));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path + ".new")));
    EXPECT_TRUE(kox::test::TemporaryNames(dir.path() / "run").empty());
    // Something at the pid file's own name is not read (a FIFO does not
    // hold the reader) ...
    fs::remove(path);
    outside.Plant(kind, path);
    EXPECT_EQ(kox::test::InChildWithin([&] {
                kox::plat::ProcessRecord read;
                return kox::plat::ReadPidFile(path, &read) ==
                               kox::plat::PidFileRead::kRecord
                           ? 1
                           : 0;
              }),
              0);
    // ... and a write replaces it, a folder aside.
    fs::remove_all(path + ".new");
    EXPECT_EQ(kox::plat::WritePidFile(path, record), kind != Planted::kFolder);
    kox::plat::ProcessRecord read;
    EXPECT_EQ(kox::plat::ReadPidFile(path, &read),
              kind != Planted::kFolder ? kox::plat::PidFileRead::kRecord
                                       : kox::plat::PidFileRead::kNoRecord);
    if (kind != Planted::kFolder) {
      EXPECT_EQ(read.pid, 1234);
    }
  }
  EXPECT_EQ(outside.Snapshot(), before);
}

// A record names the pid namespace it was written in, unless that is the
// host's first one: a record of another namespace cannot be told, a line
// that names one wrongly is no record.
TEST(PidFile, RecordOfAnotherPidNamespaceCannotBeTold) {
  const std::string own = kox::plat::PidNamespace();
  ASSERT_EQ(own.rfind("pid:[", 0), 0u) << own;
  kox::test::TempDir dir;
  const std::string path = dir.File("robot.pid");
  using Read = kox::plat::PidFileRead;
  struct Case {
    std::string text;
    Read want;
  } cases[] = {
      {"1234 5678 " + own + "\n", Read::kRecord},
      {"1234 5678 " + own, Read::kRecord},
      {"1234 5678 pid:[1]\n", Read::kOtherNamespace},
      {"1234 5678 pid:[]\n", Read::kNoRecord},
      {"1234 5678 pid:[12\n", Read::kNoRecord},
      {"1234 5678 pid:[12]x\n", Read::kNoRecord},
      {"1234 5678 " + own + " \n", Read::kNoRecord},
      {"1234 5678 net:[4026531833]\n", Read::kNoRecord},
      {"1234 " + own + "\n", Read::kNoRecord},
      {"1234 5678 \n", Read::kNoRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kox::test::WriteFile(path, c.text);
    kox::plat::ProcessRecord read;
    std::string why;
    EXPECT_EQ(kox::plat::ReadPidFile(path, &read, &why), c.want);
    std::string written_in = "unset";
    EXPECT_EQ(kox::plat::ReadPidFile(path, &read, nullptr, &written_in),
              c.want);
    if (c.want == Read::kOtherNamespace) {
      EXPECT_NE(why.find("pid:[1]"), std::string::npos) << why;
      EXPECT_NE(why.find(own), std::string::npos) << why;
      EXPECT_EQ(written_in, "pid:[1]");
    } else {
      EXPECT_EQ(written_in, "unset");
    }
    if (c.want == Read::kRecord) {
      EXPECT_EQ(read.pid, 1234);
      EXPECT_EQ(read.start_time, 5678u);
    }
  }
}

// A record of another pid namespace, looked up from here: a namespace no
// process is in has ended, seen from the host's first namespace, which
// sees every process (from anywhere else it cannot be told); a record
// naming a namespace's first process is stale wherever it is read. A
// process list that cannot be read, or that hides other users' processes,
// tells nothing: never an ended namespace.
TEST(PidFile, RecordOfAnEndedPidNamespaceIsStaleSeenFromTheHost) {
  using kox::plat::OtherRecord;
  const bool host = kox::plat::PidNamespace() == "pid:[4026531836]";
  constexpr int kRefused = 77;
  struct Case {
    const char* name;
    kox::plat::ProcessRecord record;
    // Run first in a child of the test's own: 0, or kRefused where the
    // system refuses it.
    int (*setup)();
    OtherRecord want;
  };
  const Case cases[] = {
      {"nothing runs there",
       {1234, 5678},
       [] { return 0; },
       host ? OtherRecord::kStale : OtherRecord::kUnknown},
      {"its first process", {1, 5678}, [] { return 0; }, OtherRecord::kStale},
      {"no process list",
       {1234, 5678},
       [] {
         return ::unshare(CLONE_NEWNS) != 0 ||
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
                                nullptr) != 0 ||
                        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0
                    ? kRefused
                    : 0;
       },
       OtherRecord::kUnknown},
      {"a process list that hides other users' processes",
       {1234, 5678},
       [] {
         return ::unshare(CLONE_NEWNS) != 0 ||
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
                                nullptr) != 0 ||
                        ::mount("proc", "/proc", "proc", 0, "hidepid=2") != 0 ||
                        ::setgroups(0, nullptr) != 0 ||
                        ::setresgid(65534, 65534, 65534) != 0 ||
                        ::setresuid(65534, 65534, 65534) != 0
                    ? kRefused
                    : 0;
       },
       OtherRecord::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int result = kox::test::InChildWithin([&] {
      if (c.setup() != 0) return kRefused;
      return static_cast<int>(
          kox::plat::LookUpOtherNamespaceRecord(c.record, "pid:[1]").state);
    });
    if (result == kRefused) {
      std::printf("%s: not tried here\n", c.name);
      continue;
    }
    EXPECT_EQ(result, static_cast<int>(c.want));
  }
}

// Controllers started at once write one pid file: every write reports
// success and a reader finds one whole record each time.
TEST(PidFile, WritersAtOnceEachWriteAWholeRecord) {
  kox::test::TempDir dir;
  const std::string path = dir.File("robot.pid");
  auto record_of = [](int writer, int save) {
    const pid_t pid = 1 + writer * 1000 + save;
    const unsigned long long start = static_cast<unsigned long long>(pid);
    return kox::plat::ProcessRecord{pid, start * 3 + 7};
  };
  ASSERT_TRUE(kox::plat::WritePidFile(path, record_of(9, 0)));
  kox::test::SaveRaceResult r = kox::test::RaceSaves(
      path, 8, 200,
      [&](int w, int i) {
        return kox::plat::WritePidFile(path, record_of(w, i));
      },
      [](const std::string& bytes) {
        unsigned long long pid = 0, start = 0;
        char end = 0;
        return std::sscanf(bytes.c_str(), "%llu %llu%c", &pid, &start,
                           &end) == 3 &&
               start == pid * 3 + 7 &&
               bytes == kox::test::PidFileLine(pid, start);
      });
  EXPECT_EQ(r.writers_failed, 0);
  EXPECT_EQ(r.writers_hung, 0);
  EXPECT_GT(r.reads, 0);
  EXPECT_EQ(r.torn_reads, 0) << r.first_torn;
  EXPECT_TRUE(kox::test::TemporaryNames(dir.path()).empty());
}

}  // namespace
