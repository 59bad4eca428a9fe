// The process-wide log file: line writer, levels, module filter and
// truncation by size or age with one backup beside the log.
#include "log/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/fd_file.h"
#include "platform/platform.h"

namespace kox {
namespace {

constexpr int kCheckEvery = 200;  // lines between truncation checks
constexpr uint32_t kDefaultSizeLimit = 100000;
constexpr int kReopenAttempts = 5;
constexpr int kReopenPauseMs = 50;
constexpr size_t kDataLineSize = 4096;  // a koxLogData line, NUL included
constexpr size_t kModuleSize = 64;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum : uint32_t {
  kNoAutoTruncate = KOX_LOG_NO_TRUNCATE,
  kEmptyOnOpen = KOX_LOG_EMPTY,
  kThreadId = KOX_LOG_THREAD_ID,
};

// The one log of the process. The settings are plain values read without
// the lock (atomics, so that concurrent reads and writes stay defined); the
// stream, path, module name and filter change only under the lock.
struct LogState {
  plat::Mutex mu;  // recursive: a hook may log while a line is written
  std::atomic<FILE*> stream{nullptr};
  std::string path;
  bool has_path = false;
  char module[kModuleSize] = "kox";
  std::string filter;  // empty: no filter
  std::atomic<int> level{0};
  std::atomic<uint32_t> flags{0};
  std::atomic<int> line_counter{0};
  std::atomic<int64_t> last_truncation{0};
  std::atomic<int64_t> interval{0};
  std::atomic<uint32_t> size_limit{kDefaultSizeLimit};
  std::atomic<LogAlarmHook> alarm_hook{nullptr};
};

// Never destroyed: threads may still log while the process exits. Built in
// static storage, so that no log call can fail for want of memory to make
// it.
LogState& State() noexcept {
  alignas(LogState) static unsigned char storage[sizeof(LogState)];
  static LogState* state = new (storage) LogState;
  return *state;
}

// Level rule shared by koxLogSet and koxLogSetLevel: 10 or more means
// level % 10 with automatic truncation off.
void ApplyLevel(LogState& s, int level) {
  if (level < 10) {
    s.level.store(level);
    s.flags.fetch_and(~uint32_t{kNoAutoTruncate});
  } else {
    s.level.store(level % 10);
    s.flags.fetch_or(kNoAutoTruncate);
  }
}

// "Mon dd hh:mm:ss:mmm " - always 20 characters.
void FormatStamp(char (&out)[32]) {
  plat::LocalTime t = plat::GetLocalTime();
  int month = (t.month >= 1 && t.month <= 12) ? t.month - 1 : 0;
  std::snprintf(out, sizeof out, "%s %2d %02d:%02d:%02d:%03d ", kMonths[month],
                t.day, t.hour, t.minute, t.second, t.millisecond);
}

// The backup lies beside the log: "_" in front of the base name.
std::string BackupPath(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string backup = path;
  backup.insert(base, 1, '_');
  return backup;
}

bool IsStdout(FILE* f) { return f == stdout; }

// Opens the log file for appending, or emptied with `empty`. The log is
// only ever written at its own name: a symbolic link there is not followed
// (it could lead the lines into any file the process may write) and
// anything but a regular file is refused, so a FIFO or device never holds
// the writers; logging is then off, as for a file that cannot be opened.
// An existing log that another user owns (who would read the lines) or
// that has a second name (the lines, and an emptying, would go into that
// other file) is refused the same way. A missing log is created
// exclusively, so that nothing planted at the name in the moment between
// is written through. nullptr when it cannot be opened (errno set).
FILE* OpenLogFile(const char* path, bool empty) {
  constexpr unsigned kLogMode = 0666;  // as a stdio open makes it
  int fd = plat::FdOpenOrCreate(path, kLogMode, true);
  if (fd >= 0 && empty && !plat::FdTruncate(fd, 0)) {
    int error = errno;
    plat::FdClose(fd);
    errno = error;
    return nullptr;
  }
  return fd < 0 ? nullptr : plat::FdStream(fd, "a+");
}

// Closes the stream unless it is standard output. Lock held.
void CloseStream(LogState& s) {
  FILE* f = s.stream.exchange(nullptr);
  if (f != nullptr && IsStdout(f)) {
    s.stream.store(f);
    return;
  }
  if (f != nullptr) std::fclose(f);
}

// Opens the log at its name again in place of the stream (a file, never
// standard output), trying kReopenAttempts times kReopenPauseMs apart; the
// stream open before is closed once the new one is in place (or all tries
// failed), so that a thread about to write never finds no stream between
// the two. Lock held. Returns the alarm text when the log could not be
// opened: logging is then off until the log is opened again.
std::string ReopenLog(LogState& s) {
  int error = 0;
  for (int attempt = 1; attempt <= kReopenAttempts; ++attempt) {
    FILE* reopened = OpenLogFile(s.path.c_str(), false);
    if (reopened != nullptr) {
      FILE* before = s.stream.exchange(reopened);
      if (before != nullptr) std::fclose(before);
      return {};
    }
    error = errno;
    if (attempt < kReopenAttempts) plat::SleepMs(kReopenPauseMs);
  }
  CloseStream(s);
  try {
    return "Failed to re-open log file " + s.path + " " +
           std::to_string(kReopenAttempts) +
           " times. Logging is deactivated. Error: " + std::strerror(error);
  } catch (const std::bad_alloc&) {
    // The alarm still goes out, in its short form.
    return "Failed to re-open log file. Logging is deactivated.";
  }
}

// Takes up the log that another process sharing it made after moving it
// aside: the file open here is the backup now (or gone), so it is left
// without moving anything, and the log's age counts from here. Lock held.
std::string TakeUpMovedLog(LogState& s, int64_t now) {
  s.last_truncation.store(now);
  return ReopenLog(s);
}

// The truncation check. The decision is taken under the lock, so that two
// threads checking at once never rotate twice (which would replace the
// fresh backup by a nearly empty log). Processes sharing the log take the
// log file's own lock for the move and move only the file still at the
// log's name, so that they too move it once: a process that still wrote to
// the file another one had moved would otherwise move again, its file being
// the backup, and put the other's fresh log over it. Returns the alarm text
// when the log could not be reopened, to be posted once the lock is
// released.
std::string CheckTruncation(bool forced) {
  LogState& s = State();
  std::scoped_lock lock(s.mu);
  FILE* f = s.stream.load();
  if (f == nullptr || !s.has_path || IsStdout(f)) return {};
  if (!forced && (s.flags.load() & kNoAutoTruncate)) return {};
  int64_t now = plat::Now();
  if (!plat::FdStillNamed(fileno(f), s.path.c_str())) {
    // What this file holds says nothing about the log; a truncation asked
    // for moves aside the log found at the name.
    std::string alarm = TakeUpMovedLog(s, now);
    if (!forced || !alarm.empty()) return alarm;
    f = s.stream.load();
  }
  // The size of the file itself, the stream holding nothing unwritten: a
  // seek of the stream would leave its buffer cut at a block boundary, and
  // the next line would go out in two writes, between which another
  // process's line could land.
  int64_t size = plat::FdSize(fileno(f));
  if (size < 0) return {};

  int64_t interval = s.interval.load();
  bool due = interval > 0 ? now - s.last_truncation.load() > interval
                          : static_cast<uint64_t>(size) > s.size_limit.load();
  if (!forced && !due) return {};
  std::string backup = BackupPath(s.path);  // before anything is touched

  // The move is one step across the processes sharing the log: it is made
  // only under the log file's lock, and only of the file still at the name.
  // The lock is taken through an opening of this move's own: a child that
  // a fork made shares the stream's opening, and a lock taken through it.
  const int held =
      plat::FdOpenExisting(s.path.c_str(), false, plat::AtLink::kRefuse);
  // A process holding the lock is moving the log aside this moment, which
  // stands for this move too: this one writes on and takes up the new log
  // at its next check. Never waited for, so that no other process can hold
  // this one's writers. On a file system that keeps no locks the log is
  // still moved, without one, rather than left to grow.
  if (held >= 0 && !plat::FdTryLock(held) && errno == EWOULDBLOCK) {
    plat::FdClose(held);
    return {};
  }
  if (held < 0 || !plat::FdStillNamed(held, s.path.c_str()) ||
      !plat::FdStillNamed(fileno(f), s.path.c_str())) {
    plat::FdClose(held);  // moved aside between the look and the lock
    return TakeUpMovedLog(s, now);
  }
  s.last_truncation.store(now);
  std::remove(backup.c_str());
  std::string alarm;
  // When the log cannot be moved aside it is kept and appended to
  // (emptying it would throw its lines away without a backup). The new log
  // is made at the freed name, or appended to when a process sharing it
  // made it first; the lock is let go once it is open.
  if (std::rename(s.path.c_str(), backup.c_str()) == 0) alarm = ReopenLog(s);
  plat::FdClose(held);
  return alarm;
}

void Truncate(bool forced) noexcept {
  std::string alarm;
  try {
    alarm = CheckTruncation(forced);
  } catch (const std::bad_alloc&) {
    return;  // nothing was moved: the backup name is made first
  }
  if (alarm.empty()) return;
  // Posted without the log lock: the alarm goes over the bus, which logs
  // and may wait for other threads that are about to log.
  LogAlarmHook hook = State().alarm_hook.load();
  if (hook != nullptr) hook(alarm.c_str(), 4, "1.1");
}

// Puts one whole line into the log. A file gets it in one write on its
// descriptor, opened for appending, so that the lines of processes sharing
// the log never mix, whatever their length (the stream's buffer, were it
// used, would send a line longer than itself out in pieces, between which
// another process's line could land). Standard output, which the program
// may also print to itself, gets it through its stream. Lock held.
void PutLine(FILE* f, const char* line, size_t length) {
  if (IsStdout(f)) {
    std::fwrite(line, 1, length, f);
    std::fflush(f);
    return;
  }
  plat::FdWrite(fileno(f), line, length);
}

// A line formatted on the stack when it fits, else in a buffer of its
// size; without memory for that it is cut with the first mark at its end,
// and a text longer than a length can say (more than INT_MAX bytes) with
// the second.
constexpr size_t kLineSize = 1024;
constexpr char kCutMark[] = " [line cut: out of memory]";
constexpr char kTooLongMark[] = " [line cut: text too long]";
constexpr size_t kCutMarkSize = sizeof kCutMark - 1;
constexpr size_t kTooLongMarkSize = sizeof kTooLongMark - 1;
constexpr size_t kMarkRoom =
    kCutMarkSize > kTooLongMarkSize ? kCutMarkSize : kTooLongMarkSize;

// Writes one koxLog line. The module name is written as data, never as
// part of a format, so a '%' in it prints as it stands; the caller's format
// gives text of any length, and the line is made whole before it goes out
// in one write. A "%m" in the format stands for the errno the caller had,
// whichever way the line is made: each formatting starts from it.
void WriteLine(int level, const char* format, va_list args) noexcept {
  const int caller_errno = errno;
  LogState& s = State();
  if (s.stream.load() == nullptr || format == nullptr) return;
  if (level < 0) level = 0;
  if (s.level.load() < level) return;

  int counted = s.line_counter.fetch_add(1) + 1;
  if (counted >= kCheckEvery && s.line_counter.exchange(0) >= kCheckEvery)
    Truncate(false);

  char stamp[32];
  FormatStamp(stamp);
  char thread[32] = "";
  if (s.flags.load() & kThreadId)
    std::snprintf(thread, sizeof thread, "[%04lu] ", plat::CurrentThreadId());
  size_t length = std::strlen(format);
  bool ends_with_newline = length > 0 && format[length - 1] == '\n';

  std::scoped_lock lock(s.mu);
  FILE* f = s.stream.load();
  if (f == nullptr) return;
  // The head (at most 20 + 31 + 63 + 2 bytes) always fits.
  char line[kLineSize];
  int head_length =
      std::snprintf(line, sizeof line, "%s%s%s: ", stamp, thread, s.module);
  const size_t head = head_length < 0 ? 0 : static_cast<size_t>(head_length);
  // Room for the text that leaves room for the mark and the newline.
  const size_t room = sizeof line - head - kMarkRoom - 1;
  va_list again;
  va_copy(again, args);
  errno = caller_errno;
  int text = std::vsnprintf(line + head, room, format, args);
  const bool too_long = text < 0 && errno == EOVERFLOW;
  if (text < 0 && !too_long) {
    // A conversion that failed: the text up to it, as a stream prints it.
    size_t used = head + strnlen(line + head, room - 1);
    if (!ends_with_newline) line[used++] = '\n';
    PutLine(f, line, used);
  } else if (!too_long && static_cast<size_t>(text) < room) {
    size_t used = head + static_cast<size_t>(text);
    if (!ends_with_newline) line[used++] = '\n';
    PutLine(f, line, used);
  } else {
    const size_t whole = too_long ? 0 : head + static_cast<size_t>(text) + 2;
    std::unique_ptr<char[]> big(whole == 0 ? nullptr
                                           : new (std::nothrow) char[whole]);
    if (big != nullptr) {
      std::memcpy(big.get(), line, head);
      errno = caller_errno;
      std::vsnprintf(big.get() + head, whole - head, format, again);
      size_t used = whole - 2;
      if (!ends_with_newline) big[used++] = '\n';
      PutLine(f, big.get(), used);
    } else {
      // Cut rather than split: what fits, the mark, and the newline. (A
      // text too long to count stopped where it stopped.)
      size_t used =
          head + (too_long ? strnlen(line + head, room - 1) : room - 1);
      const char* mark = too_long ? kTooLongMark : kCutMark;
      const size_t mark_size = too_long ? kTooLongMarkSize : kCutMarkSize;
      std::memcpy(line + used, mark, mark_size);
      used += mark_size;
      line[used++] = '\n';
      PutLine(f, line, used);
    }
  }
  va_end(again);
}

// Shared by koxLogSet and koxLogInit (which sets level and flags as given,
// without the level rule).
int Open(const char* path, const char* module, int level, uint32_t flags,
         bool init) noexcept {
  if (path == nullptr) return KOX_INVALID_ARGUMENT;
  // The record file says through the log why it refused a file.
  pds::SetFileLog(&koxLog);
  LogState& s = State();
  bool check = false;
  {
    std::scoped_lock lock(s.mu);
    try {
      s.path = path;
    } catch (const std::bad_alloc&) {
      // No stale path stays behind; the status tells the caller.
      CloseStream(s);
      s.path.clear();
      s.has_path = false;
      return KOX_OUT_OF_RESOURCES;
    }
    std::snprintf(s.module, sizeof s.module, "%s",
                  module != nullptr ? module : "kox");
    CloseStream(s);
    s.has_path = true;
    s.flags.store(flags);
    s.line_counter.store(0);
    s.last_truncation.store(plat::Now());
    if (init)
      s.level.store(level);
    else
      ApplyLevel(s, level);
    if (std::strcmp(path, "stdout") == 0) {
      s.stream.store(stdout);
      return KOX_OK;
    }
    bool empty = !init && (flags & kEmptyOnOpen);
    FILE* opened = OpenLogFile(path, empty);
    // A refused log cannot say why in its own lines: standard error is
    // the one place left to tell.
    const char* why =
        opened == nullptr ? plat::KeptFileRefusal(errno) : nullptr;
    if (why != nullptr)
      std::fprintf(stderr, "log file %s %s; logging is off\n", path, why);
    s.stream.store(opened);
    check = !empty;
  }
  if (check) Truncate(false);
  return KOX_OK;
}

}  // namespace

void SetLogAlarmHook(LogAlarmHook hook) { State().alarm_hook.store(hook); }

void WriteLogLine(int level, const char* format, va_list args) noexcept {
  WriteLine(level, format, args);
}

bool LogModuleFiltered(const char* module) {
  if (module == nullptr) return false;
  LogState& s = State();
  std::scoped_lock lock(s.mu);
  return !s.filter.empty() && s.filter.find(module) == std::string::npos;
}

int OpenLog(const char* path, const char* module, int level, int flags,
            bool init) noexcept {
  if (init) return Open(path, module, 0, kNoAutoTruncate, true);
  return Open(path, module, level, static_cast<uint32_t>(flags), false);
}

void CloseLog() {
  LogState& s = State();
  std::scoped_lock lock(s.mu);
  CloseStream(s);
  s.path.clear();
  s.has_path = false;
  s.filter.clear();
}

void WriteDataLine(int level, const char* format, va_list args) {
  const int caller_errno = errno;  // what "%m" stands for
  LogState& s = State();
  if (s.stream.load() == nullptr || format == nullptr) return;
  if (s.level.load() < level) return;

  // The whole line is built in one bounded buffer; a longer text is cut and
  // still ends with its newline.
  char line[kDataLineSize];
  char stamp[32];
  FormatStamp(stamp);
  char module[kModuleSize];
  {
    std::scoped_lock lock(s.mu);
    std::memcpy(module, s.module, sizeof module);
  }
  int prefix = std::snprintf(line, sizeof line, "%s%s: ", stamp, module);
  size_t used = prefix < 0 ? 0 : static_cast<size_t>(prefix);
  if (used >= sizeof line) used = sizeof line - 1;
  errno = caller_errno;
  int text = std::vsnprintf(line + used, sizeof line - used, format, args);
  if (text > 0) used += static_cast<size_t>(text);
  if (used > sizeof line - 1) used = sizeof line - 1;
  bool ends_with_newline = text > 0 && used > 0 && line[used - 1] == '\n';
  if (!ends_with_newline) {
    if (used > sizeof line - 2) used = sizeof line - 2;
    line[used++] = '\n';
    line[used] = '\0';
  }

  std::scoped_lock lock(s.mu);
  FILE* f = s.stream.load();
  if (f == nullptr) return;
  PutLine(f, line, std::strlen(line));  // up to a NUL the text may hold
}

int SetLogLevel(int level) {
  LogState& s = State();
  int previous = s.level.load();
  ApplyLevel(s, level);
  return previous;
}

int LogLevel() { return State().level.load(); }

void SetLogFilter(const char* filter) {
  LogState& s = State();
  std::scoped_lock lock(s.mu);
  try {
    s.filter = filter != nullptr ? filter : "";
  } catch (const std::bad_alloc&) {
    // Stays here rather than at the boundary: the filter must not be left
    // stale, and the guard would log through this very log.
    s.filter.clear();  // no filter rather than a stale one
  }
}

void TruncateLog(bool forced) noexcept { Truncate(forced); }

void SetLogSizeLimit(int bytes) {
  State().size_limit.store(static_cast<uint32_t>(bytes));
}

void SetLogInterval(time_t seconds) {
  State().interval.store(static_cast<int64_t>(seconds));
}

}  // namespace kox
