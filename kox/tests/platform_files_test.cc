// The platform layer's rules for opening files: a file the library keeps
// is never opened through a link, a file made anew is created exclusively
// under its name, and nothing waits on a FIFO or a device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kox/internal/regular_file.h"
#include "platform/fd_file.h"
#include "platform/fs.h"
#include "testsupport/file_kinds.h"
#include "testsupport/files.h"
#include "testsupport/open_checks.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace plat = kox::plat;
using kox::test::Outside;
using kox::test::Planted;

class PlatformFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(work_);
    ASSERT_TRUE(fs::is_directory(outside_.dir()));
  }
  // A fresh name in the work folder for each case.
  std::string Name(const std::string& base) {
    return (work_ / (base + std::to_string(++count_))).string();
  }
  std::string ReadFd(int fd) {
    std::string bytes(64, '\0');
    plat::FdSeek(fd, 0, plat::SeekFrom::kStart);
    int64_t n = plat::FdRead(fd, bytes.data(), bytes.size());
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  }
  unsigned ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  kox::test::TempDir dir_;
  fs::path work_ = dir_.path() / "work";
  Outside outside_{dir_.path() / "outside"};
  int count_ = 0;
};

TEST_F(PlatformFilesTest, OpenExistingTakesOnlyRegularFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int refused_errno;   // with AtLink::kRefuse; 0: opens
    int followed_errno;  // with AtLink::kFollow
  };
  const Outside& out = outside_;
  auto plant = [&out](Planted kind) {
    return [&out, kind](const std::string& at) { out.Plant(kind, at); };
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, ENOENT, ENOENT},
      {"regular file",
       [](const std::string& at) { kox::test::WriteFile(at, "outside"); }, 0,
       0},
      {"link to a file", plant(Planted::kLinkToFile), ELOOP, 0},
      {"link to nothing", plant(Planted::kDanglingLink), ELOOP, ENOENT},
      {"link to a folder", plant(Planted::kLinkToFolder), ELOOP, EISDIR},
      {"folder", plant(Planted::kFolder), EISDIR, EISDIR},
      {"FIFO", plant(Planted::kFifo), EINVAL, EINVAL},
  };
  const auto before = outside_.Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Name("existing");
    c.make(path);
    for (bool write : {false, true}) {
      for (plat::AtLink links : {plat::AtLink::kRefuse, plat::AtLink::kFollow}) {
        const int expected = links == plat::AtLink::kRefuse ? c.refused_errno
                                                            : c.followed_errno;
        // In a child, so that a blocking open fails the test, not holds it.
        int result = kox::test::InChildWithin([&] {
          int fd = plat::FdOpenExisting(path.c_str(), write, links);
          if (fd < 0) return errno;
          return ReadFd(fd) == "outside" ? 0 : 255;
        });
        EXPECT_EQ(result, expected)
            << "write " << write << " follow "
            << (links == plat::AtLink::kFollow);
      }
    }
  }
  // A device is no regular file either (only opened for reading here).
  for (plat::AtLink links : {plat::AtLink::kRefuse, plat::AtLink::kFollow}) {
    EXPECT_EQ(plat::FdOpenExisting("/dev/null", false, links), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(outside_.Snapshot(), before);
}

// Every opening call looks before it opens: what is not a regular file is
// refused by its type without being opened (opening a device can act, a
// serial line raising its modem lines or a watchdog arming; a FIFO can
// wait), whatever name or link leads to it.
TEST_F(PlatformFilesTest, NoOpeningCallOpensAFifoOrADevice) {
  kox::test::NeverOpened watch(dir_.path() / "kinds");
  ASSERT_TRUE(watch.ok()) << "no inotify watch on a FIFO here";
  if (!watch.devices())
    std::cerr << "[ note ] device nodes cannot be made or opened here: only "
                 "the FIFO is watched for opens\n";
  const auto kinds =
      kox::test::MakeNamedKinds(dir_.path() / "kinds", "content", watch);
  struct Call {
    std::string name;
    bool follows;  // a link at the name leads to what is opened
    std::function<int(const char*)> open;  // 0 or errno
  };
  auto opened = [](int fd) {
    if (fd < 0) return errno;
    plat::FdClose(fd);
    return 0;
  };
  std::vector<Call> calls;
  for (plat::AtLink links : {plat::AtLink::kRefuse, plat::AtLink::kFollow}) {
    const bool follows = links == plat::AtLink::kFollow;
    const std::string how = follows ? ", following" : "";
    for (bool write : {false, true}) {
      calls.push_back(
          {(write ? "FdOpenExisting write" : "FdOpenExisting read") + how,
           follows, [=](const char* p) {
             return opened(plat::FdOpenExisting(p, write, links));
           }});
    }
    calls.push_back({"ReadRegularStream" + how, follows, [=](const char* p) {
                       std::FILE* f = plat::ReadRegularStream(p, links);
                       if (f == nullptr) return errno;
                       std::fclose(f);
                       return 0;
                     }});
  }
  calls.push_back({"FdOpenOrCreate", false, [=](const char* p) {
                     return opened(plat::FdOpenOrCreate(p, 0600, true));
                   }});
  for (const auto& kind : kinds) {
    for (const Call& call : calls) {
      SCOPED_TRACE(kind.name + " / " + call.name);
      // In a child, so that a blocking open fails the test, not holds it.
      int result = kox::test::InChildWithin(
          [&] { return call.open(kind.path.c_str()); });
      EXPECT_EQ(result, call.follows ? kind.followed : kind.at_name);
      EXPECT_EQ(watch.Opened(), std::set<std::string>{});
    }
  }
  EXPECT_EQ(kox::test::ReadFile((dir_.path() / "kinds" / "regular").string()),
            "content");
}

TEST_F(PlatformFilesTest, OpenOrCreateNeverGoesThroughALink) {
  const auto before = outside_.Snapshot();
  for (Planted kind : kox::test::kAllPlanted) {
    SCOPED_TRACE(kox::test::PlantedName(kind));
    const std::string path = Name("kept");
    outside_.Plant(kind, path);
    const auto planted = Outside::SnapshotOf(work_);
    int result = kox::test::InChildWithin([&] {
      int fd = plat::FdOpenOrCreate(path.c_str(), 0600, true);
      return fd < 0 ? errno : 0;
    });
    EXPECT_EQ(result, kind == Planted::kFolder ? EISDIR
                      : kind == Planted::kFifo ? EINVAL
                                               : ELOOP);
    EXPECT_EQ(Outside::SnapshotOf(work_), planted);
  }
  EXPECT_EQ(outside_.Snapshot(), before);

  // A missing file is made for its owner; an existing one keeps its bytes
  // and is appended to.
  const std::string path = Name("kept");
  int fd = plat::FdOpenOrCreate(path.c_str(), 0600, true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_EQ(plat::FdWrite(fd, "one", 3), 3);
  plat::FdClose(fd);
  fd = plat::FdOpenOrCreate(path.c_str(), 0600, true);
  ASSERT_GE(fd, 0);
  plat::FdSeek(fd, 0, plat::SeekFrom::kStart);
  ASSERT_EQ(plat::FdWrite(fd, "two", 3), 3);
  plat::FdClose(fd);
  EXPECT_EQ(kox::test::ReadFile(path), "onetwo");
}

// A file kept at its own name is adopted only when it is the effective
// user's and has no other name: a second name of a file elsewhere, and
// another user's file, are refused each with an errno of its own and left
// as they are. The file the call makes is its own, also in a folder that
// another user owns (root running in a user's folder), and stays so.
TEST_F(PlatformFilesTest, OpenOrCreateAdoptsOnlyTheUsersOwnSingleNamedFile) {
  const auto before = outside_.Snapshot();
  const std::string linked = Name("kept");
  fs::create_hard_link(outside_.dir() / "target", linked);
  int fd = plat::FdOpenOrCreate(linked.c_str(), 0600, true);
  int error = errno;
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, EMLINK);
  EXPECT_STREQ(plat::KeptFileRefusal(error), "has more than one link");
  EXPECT_EQ(outside_.Snapshot(), before);

  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another user here";
  const std::string theirs = Name("kept");
  kox::test::WriteFile(theirs, "theirs");
  ASSERT_EQ(::chown(theirs.c_str(), kox::test::kOtherUid, kox::test::kOtherGid),
            0);
  fd = plat::FdOpenOrCreate(theirs.c_str(), 0600, true);
  error = errno;
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, EPERM);
  EXPECT_STREQ(plat::KeptFileRefusal(error), "belongs to another user");
  EXPECT_EQ(kox::test::ReadFile(theirs), "theirs");
  EXPECT_EQ(plat::KeptFileRefusal(ENOENT), nullptr);

  const fs::path users = work_ / "users";
  fs::create_directory(users);
  ASSERT_EQ(::chown(users.c_str(), kox::test::kOtherUid, kox::test::kOtherGid),
            0);
  const std::string own = (users / "app.log").string();
  for (const char* text : {"one", "two"}) {
    fd = plat::FdOpenOrCreate(own.c_str(), 0600, true);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(plat::FdWrite(fd, text, 3), 3);
    plat::FdClose(fd);
  }
  EXPECT_EQ(kox::test::ReadFile(own), "onetwo");
}

