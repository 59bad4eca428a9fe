// The PDS record file: its bytes, the queue across handles, and failures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kox/log.h"
#include "kox/pds.h"
#include "testsupport/file_kinds.h"
#include "testsupport/open_checks.h"
#include "testsupport/temp_dir.h"
#include "pds/pds.h"

namespace {

using kox::UniquePds;

using std::string_literals::operator""s;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string Le64(uint64_t v) { return Le32(uint32_t(v)) + Le32(v >> 32); }

std::string Header(uint64_t offset, uint64_t count) {
  return Le64(offset) + Le64(count);
}

std::string Record(uint32_t flag, const std::string& bytes) {
  return Le32(flag) + Le32(static_cast<uint32_t>(bytes.size())) + bytes;
}

UniquePds Text(const char* key, const char* value) {
  UniquePds p(pdsCreate());
  pdsPut_PCH(p.get(), key, value);
  return p;
}

std::string Bytes(const PDS* p) { return std::string(p->buffer, p->used); }

class PdsFileTest : public ::testing::Test {
 protected:
  kox::test::TempDir dir_;
  std::string path_ = dir_.File("queue.pds");
};

TEST_F(PdsFileTest, QueueBytesAndOrder) {
  PdsFile* f = pdsFileOpen(path_.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(path_), Header(16, 0));
  EXPECT_EQ(std::filesystem::status(path_).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read |
                std::filesystem::perms::owner_write);

  UniquePds first = Text("a", "x");
  UniquePds second = Text("bb", "yy");
  ASSERT_EQ(pdsFileWrite(f, first.get()), 0);
  ASSERT_EQ(pdsFileWrite(f, second.get()), 0);
  EXPECT_EQ(ReadAll(path_), Header(16, 2) + Record(1, Bytes(first.get())) +
                                Record(1, Bytes(second.get())));

  // Without mark the same record comes back each time.
  for (int i = 0; i < 2; ++i) {
    PDS* got = nullptr;
    size_t size = 0;
    ASSERT_EQ(pdsFileRead(f, &got, &size, 0), 0);
    EXPECT_EQ(Bytes(got), Bytes(first.get()));
    EXPECT_EQ(size, first->used);
    pdsDelete(got);
  }
  PDS* got = nullptr;
  size_t size = 0;
  ASSERT_EQ(pdsFileRead(f, &got, &size, 1), 0);
  char* text = nullptr;
  ASSERT_EQ(pdsGet_CPCH(got, "a", &text), 0);  // index built on first use
  EXPECT_STREQ(text, "x");
  pdsDelete(got);
  const uint64_t second_at = 16 + 8 + first->used;
  EXPECT_EQ(f->header.offset, second_at);
  EXPECT_EQ(f->header.count, 1u);
  EXPECT_EQ(ReadAll(path_), Header(second_at, 1) +
                                Record(0, Bytes(first.get())) +
                                Record(1, Bytes(second.get())));

  testing::internal::CaptureStdout();
  EXPECT_EQ(pdsFileDump(f), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[0001] size=8 flg=0 pos=16\n"
            "[0002] size=10 flg=1 pos=32\n");

  ASSERT_EQ(pdsFileRead(f, &got, &size, 1), 0);
  EXPECT_EQ(Bytes(got), Bytes(second.get()));
  pdsDelete(got);
  EXPECT_EQ(f->header.count, 0u);
  EXPECT_EQ(pdsFileRead(f, &got, &size, 1), PDS_ERR_NOT_FOUND);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(pdsFileMarkRead(f), PDS_ERR_NOT_FOUND);

  EXPECT_EQ(pdsFileReset(f), 16);
  EXPECT_EQ(ReadAll(path_), Header(16, 0));
  pdsFileClose(f);
}

TEST_F(PdsFileTest, ReopenedByANewHandleReadsOnInOrder) {
  PdsFile* f = pdsFileOpen(path_.c_str());
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 5; ++i) {
    UniquePds p(pdsCreate());
    pdsPut_INT(p.get(), "n", i);
    ASSERT_EQ(pdsFileWrite(f, p.get()), 0);
  }
  PDS* got = nullptr;
  size_t size = 0;
  ASSERT_EQ(pdsFileRead(f, &got, &size, 1), 0);
  pdsDelete(got);
  ASSERT_EQ(pdsFileMarkRead(f), 0);  // 1 consumed without reading
  pdsFileClose(f);

