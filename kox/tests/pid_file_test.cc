// The robot's pid file is the controller's own: it is written whole under
// "<pid file>.new", made anew, and renamed into place, and it is read only
// as a regular file at its own name.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "testsupport/file_kinds.h"
#include "testsupport/files.h"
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
    // Something at the temporary name: removed and made anew, never
    // written through; a folder stays and the write fails.
    outside.Plant(kind, path + ".new");
    EXPECT_EQ(kox::plat::WritePidFile(path, record), kind != Planted::kFolder);
    if (kind != Planted::kFolder) {
      EXPECT_EQ(kox::test::ReadFile(path), "1234 5678\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".new")));
    }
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

}  // namespace
