// Schedule texts: the next run time of "H:M:S kind arguments".
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "timer/timer.h"
#include "platform/platform.h"

namespace kox {
namespace {

constexpr size_t kMaxDigits = 63;
// Numbers are kept below this bound: far above every meaningful value and
// small enough for calendar fields (int) after a few additions.
constexpr int64_t kNumberCap = 999999999;
constexpr int kMaxHour = 24;
constexpr int kMaxMinuteOrSecond = 60;

enum class Number { kOk, kNone, kTooLong };

// A read position in the schedule text; nothing is read past its end.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
      ++pos_;
  }
  void SkipOne() {
    if (pos_ < text_.size()) ++pos_;
  }

  // Optional blanks, then up to 63 decimal digits.
  Number ReadNumber(int64_t* value) {
    SkipBlanks();
    size_t start = pos_;
    int64_t v = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      v = v * 10 + (text_[pos_] - '0');
      if (v > kNumberCap) v = kNumberCap;
      ++pos_;
    }
    if (pos_ == start) return Number::kNone;
    if (pos_ - start > kMaxDigits) return Number::kTooLong;
    *value = v;
    return Number::kOk;
  }

  // The next word, after blanks, up to a blank or the end.
  std::string_view ReadWord() {
    SkipBlanks();
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != '\t')
      ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct ClockTime {
  int hour, minute, second;
};

// H:M:S, one character skipped after each number (the ':' separators and
// the blank that follows S). All three are required and bounded.
bool ReadClock(Reader& r, ClockTime* out) {
  int64_t v[3];
  for (int64_t& n : v) {
    if (r.ReadNumber(&n) != Number::kOk) return false;
    r.SkipOne();
  }
  if (v[0] > kMaxHour || v[1] > kMaxMinuteOrSecond || v[2] > kMaxMinuteOrSecond)
    return false;
  *out = ClockTime{static_cast<int>(v[0]), static_cast<int>(v[1]),
                   static_cast<int>(v[2])};
  return true;
}

// Day numbers one after another; the list ends at the first word that is
// not a number. False only for a number too long to read.
template <typename Fn>
bool ForEachDay(Reader& r, Fn&& fn) {
  for (;;) {
    int64_t day = 0;
    Number n = r.ReadNumber(&day);
    if (n == Number::kTooLong) return false;
    if (n == Number::kNone) return true;
    if (!fn(day)) return false;
  }
}

enum class Kind { kInterval, kWeekday, kMonthday, kYearday, kUnknown };

// Any beginning of a keyword selects the first keyword it begins; an empty
// word selects "interval".
Kind SelectKind(std::string_view word) {
  static constexpr std::string_view kKeywords[] = {"interval", "weekday",
                                                   "monthday", "yearday"};
  for (size_t i = 0; i < 4; ++i)
    if (kKeywords[i].substr(0, word.size()) == word &&
        word.size() <= kKeywords[i].size())
      return static_cast<Kind>(i);
  return Kind::kUnknown;
}

// A local date and clock time, normalised by the runtime's conversion
// (fields out of range roll over; daylight saving left to the system).
struct Local {
  std::time_t time;
  std::tm tm;
};

bool LocalAt(int year, int month0, int day, int hour, int minute, int second,
             Local* out) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  *out = Local{t, tm};
  return true;
}

// `base` moved by whole calendar days, keeping its clock time.
bool AddDays(const Local& base, int64_t days, Local* out) {
  return LocalAt(base.tm.tm_year + 1900, base.tm.tm_mon,
                 static_cast<int>(base.tm.tm_mday + days), base.tm.tm_hour,
                 base.tm.tm_min, base.tm.tm_sec, out);
}

int DaysInMonth(int year, int month0) {
  year += month0 / 12;
  month0 %= 12;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month0 == 1 && leap ? 29 : kDays[month0];
}

// The calendar text of a time as the runtime's ctime writes it (with its
// newline), built in a buffer large enough for any year.
void PrintCandidate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return;
  std::printf("--> %.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[tm.tm_wday % 7],
              kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
              tm.tm_sec, tm.tm_year + 1900);
}

// The first of base, base + step, ... that is not before now. base is today
// at the clock time, or yesterday when that lies after now.
std::time_t NextInterval(Reader& r, const std::tm& today, const ClockTime& at,
                         std::time_t now) {
  ClockTime step_time;
  if (!ReadClock(r, &step_time)) return -1;
  int64_t step =
      int64_t{step_time.hour} * 3600 + step_time.minute * 60 + step_time.second;
  Local base;
  if (!LocalAt(today.tm_year + 1900, today.tm_mon, today.tm_mday, at.hour,
               at.minute, at.second, &base))
    return -1;
  if (base.time > now && !AddDays(base, -1, &base)) return -1;
  if (base.time >= now) return base.time;
  // A zero step never reaches now from a base before it.
  if (step == 0) return -1;
  int64_t steps = (now - base.time + step - 1) / step;
  return static_cast<std::time_t>(base.time + steps * step);
}