TEST_F(PlatformFilesTest, CreateFreshMakesTheNameANewFile) {
  const auto before = outside_.Snapshot();
  for (Planted kind : kox::test::kAllPlanted) {
    SCOPED_TRACE(kox::test::PlantedName(kind));
    const std::string path = Name("fresh");
    outside_.Plant(kind, path);
    int fd = plat::FdCreateFresh(path.c_str(), 0600);
    if (kind == Planted::kFolder) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, EISDIR);
      EXPECT_EQ(kox::test::ReadFile(path + "/inside"), "kept");
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::FdWrite(fd, "new", 3), 3);
    plat::FdClose(fd);
    EXPECT_EQ(plat::KindAt(path.c_str()), plat::FileKind::kRegular);
    EXPECT_EQ(kox::test::ReadFile(path), "new");
  }
  // A second name of a file outside (a hard link) is replaced, not the file.
  const std::string path = Name("fresh");
  fs::create_hard_link(outside_.dir() / "target", path);
  int fd = plat::FdCreateFresh(path.c_str(), 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat::FdWrite(fd, "new", 3), 3);
  plat::FdClose(fd);
  EXPECT_EQ(outside_.Snapshot(), before);
}

TEST_F(PlatformFilesTest, WriteReplacingWritesThroughNeitherName) {
  const auto before = outside_.Snapshot();
  for (bool at_temp : {true, false}) {
    for (Planted kind : kox::test::kAllPlanted) {
      SCOPED_TRACE(std::string(at_temp ? "temporary name: " : "target: ") +
                   kox::test::PlantedName(kind));
      const std::string path = Name("whole");
      const std::string temp = path + ".new";
      outside_.Plant(kind, at_temp ? temp : path);
      bool written =
          plat::FdWriteReplacing(path.c_str(), temp.c_str(), "new", 3, 0644);
      if (kind == Planted::kFolder) {
        // A folder is never removed: no save there.
        EXPECT_FALSE(written);
        EXPECT_EQ(kox::test::ReadFile((at_temp ? temp : path) + "/inside"),
                  "kept");
        EXPECT_EQ(plat::KindAt(at_temp ? path.c_str() : temp.c_str()),
                  plat::FileKind::kNothing);
        continue;
      }
      EXPECT_TRUE(written);
      EXPECT_EQ(plat::KindAt(path.c_str()), plat::FileKind::kRegular);
      EXPECT_EQ(kox::test::ReadFile(path), "new");
      EXPECT_EQ(plat::KindAt(temp.c_str()), plat::FileKind::kNothing);
    }
  }
  EXPECT_EQ(outside_.Snapshot(), before);
}

