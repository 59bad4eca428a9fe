// The platform layer's rules for opening files: a file the library keeps
// is never opened through a link, a file made anew is created exclusively
// under its name, and nothing waits on a FIFO or a device.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "platform/fd_file.h"
#include "platform/fs.h"
#include "platform/testing.h"
#include "testsupport/file_kinds.h"
#include "testsupport/files.h"
#include "testsupport/open_checks.h"
#include "testsupport/saves.h"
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

// Another process keeps giving the name to a regular file and to a FIFO
// or device node in turn (at the name itself and through a link there):
// an open that looked at a regular file never opens what took the name
// in between, and what it opens is the regular file (which, open to
// others, no private read takes).
TEST_F(PlatformFilesTest, NameSwappedBetweenLookAndOpenOpensNoDevice) {
  const fs::path dir = dir_.path() / "kinds";
  kox::test::NeverOpened watch(dir);
  ASSERT_TRUE(watch.ok()) << "no inotify watch on a FIFO here";
  if (!watch.devices())
    std::cerr << "[ note ] device nodes cannot be made or opened here: only "
                 "the FIFO is swapped in\n";
  const std::string regular = (dir / "regular").string();
  kox::test::WriteFile(regular, "content");
  const std::string name = (dir / "swapped").string();
  const std::string spare = (dir / "spare").string();
  std::fflush(nullptr);
  pid_t swapper = ::fork();
  if (swapper == 0) {
    // Bounded: a swapper left behind by a failed test ends by itself.
    for (long i = 0; i < 5000000; ++i) {
      const auto& node = watch.nodes()[i % watch.nodes().size()];
      for (const std::string& target : {regular, node.path}) {
        if (i % 2 == 0 ? ::link(target.c_str(), spare.c_str()) != 0
                       : ::symlink(target.c_str(), spare.c_str()) != 0)
          ::_exit(1);
        if (::rename(spare.c_str(), name.c_str()) != 0) ::_exit(1);
      }
    }
    ::_exit(0);
  }
  ASSERT_GT(swapper, 0);
  long opened = 0;
  long wrong = 0;
  for (int i = 0; i < 4000; ++i) {
    for (bool write : {false, true}) {
      for (plat::AtLink links : {plat::AtLink::kRefuse, plat::AtLink::kFollow}) {
        int fd = plat::FdOpenExisting(name.c_str(), write, links);
        if (fd < 0) continue;
        ++opened;
        wrong += ReadFd(fd) != "content";
        plat::FdClose(fd);
      }
    }
    std::string bytes, why;
    if (plat::ReadPrivateFile(name.c_str(), 64, &bytes, &why)) ++wrong;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_GT(opened, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(watch.Opened(), std::set<std::string>{});
  EXPECT_EQ(kox::test::ReadFile(regular), "content");
}

// Where the process list is not mounted (an empty file system over it, in
// a mount namespace of the test's own), files are opened by the look and
// a second open by name: the same files open, the same kinds are refused.
TEST_F(PlatformFilesTest, OpensWithoutTheProcessList) {
  const std::string file = Name("plain");
  kox::test::WriteFile(file, "outside");
  const std::string link = Name("link");
  outside_.Plant(Planted::kLinkToFile, link);
  const std::string fifo = Name("fifo");
  outside_.Plant(Planted::kFifo, fifo);
  constexpr int kRefused = 77;
  int result = kox::test::InChildWithin([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return kRefused;
    int wrong = 0;
    for (bool write : {false, true}) {
      int fd = plat::FdOpenExisting(file.c_str(), write, plat::AtLink::kRefuse);
      wrong |= (fd < 0 || ReadFd(fd) != "outside") << 0;
      plat::FdClose(fd);
      fd = plat::FdOpenExisting(link.c_str(), write, plat::AtLink::kFollow);
      wrong |= (fd < 0 || ReadFd(fd) != "outside") << 1;
      plat::FdClose(fd);
      wrong |= (plat::FdOpenExisting(link.c_str(), write,
                                     plat::AtLink::kRefuse) != -1 ||
                errno != ELOOP)
               << 2;
      wrong |= (plat::FdOpenExisting(fifo.c_str(), write,
                                     plat::AtLink::kRefuse) != -1 ||
                errno != EINVAL)
               << 3;
    }
    int kept = plat::FdOpenOrCreate(Name("kept").c_str(), 0600, true);
    wrong |= (kept < 0) << 4;
    plat::FdClose(kept);
    return wrong;
  });
  if (result == kRefused)
    GTEST_SKIP() << "no mount namespace of the test's own here";
  EXPECT_EQ(result, 0);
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

// A new content is written under a temporary file of its writer's own,
// made exclusively for it with the new file's bits and locked until it is
// renamed over the file or dropped: the last rename wins, whole.
TEST_F(PlatformFilesTest, NewFileIsItsWritersAlone) {
  const std::string path = Name("saved");
  kox::test::WriteFile(path, "old");
  plat::NewFile files[3];
  for (plat::NewFile& f : files) {
    ASSERT_TRUE(plat::NewFileStart(path.c_str(), 0600,
                                   plat::NewRights::kFresh, &f));
    EXPECT_EQ(f.temp.rfind(path + ".new.", 0), 0u) << f.temp;
    EXPECT_EQ(f.temp.size(), path.size() + 11);
    EXPECT_EQ(ModeOf(f.temp), 0600u);
    // Held: nobody else takes its lock while it is written.
    int other = ::open(f.temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
  EXPECT_NE(files[0].temp, files[1].temp);
  EXPECT_NE(files[1].temp, files[2].temp);
  EXPECT_EQ(plat::FdWrite(files[0].fd, "first", 5), 5);
  EXPECT_EQ(plat::FdWrite(files[1].fd, "second", 6), 6);
  EXPECT_EQ(plat::FdWrite(files[2].fd, "dropped", 7), 7);
  ASSERT_TRUE(plat::NewFilePlace(&files[1], path.c_str()));
  EXPECT_EQ(kox::test::ReadFile(path), "second");
  ASSERT_TRUE(plat::NewFilePlace(&files[0], path.c_str()));
  EXPECT_EQ(kox::test::ReadFile(path), "first");
  plat::NewFileDrop(&files[2]);
  EXPECT_EQ(kox::test::ReadFile(path), "first");
  EXPECT_TRUE(kox::test::TemporaryNames(work_).empty());
  // Nothing is made where the folder is missing.
  plat::NewFile none;
  EXPECT_FALSE(plat::NewFileStart(Name("gone/x").c_str(), 0600,
                                  plat::NewRights::kFresh, &none));
  EXPECT_EQ(errno, ENOENT);
}

// What stands at the names a save used before ("<path>.new") is no
// temporary of any save now: it is neither written through nor in the
// way. What stands at the file's own name is replaced, a folder aside.
TEST_F(PlatformFilesTest, WriteReplacingWritesThroughNeitherName) {
  const auto before = outside_.Snapshot();
  for (bool at_temp : {true, false}) {
    for (Planted kind : kox::test::kAllPlanted) {
      SCOPED_TRACE(std::string(at_temp ? "old temporary name: " : "target: ") +
                   kox::test::PlantedName(kind));
      const std::string path = Name("whole");
      const std::string temp = path + ".new";
      outside_.Plant(kind, at_temp ? temp : path);
      bool written = plat::FdWriteReplacing(path.c_str(), "new", 3, 0644,
                                            plat::DeadSaves::kClear);
      EXPECT_TRUE(kox::test::TemporaryNames(work_).empty());
      if (!at_temp && kind == Planted::kFolder) {
        // A folder is never removed: no save there.
        EXPECT_FALSE(written);
        EXPECT_EQ(kox::test::ReadFile(path + "/inside"), "kept");
        continue;
      }
      EXPECT_TRUE(written);
      EXPECT_EQ(plat::KindAt(path.c_str()), plat::FileKind::kRegular);
      EXPECT_EQ(kox::test::ReadFile(path), "new");
      if (at_temp) {
        EXPECT_NE(plat::KindAt(temp.c_str()), plat::FileKind::kNothing);
        if (kind == Planted::kFolder) {
          EXPECT_EQ(kox::test::ReadFile(temp + "/inside"), "kept");
        }
      }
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
  // A link at the ".new" name is not written through.
  const std::string second = Name("timer");
  outside_.Plant(Planted::kLinkToFile, second + ".new");
  EXPECT_TRUE(plat::WriteRegularFile(second.c_str(), "new", 3));
  EXPECT_EQ(kox::test::ReadFile(second), "new");
  EXPECT_EQ(plat::KindAt((second + ".new").c_str()), plat::FileKind::kLink);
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
// only, through a temporary file of its own, and replaces a link at its
// name; a link at the name saves used before is not written through.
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
    EXPECT_EQ(plat::KindAt((path + ".new").c_str()), plat::FileKind::kLink);
    EXPECT_TRUE(kox::test::TemporaryNames(work_).empty());
  }
  EXPECT_EQ(outside_.Snapshot(), before);
}

// Eight processes save one file two hundred times each, each save a
// content of its own, while the file is read again and again: every save
// reports success, every read finds one whole content, and no temporary
// file stays. The writers that clear dead saves first also meet each
// other's live temporaries in the folder all along.
TEST_F(PlatformFilesTest, WritersAtOnceEachSaveWhole) {
  struct Case {
    const char* name;
    bool (*save)(const std::string& path, const std::string& bytes);
  };
  const Case cases[] = {
      {"private file",
       [](const std::string& path, const std::string& bytes) {
         return plat::WritePrivateFile(path.c_str(), bytes.data(),
                                       bytes.size());
       }},
      {"regular file",
       [](const std::string& path, const std::string& bytes) {
         return plat::WriteRegularFile(path.c_str(), bytes.data(),
                                       bytes.size());
       }},
      {"dead saves left to the owner",
       [](const std::string& path, const std::string& bytes) {
         return plat::FdWriteReplacing(path.c_str(), bytes.data(),
                                       bytes.size(), 0600,
                                       plat::DeadSaves::kLeave);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Name("raced");
    kox::test::WriteFile(path, kox::test::RaceContent(99, 0));
    kox::test::SaveRaceResult r = kox::test::RaceSaves(
        path, 8, 200,
        [&](int w, int i) {
          return c.save(path, kox::test::RaceContent(w, i));
        },
        [](const std::string& bytes) {
          return kox::test::IsRaceContent(bytes);
        });
    EXPECT_EQ(r.writers_failed, 0);
    EXPECT_EQ(r.writers_hung, 0);
    EXPECT_GT(r.reads, 0);
    EXPECT_EQ(r.torn_reads, 0) << r.first_torn.substr(0, 60);
    EXPECT_TRUE(kox::test::IsRaceContent(kox::test::ReadFile(path)));
    EXPECT_TRUE(kox::test::TemporaryNames(work_).empty());
  }
}

// A writer that died leaves its temporary file, no longer locked: the next
// clean-up removes it. A live writer's stays (and its save goes through),
// as do another user's file, a link, and names that are no temporary's.
TEST_F(PlatformFilesTest, DeadSavesAreClearedLiveOnesKept) {
  const std::string path = Name("saved");
  kox::test::WriteFile(path, "old");
  // A writer that starts a save, writes half of it, reports its temporary
  // and waits for the word to finish it.
  struct Writer {
    pid_t pid = -1;
    int go = -1;
    std::string temp;
  };
  auto start_writer = [&]() {
    Writer writer;
    int names[2], go[2];
    if (::pipe(names) != 0 || ::pipe(go) != 0) return writer;
    std::fflush(nullptr);
    writer.pid = ::fork();
    if (writer.pid == 0) {
      plat::NewFile file;
      bool ok = plat::NewFileStart(path.c_str(), 0600,
                                   plat::NewRights::kFresh, &file) &&
                plat::FdWrite(file.fd, "half ", 5) == 5;
      std::string line = (ok ? file.temp : std::string()) + "\n";
      if (::write(names[1], line.data(), line.size()) < 0) ::_exit(2);
      char word = 0;
      if (::read(go[0], &word, 1) != 1) ::_exit(3);
      ok = ok && plat::FdWrite(file.fd, "whole", 5) == 5 &&
           plat::NewFilePlace(&file, path.c_str());
      ::_exit(ok ? 0 : 1);
    }
    ::close(names[1]);
    ::close(go[0]);
    writer.go = go[1];
    char c;
    while (::read(names[0], &c, 1) == 1 && c != '\n') writer.temp.push_back(c);
    ::close(names[0]);
    return writer;
  };
  Writer live = start_writer();
  Writer dead = start_writer();
  ASSERT_GT(live.pid, 0);
  ASSERT_GT(dead.pid, 0);
  ASSERT_FALSE(live.temp.empty());
  ASSERT_FALSE(dead.temp.empty());
  // Killed in the middle of its save: its half file stays behind.
  ASSERT_EQ(::kill(dead.pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(dead.pid, nullptr, 0), dead.pid);
  ::close(dead.go);
  ASSERT_EQ(kox::test::ReadFile(dead.temp), "half ");

  // What else may stand beside it.
  const std::string old_temp = path + ".new";  // of an older version's save
  kox::test::WriteFile(old_temp, "left by an older version");
  // Another user's (where the system lets the test give it away).
  const std::string others = path + ".new.Others";
  kox::test::WriteFile(others, "theirs");
  if (::chown(others.c_str(), 65534, 65534) != 0) {
    std::printf("chown refused (%s): no file of another user tried\n",
                std::strerror(errno));
    fs::remove(others);
  }
  const bool theirs = fs::exists(others);
  const std::string link = path + ".new.ALink0";
  outside_.Plant(Planted::kLinkToFile, link);
  const std::string near_names[] = {path + ".new.bak", path + ".new.backup1",
                                    path + ".old.AbCdEf", path + ".new.Ab-dEf"};
  for (const std::string& name : near_names) kox::test::WriteFile(name, "mine");
  const std::string other_file = Name("other");
  // A save of another file beside it whose writer died in the middle.
  auto die_saving_other = [&] {
    std::vector<std::string> left = kox::test::DieInSave(work_, [&] {
      plat::FdWriteReplacing(other_file.c_str(), "dead", 4, 0600,
                             plat::DeadSaves::kLeave);
    });
    return left.size() == 1 ? left[0] : std::string();
  };
  std::string other_dead = die_saving_other();
  ASSERT_FALSE(other_dead.empty());

  EXPECT_EQ(plat::ClearDeadSaves(path.c_str()), 2);
  EXPECT_FALSE(fs::exists(dead.temp));
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_EQ(kox::test::ReadFile(live.temp), "half ");
  EXPECT_EQ(fs::exists(others), theirs);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  for (const std::string& name : near_names) EXPECT_TRUE(fs::exists(name));
  EXPECT_TRUE(fs::exists(other_dead));
  // The live writer finishes its save.
  ASSERT_EQ(::write(live.go, "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(live.pid, &status, 0), live.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(live.go);
  EXPECT_EQ(kox::test::ReadFile(path), "half whole");
  EXPECT_FALSE(fs::exists(live.temp));

  // A folder's owner clears the dead saves of all its files at once; the
  // names of older saves ("<name>.new") are left to each file's own.
  const std::string old_other = other_file + ".new";
  kox::test::WriteFile(old_other, "older");
  EXPECT_EQ(plat::ClearDeadSavesIn(work_.c_str()), 1);
  EXPECT_FALSE(fs::exists(other_dead));
  EXPECT_TRUE(fs::exists(old_other));
  EXPECT_EQ(fs::exists(others), theirs);
  EXPECT_EQ(plat::ClearDeadSavesIn(Name("gone").c_str()), -1);

  // A save that clears first (a file saved once a run) clears before it
  // writes; one that leaves them leaves them.
  other_dead = die_saving_other();
  ASSERT_FALSE(other_dead.empty());
  ASSERT_TRUE(plat::FdWriteReplacing(other_file.c_str(), "x", 1, 0600,
                                     plat::DeadSaves::kLeave));
  EXPECT_TRUE(fs::exists(other_dead));
  ASSERT_TRUE(plat::WritePrivateFile(other_file.c_str(), "x", 1));
  EXPECT_FALSE(fs::exists(other_dead));
  EXPECT_FALSE(fs::exists(old_other));
}

// A person's files beside the saved one may have the shape of its
// temporaries ("app.cfg.new.backup"), and so may another file's own long
// name: the clean-up before a save, and the one of a whole folder, take
// only temporaries a save made for that very file, never such a file, nor
// a dead save of another file whose long name starts the same way, nor the
// file itself.
TEST_F(PlatformFilesTest, CleanUpRemovesOnlyTemporariesMadeForTheFile) {
  for (size_t length : {7u, 244u, 250u}) {
    SCOPED_TRACE(length);
    const fs::path folder = work_ / ("folder" + std::to_string(length));
    fs::create_directory(folder);
    const std::string name =
        length == 7 ? std::string("app.cfg") : std::string(length, 'c');
    const std::string path = (folder / name).string();
    const std::string stem = name.substr(0, 244);
    std::vector<std::string> persons;
    for (const char* suffix : {".new.backup", ".new.edited", ".new.2024ok",
                               ".new.abcdef", ".new.Ab12Cd"}) {
      persons.push_back((folder / (stem + suffix)).string());
      kox::test::WriteFile(persons.back(), "person " + persons.back());
    }
    // Another file whose name starts with the same 244 bytes (the same
    // name's temporaries for the short ones) and a dead save of it.
    const std::string other = (folder / (stem + "zzzz")).string();
    kox::test::WriteFile(other, "other");
    auto die_saving = [&](const std::string& file) {
      std::vector<std::string> left = kox::test::DieInSave(folder, [&] {
        plat::WriteRegularFile(file.c_str(), "dead", 4);
      });
      return left.size() == 1 ? left[0] : std::string();
    };
    const std::string others_dead = die_saving(other);
    const std::string own_dead = die_saving(path);
    ASSERT_FALSE(others_dead.empty());
    ASSERT_FALSE(own_dead.empty());
    auto persons_kept = [&] {
      for (const std::string& p : persons)
        EXPECT_EQ(kox::test::ReadFile(p), "person " + p);
    };

    // The file whose own name has the shape of the saved file's
    // temporaries clears neither itself nor the saved file's dead save.
    EXPECT_EQ(plat::ClearDeadSaves(persons[3].c_str()), 0);
    persons_kept();
    EXPECT_TRUE(fs::exists(own_dead));

    ASSERT_TRUE(plat::WriteRegularFile(path.c_str(), "saved", 5));
    EXPECT_EQ(kox::test::ReadFile(path), "saved");
    EXPECT_FALSE(fs::exists(own_dead));
    EXPECT_TRUE(fs::exists(others_dead));
    persons_kept();

    EXPECT_EQ(plat::ClearDeadSavesIn(folder.c_str()), 1);
    EXPECT_FALSE(fs::exists(others_dead));
    persons_kept();
    EXPECT_EQ(kox::test::ReadFile(other), "other");
    EXPECT_EQ(kox::test::ReadFile(path), "saved");
  }
}

// A temporary's name fits a file name: a name too long to take the
// suffix gives it only its first 244 bytes, and its dead saves are found
// under that. A name that is itself too long is no file to save.
TEST_F(PlatformFilesTest, LongNamesGetShortenedTemporaries) {
  char letter = 'a';
  for (size_t length : {243u, 244u, 245u, 251u, 255u}) {
    SCOPED_TRACE(length);
    const fs::path path = work_ / std::string(length, letter++);
    const std::vector<std::string> left = kox::test::DieInSave(
        work_, [&] { plat::WritePrivateFile(path.c_str(), "dead", 4); });
    ASSERT_EQ(left.size(), 1u);
    const std::string& dead = left[0];
    const std::string start = path.filename().string().substr(0, 244) + ".new.";
    EXPECT_EQ(fs::path(dead).filename().string().substr(0, start.size()),
              start);
    ASSERT_TRUE(plat::WritePrivateFile(path.c_str(), "saved", 5));
    EXPECT_EQ(kox::test::ReadFile(path), "saved");
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(kox::test::TemporaryNames(work_).empty());
  }
  const fs::path too_long = work_ / std::string(256, 'z');
  EXPECT_FALSE(plat::WritePrivateFile(too_long.c_str(), "saved", 5));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// A writer killed between two steps of its save (stopped there, then
// killed), a few times at each step, in a folder that also holds a person's
// files of the temporaries' shape, the name saves used before, and another
// file's dead save. A temporary that dies before it carries its mark
// leaves nothing, as it never had a name; one that dies after it is marked
// is removed by the next clean-up. Where there are no unnamed files, one
// that dies before its mark leaves a file no clean-up may take for a
// save's. The person's files stay through every clean-up, and the saved
// file keeps its old content.
TEST_F(PlatformFilesTest, SaveKilledBetweenItsStepsLeavesNothingUnmarked) {
  using Step = plat::SaveStep;
  struct Case {
    const char* name;
    Step step;
    bool unnamed;
    int marked_left;    // temporaries left by each kill that a clean-up removes
    int unmarked_left;  // ... that no clean-up removes
  };
  const Case cases[] = {
      {"made", Step::kMade, true, 0, 0},
      {"locked", Step::kLocked, true, 0, 0},
      {"marked", Step::kMarked, true, 1, 0},
      {"written", Step::kWritten, true, 1, 0},
      {"named: made", Step::kMade, false, 0, 1},
      {"named: locked", Step::kLocked, false, 0, 1},
      {"named: marked", Step::kMarked, false, 1, 0},
      {"named: written", Step::kWritten, false, 1, 0},
  };
  constexpr int kKills = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = work_ / ("killed" + std::to_string(++count_));
    fs::create_directory(folder);
    const std::string path = (folder / "app.cfg").string();
    kox::test::WriteFile(path, "old");
    std::vector<std::string> persons;
    for (const char* suffix : {".new.backup", ".new.abcdef", ".new.Ab12Cd"}) {
      persons.push_back(path + suffix);
      kox::test::WriteFile(persons.back(), "person");
    }
    const std::string other = (folder / "other.cfg").string();
    const std::vector<std::string> others_dead = kox::test::DieInSave(
        folder, [&] { plat::WriteRegularFile(other.c_str(), "dead", 4); });
    ASSERT_EQ(others_dead.size(), 1u);
    const size_t planted = kox::test::TemporaryNames(folder).size();
    for (int kill = 0; kill < kKills; ++kill) {
      const plat::NewRights rights =
          kill % 2 == 0 ? plat::NewRights::kKeep : plat::NewRights::kFresh;
      ASSERT_TRUE(kox::test::KillAtSaveStep(
          c.step, c.unnamed,
          [&] {
            plat::NewFile file;
            if (plat::NewFileStart(path.c_str(), 0600, rights, &file) &&
                plat::FdWrite(file.fd, "new", 3) == 3)
              plat::NewFilePlace(&file, path.c_str());
          }))
          << "kill " << kill;
    }
    EXPECT_EQ(kox::test::TemporaryNames(folder).size(),
              planted + kKills * (c.marked_left + c.unmarked_left));
    EXPECT_EQ(plat::ClearDeadSaves(path.c_str()), kKills * c.marked_left);
    EXPECT_EQ(plat::ClearDeadSavesIn(folder.c_str()), 1);  // the other's
    EXPECT_EQ(kox::test::TemporaryNames(folder).size(),
              planted - 1 + kKills * c.unmarked_left);
    for (const std::string& p : persons)
      EXPECT_EQ(kox::test::ReadFile(p), "person");
    EXPECT_EQ(kox::test::ReadFile(path), "old");
    EXPECT_EQ(kox::test::ReadFile(other), "");
  }
}

// A save's temporary is named at its mark only where nothing stands: a
// person's file that happens to have that very name (planted here at the
// mark of the file being made, just before it is named) stays whole, and
// the save goes on with a file of another inode. A name taken at every
// try fails the save, and leaves nothing but the person's files.
TEST_F(PlatformFilesTest, PersonsFileAtTheMarkedNameIsLeft) {
  static std::string s_path;
  static int s_plant;  // files still to plant
  static std::vector<std::string> s_planted;
  auto plant = [](plat::SaveStep step, int fd) {
    struct stat st;
    if (step != plat::SaveStep::kLocked || s_plant == 0 ||
        ::fstat(fd, &st) != 0)
      return;
    --s_plant;
    s_planted.push_back(plat::MarkedTempName(s_path.c_str(), st.st_ino));
    kox::test::WriteFile(s_planted.back(), "person");
  };
  for (bool unnamed : {true, false}) {
    for (int plants : {1, 3, 1000}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + ", planted " +
                   std::to_string(plants));
      const fs::path folder = work_ / ("marked" + std::to_string(++count_));
      fs::create_directory(folder);
      s_path = (folder / "app.cfg").string();
      s_plant = plants;
      s_planted.clear();
      kox::test::WriteFile(s_path, "old");
      plat::SetUnnamedTemporaries(unnamed);
      plat::SetSaveStepHook(plant);
      const bool saved = plat::FdWriteReplacing(s_path.c_str(), "new", 3, 0600,
                                                plat::DeadSaves::kLeave);
      const int error = errno;
      plat::SetSaveStepHook(nullptr);
      plat::SetUnnamedTemporaries(true);
      if (plants < 16) {
        EXPECT_TRUE(saved) << std::strerror(error);
        EXPECT_EQ(kox::test::ReadFile(s_path), "new");
        EXPECT_EQ(s_planted.size(), static_cast<size_t>(plants));
      } else {
        EXPECT_FALSE(saved);
        EXPECT_EQ(error, EEXIST);
        EXPECT_EQ(kox::test::ReadFile(s_path), "old");
      }
      EXPECT_EQ(plat::ClearDeadSaves(s_path.c_str()), 0);
      EXPECT_EQ(plat::ClearDeadSavesIn(folder.c_str()), 0);
      std::set<std::string> planted;
      for (const std::string& p : s_planted) {
        EXPECT_EQ(kox::test::ReadFile(p), "person") << p;
        planted.insert(fs::path(p).filename().string());
      }
      EXPECT_EQ(planted.size(), s_planted.size());  // each its own name
      const std::vector<std::string> left = kox::test::TemporaryNames(folder);
      EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), planted);
    }
  }
}

// Where an unnamed file can be made but not linked (no process list to
// link it through, and a user who may not link it directly: not the
// superuser, and not with the credentials it was opened with), the save
// falls back to a named temporary; where it can be linked, no named one is
// ever made. Either way the save is whole and leaves nothing.
TEST_F(PlatformFilesTest, UnnamedTemporaryOrANamedOneWhereItCannotBeLinked) {
  {
    int probe = ::open(work_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (probe < 0)
      GTEST_SKIP() << "no unnamed files in " << work_ << ": "
                   << std::strerror(errno);
    ::close(probe);
  }
  static std::atomic<int> s_named{0}, s_unnamed{0};
  static constexpr auto count = [](plat::SaveStep step, int fd) {
    struct stat st;
    if (step == plat::SaveStep::kMade && ::fstat(fd, &st) == 0)
      ++(st.st_nlink == 0 ? s_unnamed : s_named);
  };
  // Here: unnamed only.
  const std::string path = Name("saved");
  plat::SetSaveStepHook(count);
  EXPECT_TRUE(plat::FdWriteReplacing(path.c_str(), "one", 3, 0600,
                                     plat::DeadSaves::kLeave));
  plat::SetSaveStepHook(nullptr);
  EXPECT_EQ(s_unnamed.load(), 1);
  EXPECT_EQ(s_named.load(), 0);
  EXPECT_EQ(kox::test::ReadFile(path), "one");
  EXPECT_TRUE(kox::test::TemporaryNames(work_).empty());

  // Without the process list, as another user.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(work_, fs::perms(0777));
  ::chmod(path.c_str(), 0666);
  constexpr int kRefused = 77;
  int result = kox::test::InChildWithin([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 ||
        ::setgroups(0, nullptr) != 0 ||
        ::setresgid(kox::test::kOtherGid, kox::test::kOtherGid,
                    kox::test::kOtherGid) != 0 ||
        ::setresuid(kox::test::kOtherUid, kox::test::kOtherUid,
                    kox::test::kOtherUid) != 0)
      return kRefused;
    s_named = 0;
    s_unnamed = 0;
    // New credentials once the file is made: the opener's are gone.
    plat::SetSaveStepHook([](plat::SaveStep step, int fd) {
      count(step, fd);
      if (step == plat::SaveStep::kMade) ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    });
    bool saved = plat::FdWriteReplacing(path.c_str(), "two", 3, 0600,
                                        plat::DeadSaves::kLeave);
    return (saved ? 0 : 1) | (s_named != 1) << 1 | (s_unnamed != 1) << 2;
  });
  if (result == kRefused)
    GTEST_SKIP() << "no mount namespace and other user of the test's own here";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(kox::test::ReadFile(path), "two");
  EXPECT_TRUE(kox::test::TemporaryNames(work_).empty());
}

// A new file that takes an old one's place gets its owner, group and
// permission bits before a byte is written, exactly (not as the umask
// leaves them); where they cannot be given, nothing is saved.
TEST_F(PlatformFilesTest, KeptRightsAreTheOldFilesBeforeAnyByte) {
  const std::string path = Name("config");
  kox::test::WriteFile(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  if (::chown(path.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "chown to another user refused: " << std::strerror(errno);
  const mode_t umask_was = ::umask(077);
  plat::NewFile file;
  const bool started =
      plat::NewFileStart(path.c_str(), 0600, plat::NewRights::kKeep, &file);
  ::umask(umask_was);
  ASSERT_TRUE(started);
  struct stat st;
  ASSERT_EQ(::stat(file.temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(plat::FdWrite(file.fd, "new", 3), 3);
  ASSERT_TRUE(plat::NewFilePlace(&file, path.c_str()));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(kox::test::ReadFile(path), "new");

  // A user who is not the superuser cannot give a file to another user:
  // the save of that user's file (which it may write) fails whole.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(work_, fs::perms(0777));
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(kox::test::InChildWithin([&] {
              if (::setresgid(65533, 65533, 65533) != 0 ||
                  ::setresuid(65533, 65533, 65533) != 0)
                return 100;
              plat::NewFile theirs;
              if (plat::NewFileStart(path.c_str(), 0600,
                                     plat::NewRights::kKeep, &theirs))
                return 1;
              return errno == EPERM ? 0 : 2;
            }),
            0);
  EXPECT_EQ(kox::test::ReadFile(path), "new");
  EXPECT_TRUE(kox::test::TemporaryNames(work_).empty());
}

// What stands at a path, a link there followed or not; a path that cannot
// be examined is kNothing too, but errno tells it from a missing one.
TEST_F(PlatformFilesTest, KindAtTellsWhatStandsThere) {
  using Kind = plat::FileKind;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    Kind at;        // the name itself
    Kind followed;  // what a link there leads to
    int error;      // errno when followed gives kNothing
  };
  const Outside& out = outside_;
  auto plant = [&out](Planted kind) {
    return [&out, kind](const std::string& at) { out.Plant(kind, at); };
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, Kind::kNothing, Kind::kNothing,
       ENOENT},
      {"regular file",
       [](const std::string& at) { kox::test::WriteFile(at, "x"); },
       Kind::kRegular, Kind::kRegular, 0},
      {"link to a file", plant(Planted::kLinkToFile), Kind::kLink,
       Kind::kRegular, 0},
      {"link to nothing", plant(Planted::kDanglingLink), Kind::kLink,
       Kind::kNothing, ENOENT},
      {"link to a folder", plant(Planted::kLinkToFolder), Kind::kLink,
       Kind::kFolder, 0},
      {"folder", plant(Planted::kFolder), Kind::kFolder, Kind::kFolder, 0},
      {"FIFO", plant(Planted::kFifo), Kind::kOther, Kind::kOther, 0},
      {"link to itself",
       [](const std::string& at) { fs::create_symlink(at, at); }, Kind::kLink,
       Kind::kNothing, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Name("kind");
    c.make(path);
    EXPECT_EQ(plat::KindAt(path.c_str()), c.at);
    errno = 0;
    EXPECT_EQ(plat::KindAt(path.c_str(), plat::AtLink::kFollow), c.followed);
    if (c.followed == Kind::kNothing) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

// A file's name may be given to another file, or to nothing, while the
// file stays open: a writer that shares the file with other processes must
// tell whether its file is still the one at the name (a link there, even
// to the file, is not the file), and the file's lock is held by one
// opening at a time, so each writer takes it through an opening of its
// own: a forked child shares its parent's.
TEST_F(PlatformFilesTest, StillNamedAndLockedPerOpening) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool named;
  };
  const Case cases[] = {
      {"left as it is", [](const std::string&) {}, true},
      {"renamed away",
       [](const std::string& path) { fs::rename(path, path + ".old"); }, false},
      {"removed", [](const std::string& path) { fs::remove(path); }, false},
      {"another file renamed over it",
       [](const std::string& path) {
         kox::test::WriteFile(path + ".new", "other");
         fs::rename(path + ".new", path);
       },
       false},
      {"a link to it in its place",
       [](const std::string& path) {
         fs::rename(path, path + ".old");
         fs::create_symlink(path + ".old", path);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Name("log");
    kox::test::WriteFile(path, "lines");
    int fd = plat::FdOpenExisting(path.c_str(), false, plat::AtLink::kRefuse);
    ASSERT_GE(fd, 0);
    c.change(path);
    EXPECT_EQ(plat::FdStillNamed(fd, path.c_str()), c.named);
    plat::FdClose(fd);
  }

  const std::string path = Name("log");
  kox::test::WriteFile(path, "lines");
  int first = plat::FdOpenExisting(path.c_str(), false, plat::AtLink::kRefuse);
  int second = plat::FdOpenExisting(path.c_str(), false, plat::AtLink::kRefuse);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(plat::FdTryLock(first));
  EXPECT_FALSE(plat::FdTryLock(second));
  EXPECT_EQ(errno, EWOULDBLOCK);
  // The child's copy of the opening holds it too.
  EXPECT_EQ(
      kox::test::InChildWithin([&] { return plat::FdTryLock(first) ? 0 : 1; }),
      0);
  plat::FdClose(first);  // lets it go
  EXPECT_TRUE(plat::FdTryLock(second));
  plat::FdClose(second);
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
