// Platform stand-in: files used through a descriptor.
#include "platform/fd_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/testing.h"

namespace kox::plat {

namespace {

int OpenRetrying(const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// True when the two describe one file.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Which existing files an open takes: any regular file, or for a file the
// program keeps at its own name only one that is the effective user's and
// has no other name (another user's file, or a second name of some other
// file, is not ours to write).
enum class Adopt { kAnyRegular, kOwnSingleName };

// 0 when what `st` describes may be opened under `adopt`, else the errno
// that refuses it.
int RefusalOf(const struct stat& st, Adopt adopt) {
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (adopt == Adopt::kOwnSingleName) {
    if (st.st_uid != ::geteuid()) return EPERM;
    if (st.st_nlink > 1) return EMLINK;
  }
  return 0;
}

// Keeps `fd` when it is open on the very file `seen` described (the name
// may have been given to another file between the look and the open) and
// that file may still be opened, with `status_flags` as its status flags
// (which drops the O_NONBLOCK it was opened with); else closes it and sets
// errno (EAGAIN for another file). The descriptor or -1.
int KeepRegular(int fd, const struct stat& seen, Adopt adopt,
                int status_flags) {
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno
              : !SameFile(st, seen) ? EAGAIN
                                    : RefusalOf(st, adopt);
  if (error == 0 && ::fcntl(fd, F_SETFL, status_flags) != 0) error = errno;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Rounds of OpenExisting's look and open before a name that keeps being
// given to other files is refused (where the look cannot hold the file).
constexpr int kOpenRounds = 8;

// Opens for `flags` the file at `name` in `dir` (AT_FDCWD: `name` is a
// path; O_NOFOLLOW in `nofollow` takes a link there itself) once
// `refusal(st)` finds nothing against what it is (0; else the errno to
// fail with), without acting on it before: the look takes the file without
// opening it (O_PATH), and the open goes to that same file through the
// process list's link to it, which cannot reach another one. Where the
// process list is not mounted, the name is opened again, and the caller
// must check that `*seen` is what it reached. -1 with errno set.
template <typename Refusal>
int OpenLooked(int dir, const char* name, int nofollow, int flags,
               struct stat* seen, Refusal refusal) {
  int held;
  do {
    held = ::openat(dir, name, O_PATH | O_CLOEXEC | nofollow);
  } while (held < 0 && errno == EINTR);
  if (held < 0) return -1;
  int error = ::fstat(held, seen) != 0 ? errno : refusal(*seen);
  int fd = -1;
  if (error == 0) {
    char link[48];
    std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", held);
    fd = OpenRetrying(link, flags, 0);
    if (fd < 0 && errno == ENOENT) {
      do {
        fd = ::openat(dir, name, flags | nofollow);
      } while (fd < 0 && errno == EINTR);
    }
    error = fd < 0 ? errno : 0;
  }
  ::close(held);
  errno = error;
  return fd;
}

// Looks at what stands at `path` first and opens it only when it is a
// regular file, so that no device is ever opened (opening one can act: a
// serial line raises its modem lines, a tape rewinds, a watchdog arms) and
// no FIFO waits. The look takes the file itself without opening it
// (O_PATH), and the open goes to that same file, so that a name given to a
// device in between leads nowhere. Where the process list is not mounted,
// the name is opened again and the open must reach the file looked at.
int OpenExisting(const char* path, int access, AtLink links, Adopt adopt,
                 int status_flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Non-blocking all the same: a FIFO put at the name between the look and
  // an open by name is found out by its type instead of holding the caller.
  const int flags = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int nofollow = links == AtLink::kRefuse ? O_NOFOLLOW : 0;
  // Without the process list, a name given to another file between the
  // look and the open (a save renaming its new text over it, a log moved
  // aside) is looked at again: where several writers save one file at
  // once, a reader on a busy machine may see that happen a few times in a
  // row. A name that keeps changing through every round is refused as a
  // changed kind.
  for (int round = 0; round < kOpenRounds; ++round) {
    // A link at the name is taken itself (kRefuse), and refused.
    struct stat seen = {};
    int fd = OpenLooked(AT_FDCWD, path, nofollow, flags, &seen,
                        [adopt](const struct stat& st) {
                          return RefusalOf(st, adopt);
                        });
    if (fd < 0) {
      if (errno == ENXIO) errno = EINVAL;  // a socket, a device without driver
      // The system's own EPERM (a file kept from being written) is told
      // apart from the refusal of another user's file, which comes with
      // nothing opened.
      if (errno == EPERM && adopt == Adopt::kOwnSingleName &&
          RefusalOf(seen, adopt) == 0)
        errno = EACCES;
      return -1;
    }
    fd = KeepRegular(fd, seen, adopt, status_flags);
    if (fd >= 0 || errno != EAGAIN) return fd;
  }
  errno = EINVAL;
  return -1;
}

}  // namespace

const char* KeptFileRefusal(int error) {
  switch (error) {
    case EPERM:
      return "belongs to another user";
    case EMLINK:
      return "has more than one link";
    default:
      return nullptr;
  }
}

int FdOpenExisting(const char* path, bool write, AtLink links) {
  return OpenExisting(path, write ? O_RDWR : O_RDONLY, links,
                      Adopt::kAnyRegular, 0);
}

int FdOpenOrCreate(const char* path, unsigned mode, bool append) {
  const int status_flags = append ? O_APPEND : 0;
  // Two rounds: a name that appears or goes between the two opens is
  // looked at once more, then the caller hears of it.
  for (int round = 0; round < 2; ++round) {
    int fd = OpenExisting(path, O_RDWR, AtLink::kRefuse, Adopt::kOwnSingleName,
                          status_flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Created exclusively: the file made here is the program's own, whoever
    // the folder belongs to.
    fd = OpenRetrying(path,
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC |
                          status_flags,
                      mode);
    if (fd < 0 && errno == EPERM) errno = EACCES;
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool RemoveUnlessFolder(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::unlink(path) == 0 || errno == ENOENT;
}

namespace {

// A temporary is "<name>.new." and six characters of this set.
constexpr char kTempMark[] = ".new.";
constexpr size_t kTempMarkSize = sizeof kTempMark - 1;
constexpr size_t kRandomSize = 6;
constexpr size_t kTempSuffixSize = kTempMarkSize + kRandomSize;
constexpr char kRandomChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names made before temporaries had names of their own.
constexpr char kOldTempSuffix[] = ".new";
// Rounds of NewFileStart before it gives up: a name is taken again only
// when another writer drew the same six characters, or a clean-up took
// the new file for a dead one before its lock was held.
constexpr int kStartRounds = 16;

// A temporary's six characters are not left to chance: once made, it is
// renamed to the ones its inode and the name of the file it is saved for
// give (TempMark). A clean-up takes only such a file for a dead save's,
// so that a person's "app.cfg.new.backup" (or any other name of that
// shape, also a file whose own long name has it) is never removed: only
// one name in 62^6 of that shape would carry the mark of its inode for
// the file saved.
uint64_t MixBits(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// The mark of a temporary made as the inode `inode` for the file named
// `name` (the whole name, not the stem its temporaries start with).
void TempMark(uint64_t inode, std::string_view name, char* out) {
  uint64_t h = 0xCBF29CE484222325u;  // FNV-1a over the name
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001B3u;
  }
  uint64_t x = MixBits(h ^ MixBits(inode + 0x9E3779B97F4A7C15u));
  for (size_t i = 0; i < kRandomSize; ++i) {
    out[i] = kRandomChars[x % (sizeof kRandomChars - 1)];
    x /= sizeof kRandomChars - 1;
  }
}

// True when the temporary name `entry` carries the mark of `inode` for the
// file named `name`.
bool CarriesMark(std::string_view entry, uint64_t inode,
                 std::string_view name) {
  char mark[kRandomSize];
  TempMark(inode, name, mark);
  return entry.size() >= kRandomSize &&
         entry.substr(entry.size() - kRandomSize) ==
             std::string_view(mark, kRandomSize);
}

// Where the last '/' of `path` ends: its folder is path[0, at), its name
// path[at, end).
size_t NameStart(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// The part of `name` that starts its temporaries' names: all of it, or as
// much as leaves room for the suffix within NAME_MAX.
std::string_view TempStem(std::string_view name) {
  return name.substr(0,
                     std::min<size_t>(name.size(), NAME_MAX - kTempSuffixSize));
}

bool IsTempSuffix(std::string_view rest) {
  if (rest.size() != kTempSuffixSize || !rest.starts_with(kTempMark))
    return false;
  for (char c : rest.substr(kTempMarkSize)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void FillRandom(char* out) {
  unsigned char bytes[kRandomSize];
  ssize_t got = ::getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet (early at boot): a name that differs per process and
    // call will do, as the exclusive create settles any clash.
    static std::atomic<uint64_t> counter{0};
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t x = (static_cast<uint64_t>(now.tv_nsec) << 20) ^
                 static_cast<uint64_t>(now.tv_sec) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^
                 counter.fetch_add(0x9E3779B97F4A7C15u);
    for (unsigned char& b : bytes) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9u;
      b = static_cast<unsigned char>(x >> 56);
    }
  }
  for (size_t i = 0; i < kRandomSize; ++i)
    out[i] = kRandomChars[bytes[i] % (sizeof kRandomChars - 1)];
}

// True when `name` in the folder `dir` still names the file open as `fd`.
bool StillNamed(int dir, const char* name, int fd) {
  struct stat named, open_file;
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open_file) == 0 && SameFile(named, open_file);
}

// Removes the temporary `name` of the folder `dir` (AT_FDCWD: `name` is a
// path) when a save made it and its writer died: a regular file of this
// user, with one name, that `made_by_save` takes for a save's by its inode
// (the mark its name carries), whose lock can be taken, and only while the
// name still names the file locked (the lock is held until the name is
// gone, so that its writer, if it was only about to take it, finds its
// name gone and starts again). True when removed.
template <typename MadeBySave>
bool RemoveIfDead(int dir, const char* name, MadeBySave made_by_save) {
  struct stat st;
  int fd = OpenLooked(dir, name, O_NOFOLLOW,
                      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &st,
                      [&](const struct stat& seen) {
                        return S_ISREG(seen.st_mode) &&
                                       seen.st_uid == ::geteuid() &&
                                       seen.st_nlink == 1 &&
                                       made_by_save(
                                           static_cast<uint64_t>(seen.st_ino))
                                   ? 0
                                   : EPERM;
                      });
  if (fd < 0) return false;
  struct stat opened;
  bool removed = ::fstat(fd, &opened) == 0 && SameFile(opened, st) &&
                 ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 StillNamed(dir, name, fd) && ::unlinkat(dir, name, 0) == 0;
  ::close(fd);
  return removed;
}

// RemoveIfDead for a temporary whose name must carry its mark for the file
// named `saved`.
bool RemoveIfDeadSave(int dir, const char* name, std::string_view saved) {
  const std::string_view entry(name);
  return RemoveIfDead(dir, name, [&](uint64_t inode) {
    return CarriesMark(entry, inode, saved);
  });
}

// Reads the folder `folder` once: hands every entry that may be a regular
// file to `each(dir, name)`, then the folder to `then(dir)`, whose result
// is the result; -1 (errno set) when the folder cannot be read.
template <typename Each, typename Then>
int ReadFolder(const char* folder, Each each, Then then) {
  int dir = OpenRetrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return -1;
  DIR* entries = ::fdopendir(dir);
  if (entries == nullptr) {
    int error = errno;
    ::close(dir);
    errno = error;
    return -1;
  }
  int result = -1;
  try {
    while (struct dirent* e = ::readdir(entries)) {
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      each(dir, e->d_name);
    }
    result = then(dir);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  int error = errno;
  ::closedir(entries);
  errno = error;
  return result;
}

// The new file's rights (NewRights::kKeep): gives the temporary `fd` the
// owner, group and permission bits of `old`, the owner first so that
// nothing is written before the file is the owner's.
bool GiveRights(int fd, const struct stat& old) {
  struct stat made;
  if (::fstat(fd, &made) != 0) return false;
  if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0)
    return false;
  // Also after a change of owner, which clears the set-id bits.
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// Renames the locked temporary `fd`, made at `made`, to the name that
// carries its mark for the file named `saved` (*temp, which holds `made`
// on entry and the name the file has on return), replacing nothing. True
// when it carries the mark, and also where the file system cannot rename
// without replacing nor link: the temporary then keeps the name it was
// made at, which no clean-up takes for a save's. False (errno set, *temp
// back to `made`) when it failed: EEXIST when the marked name is taken.
bool PutMark(int fd, const std::string& made, std::string* temp,
             std::string_view saved) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  char* chars = temp->data() + temp->size() - kRandomSize;
  TempMark(static_cast<uint64_t>(st.st_ino), saved, chars);
  if (*temp == made) return true;
  if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, temp->c_str(),
                  RENAME_NOREPLACE) == 0)
    return true;
  int error = errno;
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
    // No such rename here: a second name, then the first one goes.
    if (::link(made.c_str(), temp->c_str()) == 0) {
      ::unlink(made.c_str());
      return true;
    }
    error = errno;
    if (error != EEXIST) error = 0;  // no links either: kept unmarked
  }
  temp->assign(made);
  errno = error;
  return error == 0;
}

std::atomic<SaveStepHook> g_step_hook{nullptr};
std::atomic<bool> g_unnamed_off{false};

void AtSaveStep(SaveStep step, int fd) {
  if (SaveStepHook hook = g_step_hook.load(std::memory_order_relaxed))
    hook(step, fd);
}

// Files whose marked name was taken (by a person's file of that name),
// kept open until the start is done: a file system may give a freed inode
// to the next file made at once, which would then carry the same mark.
class TakenMarks {
 public:
  TakenMarks() = default;
  TakenMarks(const TakenMarks&) = delete;
  TakenMarks& operator=(const TakenMarks&) = delete;
  ~TakenMarks() {
    for (int i = 0; i < count_; ++i) ::close(fds_[i]);
  }
  void Keep(int fd) {
    if (count_ < kStartRounds)
      fds_[count_++] = fd;
    else
      ::close(fd);
  }
  bool Full() const { return count_ == kStartRounds; }

 private:
  int fds_[kStartRounds] = {};
  int count_ = 0;
};

// Gives the unnamed file `fd` the name `name`: directly where the system
// lets this process (the superuser may), else through the process list's
// link to it. -1 with errno set: EEXIST when the name is taken.
int LinkUnnamed(int fd, const char* name) {
  if (::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return -1;
  char link[48];
  std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
  return ::linkat(AT_FDCWD, link, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

enum class Unnamed {
  kStarted,  // made, locked, given its rights and named at its mark
  kFailed,   // *error set
  kNotHere,  // the file system or kernel has no unnamed files (or cannot
             // name them here): the caller makes a named one
};

// Starts a new file the way that leaves nothing behind a writer that dies
// before it carries its mark: the file is made without a name in `folder`
// (with `mode`), locked, given the rights of `old` (when not null), and
// only then named at the mark its inode gives it for the file named
// `saved` (the last six characters of *temp), so that the first name it
// ever has is one a clean-up can prove a save's. *held is then the locked
// descriptor. A person's file at that name is left: the next unnamed file,
// made while this one is still open, has another inode and so another
// mark.
Unnamed StartUnnamed(const char* folder, mode_t mode, const struct stat* old,
                     std::string_view saved, std::string* temp, int* held,
                     int* error) {
  if (g_unnamed_off.load(std::memory_order_relaxed)) return Unnamed::kNotHere;
  TakenMarks taken;
  Unnamed result = Unnamed::kFailed;
  *error = EEXIST;
  char* chars = temp->data() + temp->size() - kRandomSize;
  while (!taken.Full()) {
    int fd = OpenRetrying(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) {
      // Whatever stops it (no unnamed files on this file system or kernel,
      // or a folder that cannot be written), a named file is tried, whose
      // failure the caller reports as it always has.
      result = Unnamed::kNotHere;
      break;
    }
    AtSaveStep(SaveStep::kMade, fd);
    // Nobody else can reach it yet: the lock is taken before anybody can.
    // Where the file system keeps no locks it is written unlocked.
    ::flock(fd, LOCK_EX | LOCK_NB);
    AtSaveStep(SaveStep::kLocked, fd);
    struct stat st;
    if ((old != nullptr && !GiveRights(fd, *old)) || ::fstat(fd, &st) != 0) {
      *error = errno;
      ::close(fd);
      break;
    }
    TempMark(static_cast<uint64_t>(st.st_ino), saved, chars);
    if (LinkUnnamed(fd, temp->c_str()) == 0) {
      AtSaveStep(SaveStep::kMarked, fd);
      *held = fd;
      result = Unnamed::kStarted;
      break;
    }
    if (errno != EEXIST) {
      // No way to name it here: a named file instead, which reports any
      // failure of its own.
      ::close(fd);
      result = Unnamed::kNotHere;
      break;
    }
    taken.Keep(fd);
  }
  return result;
}

// Hands the started temporary `fd`, at out->temp, to the caller: the lock
// stays with `fd` (out->held), and the caller writes through a copy
// (out->fd). false (errno set; the temporary removed) when no copy can be
// had.
bool HandOver(int fd, NewFile* out) {
  out->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (out->fd >= 0) {
    out->held = fd;
    return true;
  }
  int error = errno;
  FdRemoveOpened(out->temp.c_str(), fd);
  ::close(fd);
  errno = error;
  return false;
}

}  // namespace

void SetSaveStepHook(SaveStepHook hook) { g_step_hook.store(hook); }

std::string MarkedTempName(const char* path, uint64_t inode) {
  const std::string_view whole(path);
  const size_t name_at = NameStart(whole);
  std::string temp(whole.substr(0, name_at));
  temp.append(TempStem(whole.substr(name_at)));
  temp.append(kTempMark);
  char mark[kRandomSize];
  TempMark(inode, whole.substr(name_at), mark);
  return temp.append(mark, kRandomSize);
}

void SetUnnamedTemporaries(bool on) { g_unnamed_off.store(!on); }

bool NewFileStart(const char* path, unsigned mode, NewRights rights,
                  NewFile* out) {
  out->fd = -1;
  out->held = -1;
  out->temp.clear();
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  struct stat old;
  bool keep = rights == NewRights::kKeep && ::stat(path, &old) == 0 &&
              S_ISREG(old.st_mode);
  // Never more open than the new file will be: created with its bits.
  const mode_t create_mode =
      keep ? old.st_mode & 0777 : static_cast<mode_t>(mode) & 07777;
  std::string_view whole(path);
  const size_t name_at = NameStart(whole);
  const std::string_view saved = whole.substr(name_at);
  std::string made;    // the name it was made at, before its mark
  std::string folder;  // where an unnamed file is made
  try {
    out->temp.reserve(name_at + NAME_MAX + 1);
    out->temp.assign(whole.substr(0, name_at));
    out->temp.append(TempStem(saved));
    out->temp.append(kTempMark);
    out->temp.append(kRandomSize, 'X');
    made.reserve(out->temp.size());
    folder =
        name_at == 0 ? std::string(".") : std::string(whole.substr(0, name_at));
  } catch (const std::bad_alloc&) {
    out->temp.clear();
    errno = ENOMEM;
    return false;
  }
  int error = 0;
  int held = -1;
  switch (StartUnnamed(folder.c_str(), create_mode, keep ? &old : nullptr,
                       saved, &out->temp, &held, &error)) {
    case Unnamed::kStarted:
      return HandOver(held, out);
    case Unnamed::kFailed:
      errno = error;
      return false;
    case Unnamed::kNotHere:
      break;
  }
  // No unnamed file here: one is made under a name of its own and renamed
  // to its mark, and a writer killed in between leaves it unmarked.
  char* random = out->temp.data() + out->temp.size() - kRandomSize;
  error = EEXIST;
  TakenMarks taken;
  for (int round = 0; round < kStartRounds; ++round) {
    FillRandom(random);
    int fd = OpenRetrying(out->temp.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          create_mode);
    if (fd < 0) {
      error = errno;
      if (error != EEXIST) break;
      // Someone's temporary: cleared when it is this file's and its writer
      // died.
      RemoveIfDeadSave(AT_FDCWD, out->temp.c_str(), saved);
      continue;
    }
    AtSaveStep(SaveStep::kMade, fd);
    // A clean-up that opened the new file before its lock was taken takes
    // it for a dead writer's and removes it: start again under a new name.
    // Where the file system has no locks, no clean-up can take one either,
    // and the file is written unlocked.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      continue;
    }
    if (!StillNamed(AT_FDCWD, out->temp.c_str(), fd)) {
      error = EEXIST;
      ::close(fd);
      continue;
    }
    AtSaveStep(SaveStep::kLocked, fd);
    made.assign(out->temp);
    if (!PutMark(fd, made, &out->temp, saved)) {
      error = errno;
      FdRemoveOpened(made.c_str(), fd);
      if (error != EEXIST) {
        ::close(fd);
        break;
      }
      taken.Keep(fd);
      continue;
    }
    if (!StillNamed(AT_FDCWD, out->temp.c_str(), fd)) {
      error = EEXIST;
      ::close(fd);
      continue;
    }
    if (keep && !GiveRights(fd, old)) {
      error = errno;
      FdRemoveOpened(out->temp.c_str(), fd);
      ::close(fd);
      break;
    }
    AtSaveStep(SaveStep::kMarked, fd);
    if (HandOver(fd, out)) return true;
    error = errno;
    break;
  }
  errno = error;
  return false;
}

bool NewFilePlace(NewFile* file, const char* path) {
  if (file->held < 0 || path == nullptr) {
    NewFileDrop(file);
    errno = EINVAL;
    return false;
  }
  // The caller's descriptor first: a close can report a late write error.
  bool ok = FdClose(file->fd);
  file->fd = -1;
  ok = ok && FdSync(file->held);
  if (ok) AtSaveStep(SaveStep::kWritten, file->held);
  ok = ok && ReplaceFile(file->temp.c_str(), path);
  if (!ok) {
    int error = errno;
    NewFileDrop(file);
    errno = error;
    return false;
  }
  // Renamed: the lock goes with the descriptor, the name is the file's.
  FdClose(file->held);
  file->held = -1;
  return true;
}

void NewFileDrop(NewFile* file) {
  int error = errno;
  FdClose(file->fd);
  file->fd = -1;
  if (file->held >= 0) {
    FdRemoveOpened(file->temp.c_str(), file->held);
    FdClose(file->held);
    file->held = -1;
  }
  errno = error;
}

int ClearDeadSaves(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string_view whole(path);
  const size_t name_at = NameStart(whole);
  const std::string_view name = whole.substr(name_at);
  const std::string_view stem = TempStem(name);
  std::string folder;
  try {
    folder = name_at == 0 ? std::string(".")
                          : std::string(whole.substr(0, name_at));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  int removed = 0;
  return ReadFolder(
      folder.c_str(),
      [&](int dir, const char* entry_name) {
        const std::string_view entry(entry_name);
        // Never the file itself, whose own long name may have the shape.
        if (entry == name) return;
        if (entry.starts_with(stem) && IsTempSuffix(entry.substr(stem.size())))
          removed += RemoveIfDeadSave(dir, entry_name, name);
        else if (entry.size() == name.size() + sizeof kOldTempSuffix - 1 &&
                 entry.starts_with(name) && entry.ends_with(kOldTempSuffix))
          removed += RemoveIfDead(dir, entry_name, [](uint64_t) {
            return true;  // the one fixed name of every earlier save
          });
      },
      [&](int) { return removed; });
}

int ClearDeadSavesIn(const char* folder) {
  if (folder == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // A temporary names the file it is saved for whole, unless that name is
  // too long to take the suffix: then the file is one of the folder's
  // longer names that start with its stem (or one not there any more,
  // whose dead saves stay). So the names are read first.
  std::vector<std::string> temps, long_names;
  return ReadFolder(
      folder,
      [&](int, const char* entry_name) {
        const std::string_view entry(entry_name);
        if (entry.size() > kTempSuffixSize &&
            IsTempSuffix(entry.substr(entry.size() - kTempSuffixSize)))
          temps.emplace_back(entry);
        if (entry.size() > NAME_MAX - kTempSuffixSize)
          long_names.emplace_back(entry);
      },
      [&](int dir) {
        int removed = 0;
        for (const std::string& temp : temps) {
          const std::string_view stem =
              std::string_view(temp).substr(0, temp.size() - kTempSuffixSize);
          removed += RemoveIfDead(dir, temp.c_str(), [&](uint64_t inode) {
            if (CarriesMark(temp, inode, stem)) return true;
            if (stem.size() < NAME_MAX - kTempSuffixSize) return false;
            for (const std::string& saved : long_names) {
              if (saved != temp && saved.starts_with(stem) &&
                  CarriesMark(temp, inode, saved))
                return true;
            }
            return false;
          });
        }
        return removed;
      });
}

bool FdWriteReplacing(const char* path, const void* bytes, size_t size,
                      unsigned mode, DeadSaves dead, std::string* failed_temp) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (dead == DeadSaves::kClear) ClearDeadSaves(path);
  NewFile file;
  if (!NewFileStart(path, mode, NewRights::kFresh, &file)) {
    if (failed_temp != nullptr) {
      int error = errno;
      try {
        *failed_temp = file.temp;
      } catch (const std::bad_alloc&) {
        failed_temp->clear();
      }
      errno = error;
    }
    return false;
  }
  int64_t written = FdWrite(file.fd, bytes, size);
  if (written != static_cast<int64_t>(size)) {
    if (written >= 0) errno = ENOSPC;
    NewFileDrop(&file);
    return false;
  }
  return NewFilePlace(&file, path);
}

FileKind KindAt(const char* path, AtLink links) {
  struct stat st;
  if (path == nullptr) {
    errno = EINVAL;
    return FileKind::kNothing;
  }
  int r = links == AtLink::kFollow ? ::stat(path, &st) : ::lstat(path, &st);
  if (r != 0) return FileKind::kNothing;
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kFolder;
  if (S_ISLNK(st.st_mode)) return FileKind::kLink;
  return FileKind::kOther;
}

std::FILE* FdStream(int fd, const char* mode) {
  if (fd < 0) return nullptr;  // errno is the failed open's
  std::FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) {
    int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}

std::FILE* ReadRegularStream(const char* path, AtLink links) {
  return FdStream(FdOpenExisting(path, false, links), "rb");
}

bool FdSync(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool FdSetMode(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

int64_t FdSeek(int fd, int64_t offset, SeekFrom from) {
  off_t r = ::lseek(fd, static_cast<off_t>(offset),
                    from == SeekFrom::kStart ? SEEK_SET : SEEK_END);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

namespace {

// Moves `size` bytes with `op` (read or write), retrying after signals and
// short transfers; stops at end of file. The count moved, or -1 when the
// first call fails.
template <typename Op>
int64_t Transfer(Op op, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = op(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int64_t FdRead(int fd, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  return Transfer([&](size_t done) { return ::read(fd, p + done, size - done); },
                  size);
}

int64_t FdWrite(int fd, const void* buffer, size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  return Transfer(
      [&](size_t done) { return ::write(fd, p + done, size - done); }, size);
}

bool FdTruncate(int fd, int64_t size) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

int64_t FdSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool FdClose(int fd) {
  if (fd < 0) return true;
  // The descriptor is gone even when close reports an error: no retry.
  return ::close(fd) == 0 || errno == EINTR;
}

bool FdRemoveOpened(const char* path, int fd) {
  struct stat open_file, named;
  if (path == nullptr || ::fstat(fd, &open_file) != 0) {
    if (path == nullptr) errno = EINVAL;
    return false;
  }
  if (::lstat(path, &named) != 0) return false;
  if (!SameFile(named, open_file)) {
    errno = ESTALE;
    return false;
  }
  return ::unlink(path) == 0;
}

bool WriteRegularFile(const char* path, const void* bytes, size_t size) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Only a regular file is replaced; anything else at the name is left.
  switch (KindAt(path)) {
    case FileKind::kNothing:
    case FileKind::kRegular:
      break;
    case FileKind::kLink:
      errno = ELOOP;
      return false;
    case FileKind::kFolder:
      errno = EISDIR;
      return false;
    case FileKind::kOther:
      errno = EINVAL;
      return false;
  }
  return FdWriteReplacing(path, bytes, size,
                          S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH |
                              S_IWOTH,
                          DeadSaves::kClear);
}

int64_t TakeRegularFile(const char* path, void* buffer, size_t size) {
  int fd = FdOpenExisting(path, false, AtLink::kRefuse);
  if (fd < 0) return -1;
  int64_t read = FdRead(fd, buffer, size);
  int error = errno;
  FdRemoveOpened(path, fd);
  FdClose(fd);
  errno = error;
  return read;
}

}  // namespace kox::plat