TEST_F(PlatformFilesTest, WriteRegularFileLeavesWhatSharesTheName) {
  const auto before = outside_.Snapshot();
  // A hard link: the other name keeps the old bytes.
  const std::string path = Name("timer");
  fs::create_hard_link(outside_.dir() / "target", path);
  EXPECT_TRUE(plat::WriteRegularFile(path.c_str(), "new", 3));
  EXPECT_EQ(kox::test::ReadFile(path), "new");
  // A link at the ".new" name is removed, not written through.
  const std::string second = Name("timer");
  outside_.Plant(Planted::kLinkToFile, second + ".new");
  EXPECT_TRUE(plat::WriteRegularFile(second.c_str(), "new", 3));
  EXPECT_EQ(kox::test::ReadFile(second), "new");
  EXPECT_EQ(plat::KindAt((second + ".new").c_str()), plat::FileKind::kNothing);
  // Anything but a regular file at the name itself is left as it is.
  for (Planted kind : kox::test::kAllPlanted) {
    SCOPED_TRACE(kox::test::PlantedName(kind));
    const std::string at = Name("timer");
    outside_.Plant(kind, at);
    const auto planted = Outside::SnapshotOf(work_);
    EXPECT_FALSE(plat::WriteRegularFile(at.c_str(), "new", 3));
    EXPECT_EQ(Outside::SnapshotOf(work_), planted);
  }
  EXPECT_EQ(outside_.Snapshot(), before);
}

// A private file (the certificate and its key) is written for its owner
// only, through a ".new" name made anew, and replaces a link at its name.
TEST_F(PlatformFilesTest, PrivateFileIsWrittenAnewForItsOwner) {
  const auto before = outside_.Snapshot();
  for (Planted kind : kox::test::kLinkKinds) {
    SCOPED_TRACE(kox::test::PlantedName(kind));
    const std::string path = Name("robot.pem");
    outside_.Plant(kind, path + ".new");
    outside_.Plant(kind, path);
    ASSERT_TRUE(plat::WritePrivateFile(path.c_str(), "key", 3));
    EXPECT_EQ(kox::test::ReadFile(path), "key");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(plat::KindAt((path + ".new").c_str()), plat::FileKind::kNothing);
  }
  EXPECT_EQ(outside_.Snapshot(), before);
}

TEST_F(PlatformFilesTest, RestrictToOwnerLeavesWhatALinkLeadsTo) {
  fs::permissions(outside_.dir() / "target", fs::perms(0644));
  const auto before = outside_.Snapshot();
  const std::string link = Name("pem");
  outside_.Plant(Planted::kLinkToFile, link);
  EXPECT_FALSE(plat::RestrictToOwner(link.c_str()));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(outside_.Snapshot(), before);

  const std::string file = Name("pem");
  kox::test::WriteFile(file, "key");
  fs::permissions(file, fs::perms(0644));
  EXPECT_TRUE(plat::RestrictToOwner(file.c_str()));
  EXPECT_EQ(ModeOf(file), 0600u);
}

}  // namespace