  PdsFile* again = pdsFileOpen(path_.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->header.count, 3u);
  std::vector<int> seen;
  while (pdsFileRead(again, &got, &size, 1) == 0) {
    int32_t n = -1;
    EXPECT_EQ(pdsGet_INT(got, "n", &n), 0);
    seen.push_back(n);
    pdsDelete(got);
  }
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));
  pdsFileClose(again);
}

TEST_F(PdsFileTest, EmptyRecordDoesNotStopTheQueue) {
  PdsFile* f = pdsFileOpen(path_.c_str());
  ASSERT_NE(f, nullptr);
  UniquePds empty(pdsCreate());
  UniquePds after = Text("k", "v");
  ASSERT_EQ(pdsFileWrite(f, empty.get()), 0);
  ASSERT_EQ(pdsFileWrite(f, after.get()), 0);
  PDS* got = reinterpret_cast<PDS*>(1);
  size_t size = 9;
  ASSERT_EQ(pdsFileRead(f, &got, &size, 0), 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(f->header.count, 2u);
  ASSERT_EQ(pdsFileRead(f, &got, &size, 1), 0);  // consumed
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(pdsFileRead(f, &got, &size, 1), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Bytes(got), Bytes(after.get()));
  pdsDelete(got);
  pdsFileClose(f);
}

TEST_F(PdsFileTest, DamagedFilesGiveErrors) {
  UniquePds p = Text("key", "value");
  const std::string record = Record(1, Bytes(p.get()));
  struct Case {
    const char* name;
    std::string bytes;
    int result;
  };
  const std::vector<Case> cases = {
      {"record cut short", Header(16, 1) + record.substr(0, record.size() - 3),
       PDS_ERR_SHORT_READ},
      {"record head cut short", Header(16, 1) + record.substr(0, 5),
       PDS_ERR_SHORT_READ},
      {"size that lies", Header(16, 1) + Le32(1) + Le32(0xFFFFFFF0u) + "xx",
       PDS_ERR_SHORT_READ},
      {"offset past the end", Header(1000, 1) + record, PDS_ERR_SHORT_READ},
      {"offset that cannot be reached", Header(~uint64_t{0}, 1) + record,
       PDS_ERR_WRITE},
      {"oldest already read", Header(16, 1) + Record(0, Bytes(p.get())),
       PDS_ERR_END},
      {"count of zero", Header(16, 0) + record, PDS_ERR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path_, c.bytes);
    PdsFile* f = pdsFileOpen(path_.c_str());
    ASSERT_NE(f, nullptr);
    PDS* got = nullptr;
    size_t size = 0;
    EXPECT_EQ(pdsFileRead(f, &got, &size, 1), c.result);
    EXPECT_EQ(got, nullptr);
    // The header is not touched by a failed read.
    pdsFileClose(f);
    EXPECT_EQ(ReadAll(path_).substr(0, 16), c.bytes.substr(0, 16));
  }
}

TEST_F(PdsFileTest, StructuralFailures) {
  // A folder where the file should be, and a missing parent folder.
  std::filesystem::create_directory(path_);
  EXPECT_EQ(pdsFileOpen(path_.c_str()), nullptr);
  EXPECT_EQ(pdsFileOpen(dir_.File("missing/queue.pds").c_str()), nullptr);
  EXPECT_EQ(pdsFileOpen(nullptr), nullptr);

  // Arguments.
  std::string other = dir_.File("other.pds");
  PdsFile* f = pdsFileOpen(other.c_str());
  ASSERT_NE(f, nullptr);
  PDS* got = nullptr;
  EXPECT_EQ(pdsFileWrite(f, nullptr), PDS_ERR_ARG);
  EXPECT_EQ(pdsFileWrite(nullptr, nullptr), PDS_ERR_ARG);
  EXPECT_EQ(pdsFileRead(f, nullptr, nullptr, 1), PDS_ERR_ARG);
  EXPECT_EQ(pdsFileRead(nullptr, &got, nullptr, 1), PDS_ERR_ARG);
  pdsFileClose(nullptr);

  // Reset whose file cannot be made again: a folder took its place.
  std::filesystem::remove(other);
  std::filesystem::create_directory(other);
  EXPECT_EQ(pdsFileReset(f), -1);
  pdsFileClose(f);
}

TEST_F(PdsFileTest, FailedAppendLeavesNoPartialRecord) {
  PdsFile* f = pdsFileOpen(path_.c_str());
  ASSERT_NE(f, nullptr);
  UniquePds small = Text("a", "x");
  ASSERT_EQ(pdsFileWrite(f, small.get()), 0);
  const std::string before = ReadAll(path_);

  // A file-size limit lets the record's head in but not all of its bytes.
  UniquePds big(pdsCreate());
  std::string data(4000, 'd');
  pdsPut_VOID(big.get(), "d", data.data(), data.size());
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = saved;
  limit.rlim_cur = before.size() + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  int result = pdsFileWrite(f, big.get());
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(result, PDS_ERR_WRITE);
  EXPECT_EQ(f->header.count, 1u);
  EXPECT_EQ(ReadAll(path_), before);
  // The queue goes on as if the failed append never happened.
  ASSERT_EQ(pdsFileWrite(f, small.get()), 0);
  pdsFileClose(f);
  PdsFile* again = pdsFileOpen(path_.c_str());
  ASSERT_NE(again, nullptr);
  int records = 0;
  PDS* got = nullptr;
  size_t size = 0;
  while (pdsFileRead(again, &got, &size, 1) == 0) {
    EXPECT_EQ(Bytes(got), Bytes(small.get()));
    pdsDelete(got);
    ++records;
  }
  EXPECT_EQ(records, 2);
  pdsFileClose(again);
}

// A record file is appended to and reset in place: what stands at its name
// other than a regular file is never opened (a link could lead the writes
// anywhere, a FIFO would hold the caller), nor changed, nor made.
TEST_F(PdsFileTest, OnlyARegularFileAtItsOwnNameOpens) {
  kox::test::Outside outside(dir_.path() / "outside");
  const auto before = outside.Snapshot();
  for (kox::test::Planted kind : kox::test::kAllPlanted) {
    SCOPED_TRACE(kox::test::PlantedName(kind));
    std::filesystem::remove_all(path_);
    outside.Plant(kind, path_);
    const auto planted = kox::test::Outside::SnapshotOf(dir_.path());
    EXPECT_EQ(kox::test::InChildWithin([&] {
                PdsFile* f = pdsFileOpen(path_.c_str());
                pdsFileClose(f);
                return f == nullptr ? 0 : 1;
              }),
              0);
    EXPECT_EQ(kox::test::Outside::SnapshotOf(dir_.path()), planted);
  }
  EXPECT_EQ(outside.Snapshot(), before);

  // A link that takes the file's place under an open handle: the reset
  // does not empty what it leads to.
  std::filesystem::remove_all(path_);
  PdsFile* f = pdsFileOpen(path_.c_str());
  ASSERT_NE(f, nullptr);
  UniquePds p = Text("a", "x");
  ASSERT_EQ(pdsFileWrite(f, p.get()), 0);
  std::filesystem::remove(path_);
  outside.Plant(kox::test::Planted::kLinkToFile, path_);
  EXPECT_EQ(pdsFileReset(f), -1);
  pdsFileClose(f);
  EXPECT_EQ(outside.Snapshot(), before);
}

// An existing record file is adopted only when it is the process's own:
// one that another user made where both may write (who would read the
// records and put in their own) and one with a second name (the header
// and the appends would change that other file) are refused, untouched,
// and the log says why. A file the process made itself is kept, also in a
// folder another user owns.
TEST_F(PdsFileTest, AnotherUsersFileOrOneWithASecondNameIsRefused) {
  const std::string log = dir_.File("test.log");
  ASSERT_EQ(koxLogSet(log.c_str(), "test", 0, 0), 0);
  kox::test::Outside outside(dir_.path() / "outside");
  const auto before = outside.Snapshot();
  std::filesystem::create_hard_link(outside.dir() / "target", path_);
  EXPECT_EQ(pdsFileOpen(path_.c_str()), nullptr);
  EXPECT_EQ(outside.Snapshot(), before);
  std::filesystem::remove(path_);

  // The name given to a second name of a file under an open handle: the
  // reset neither empties that file nor writes its header into it.
  PdsFile* f = pdsFileOpen(path_.c_str());
  ASSERT_NE(f, nullptr);
  std::filesystem::remove(path_);
  std::filesystem::create_hard_link(outside.dir() / "target", path_);
  EXPECT_EQ(pdsFileReset(f), -1);
  pdsFileClose(f);
  EXPECT_EQ(outside.Snapshot(), before);
  // Said by the open and by the reset.
  const std::string linked =
      "test: record file " + path_ + " has more than one link; not opened\n";
  const std::string logged = ReadAll(log);
  const size_t first = logged.find(linked);
  EXPECT_NE(first, std::string::npos) << logged;
  EXPECT_NE(logged.find(linked, first + 1), std::string::npos) << logged;

  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can act as another user here";
  const std::filesystem::path shared = dir_.path() / "shared";
  kox::test::MakeSharedFolder(dir_.path(), shared);
  const std::string theirs = (shared / "queue.pds").string();
  int made = kox::test::AsOtherUser([&] {
    PdsFile* mine = pdsFileOpen(theirs.c_str());
    UniquePds p = Text("from", "them");
    int result = mine != nullptr && pdsFileWrite(mine, p.get()) == 0 ? 0 : 1;
    pdsFileClose(mine);
    return result;
  });
  if (made == kox::test::kCannotBeOther)
    GTEST_SKIP() << "the system does not let a child become another user";
  ASSERT_EQ(made, 0);
  const std::string their_bytes = ReadAll(theirs);
  EXPECT_EQ(pdsFileOpen(theirs.c_str()), nullptr);
  EXPECT_EQ(ReadAll(theirs), their_bytes);
  EXPECT_NE(ReadAll(log).find("test: record file " + theirs +
                              " belongs to another user; not opened\n"),
            std::string::npos);

  // The process's own file in a folder that another user owns.
  const std::filesystem::path users = dir_.path() / "users";
  std::filesystem::create_directory(users);
  ASSERT_EQ(::chown(users.c_str(), kox::test::kOtherUid, kox::test::kOtherGid),
            0);
  const std::string own = (users / "queue.pds").string();
  f = pdsFileOpen(own.c_str());
  ASSERT_NE(f, nullptr);
  UniquePds p = Text("a", "x");
  ASSERT_EQ(pdsFileWrite(f, p.get()), 0);
  pdsFileClose(f);
  f = pdsFileOpen(own.c_str());
  ASSERT_NE(f, nullptr);
  PDS* read = nullptr;
  EXPECT_EQ(pdsFileRead(f, &read, nullptr, 1), 0);
  pdsDelete(read);
  EXPECT_EQ(pdsFileReset(f), 16);
  pdsFileClose(f);
  koxLogClose();
}

// A process that ends in the middle of an append leaves a record the header
// does not count (or part of one) at the end of the file. The next handle
// cuts it off and appends where the reads will look.
TEST_F(PdsFileTest, UncountedTailIsCutOnOpen) {
  UniquePds torn = Text("torn", "record");
  const std::string torn_record = Record(1, Bytes(torn.get()));
  struct Case {
    const char* name;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"record head only", torn_record.substr(0, 8)},
      {"part of a record head", torn_record.substr(0, 5)},
      {"head and part of the bytes", torn_record.substr(0, 12)},
      {"whole record, not counted", torn_record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    PdsFile* f = pdsFileOpen(path_.c_str());
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 2; ++i) {
      UniquePds p(pdsCreate());
      pdsPut_INT(p.get(), "n", i);
      ASSERT_EQ(pdsFileWrite(f, p.get()), 0);
    }
    pdsFileClose(f);
    const std::string counted = ReadAll(path_);
    {
      std::ofstream out(path_, std::ios::binary | std::ios::app);
      out << c.tail;
    }

    f = pdsFileOpen(path_.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(path_), counted);
    for (int i = 2; i < 4; ++i) {
      UniquePds p(pdsCreate());
      pdsPut_INT(p.get(), "n", i);
      ASSERT_EQ(pdsFileWrite(f, p.get()), 0);
    }
    std::vector<int> seen;
    PDS* got = nullptr;
    size_t size = 0;
    int r;
    while ((r = pdsFileRead(f, &got, &size, 1)) == 0) {
      int32_t n = -1;
      EXPECT_EQ(pdsGet_INT(got, "n", &n), 0);
      seen.push_back(n);
      pdsDelete(got);
    }
    EXPECT_EQ(r, PDS_ERR_NOT_FOUND);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    pdsFileClose(f);
  }
}