// The schedule's time today, or tomorrow when today's is before now.
bool FirstRun(const std::tm& today, const ClockTime& at, std::time_t now,
              Local* t0) {
  if (!LocalAt(today.tm_year + 1900, today.tm_mon, today.tm_mday, at.hour,
               at.minute, at.second, t0))
    return false;
  return t0->time >= now || AddDays(*t0, 1, t0);
}

std::time_t NextWeekday(Reader& r, const Local& t0) {
  std::time_t best = -1;
  bool ok = ForEachDay(r, [&](int64_t day) {
    int64_t offset = (day % 7 - t0.tm.tm_wday + 7) % 7;
    Local candidate;
    if (!AddDays(t0, offset, &candidate)) return false;
    if (best == -1 || candidate.time < best) best = candidate.time;
    return true;
  });
  return ok ? best : -1;
}

// Day numbers name real calendar days: the first day d of a month at or
// after t0, skipping months that lack it. "last" (or a beginning of it)
// adds the last day of t0's month.
std::time_t NextMonthday(Reader& r, const Local& t0) {
  std::time_t best = -1;
  auto consider = [&](const Local& candidate) {
    if (best == -1 || candidate.time < best) best = candidate.time;
  };
  const std::tm& tm0 = t0.tm;
  bool ok = ForEachDay(r, [&](int64_t day) {
    if (day < 1 || day > 31) return true;  // no such calendar day
    for (int k = 0; k <= 12; ++k) {
      if (k == 0 && day < tm0.tm_mday) continue;
      if (day > DaysInMonth(tm0.tm_year + 1900, tm0.tm_mon + k)) continue;
      Local candidate;
      if (!LocalAt(tm0.tm_year + 1900, tm0.tm_mon + k, static_cast<int>(day),
                   tm0.tm_hour, tm0.tm_min, tm0.tm_sec, &candidate))
        return false;
      consider(candidate);
      break;
    }
    return true;
  });
  if (!ok) return -1;
  std::string_view word = r.ReadWord();
  if (!word.empty() && word.size() <= 4 &&
      std::string_view("last").substr(0, word.size()) == word) {
    Local last;
    if (!LocalAt(tm0.tm_year + 1900, tm0.tm_mon + 1, 0, tm0.tm_hour, tm0.tm_min,
                 tm0.tm_sec, &last))
      return -1;
    consider(last);
  }
  return best;
}

// Day d of the year (0: 1 January) at the clock time: this year's when it
// is not in the past, else next year's. Each candidate is printed.
std::time_t NextYearday(Reader& r, const std::tm& today, const ClockTime& at,
                        std::time_t now) {
  std::time_t best = -1;
  bool ok = ForEachDay(r, [&](int64_t day) {
    int year = today.tm_year + 1900;
    Local candidate;
    if (!LocalAt(year, 0, static_cast<int>(1 + day), at.hour, at.minute,
                 at.second, &candidate))
      return false;
    if (candidate.time < now &&
        !LocalAt(year + 1, 0, static_cast<int>(1 + day), at.hour, at.minute,
                 at.second, &candidate))
      return false;
    PrintCandidate(candidate.time);
    if (best == -1 || candidate.time < best) best = candidate.time;
    return true;
  });
  return ok ? best : -1;
}

}  // namespace

std::time_t NextTime(std::string_view text) {
  Reader r(text);
  ClockTime at;
  if (!ReadClock(r, &at)) return -1;
  Kind kind = SelectKind(r.ReadWord());
  if (kind == Kind::kUnknown) return -1;

  std::time_t now = plat::Now();
  std::tm today{};
  if (localtime_r(&now, &today) == nullptr) return -1;

  switch (kind) {
    case Kind::kInterval:
      return NextInterval(r, today, at, now);
    case Kind::kYearday:
      return NextYearday(r, today, at, now);
    case Kind::kWeekday:
    case Kind::kMonthday: {
      Local t0;
      if (!FirstRun(today, at, now, &t0)) return -1;
      return kind == Kind::kWeekday ? NextWeekday(r, t0) : NextMonthday(r, t0);
    }
    case Kind::kUnknown:
      break;
  }
  return -1;
}

}  // namespace kox