// Appending processes killed at random moments: every record the header
// counts reads back whole and in order, and the queue never gets stuck.
TEST_F(PdsFileTest, AppendsKilledAtRandomLoseNoCountedRecord) {
  constexpr int kRounds = 40;
  constexpr int kMaxAppends = 100000;  // a child nobody kills ends by itself
  std::mt19937 random(20261213);
  std::vector<std::pair<int, int>> seen;  // {round, record of the round}
  int torn_tails = 0;
  auto pad = [](int i) { return std::string(static_cast<size_t>(i % 13), 'p'); };

  for (int round = 0; round < kRounds; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      PdsFile* f = pdsFileOpen(path_.c_str());
      if (f == nullptr) _exit(2);
      for (int i = 0; i < kMaxAppends; ++i) {
        PDS* p = pdsCreate();
        pdsPut_INT(p, "round", round);
        pdsPut_INT(p, "i", i);
        pdsPut_PCH(p, "pad", pad(i).c_str());
        if (pdsFileWrite(f, p) != 0) _exit(3);
        pdsDelete(p);
        if (write(progress[1], "+", 1) != 1) _exit(4);
      }
      _exit(0);
    }
    close(progress[1]);
    // Let the child get through a random number of appends, then stop it
    // wherever it is.
    int appends = std::uniform_int_distribution<int>(0, 24)(random);
    char byte;
    for (int i = 0; i < appends && read(progress[0], &byte, 1) == 1; ++i) {
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;

    // Every other round the next child, not this reader, finds the tail.
    if (round % 2 == 0 && round + 1 < kRounds) continue;
    const uint64_t size_before = std::filesystem::file_size(path_);
    PdsFile* f = pdsFileOpen(path_.c_str());
    ASSERT_NE(f, nullptr);
    if (std::filesystem::file_size(path_) < size_before) ++torn_tails;
    PDS* got = nullptr;
    size_t size = 0;
    uint64_t counted = f->header.count;
    for (uint64_t k = 0; k < counted; ++k) {
      ASSERT_EQ(pdsFileRead(f, &got, &size, 1), 0) << "round " << round;
      int32_t r = -1, i = -1;
      char* text = nullptr;
      EXPECT_EQ(pdsGet_INT(got, "round", &r), 0);
      EXPECT_EQ(pdsGet_INT(got, "i", &i), 0);
      ASSERT_EQ(pdsGet_CPCH(got, "pad", &text), 0);
      EXPECT_EQ(text, pad(i));
      seen.emplace_back(r, i);
      pdsDelete(got);
    }
    EXPECT_EQ(pdsFileRead(f, &got, &size, 1), PDS_ERR_NOT_FOUND);
    pdsFileClose(f);
  }

  // In order, and each round's records from its first one without a gap.
  ASSERT_FALSE(seen.empty());
  for (size_t k = 0; k < seen.size(); ++k) {
    const bool starts_round = k == 0 || seen[k].first != seen[k - 1].first;
    if (starts_round) {
      EXPECT_EQ(seen[k].second, 0) << "at " << k;
      if (k > 0) {
        EXPECT_GT(seen[k].first, seen[k - 1].first) << "at " << k;
      }
    } else {
      EXPECT_EQ(seen[k].second, seen[k - 1].second + 1) << "at " << k;
    }
  }
  RecordProperty("torn_tails", torn_tails);
}

}  // namespace
