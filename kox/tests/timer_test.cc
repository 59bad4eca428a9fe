// Schedules and stopwatch timers, against a fixed clock.
#include "kox/timer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "testsupport/env_guard.h"

namespace {

// Local time of a calendar date, as the library converts it.
std::time_t LocalTime(int year, int month, int day, int hour, int minute,
                      int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// A zone with daylight saving, so that calendar days and 24-hour steps
// differ around the change of clocks.
class FixedClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
  }
  void TearDown() override { kox::plat::ClearFixedClock(); }
  void SetNow(std::time_t t, int ms = 0) {
    kox::plat::SetFixedClock(static_cast<int64_t>(t) * 1000 + ms);
  }

  // Destroyed after env_ has restored TZ: the runtime reads it again.
  struct ZoneReload {
    ~ZoneReload() { tzset(); }
  } zone_reload_;
  kox::test::EnvGuard env_;
};

struct ScheduleCase {
  const char* schedule;
  int year, month, day, hour, minute, second;
};

// Reference: Monday 10 June 2024 (a 30-day month), 10:07:00.
TEST_F(FixedClockTest, NextTimeOfSchedules) {
  SetNow(LocalTime(2024, 6, 10, 10, 7, 0));
  const ScheduleCase cases[] = {
      {"00:00:00 interval 0:15:0", 2024, 6, 10, 10, 15, 0},
      {"11:00:00 interval 1:0:0", 2024, 6, 10, 11, 0, 0},
      {"10:07:00 interval 0:0:0", 2024, 6, 10, 10, 7, 0},
      {"00:00:00 i 0:0:5", 2024, 6, 10, 10, 7, 0},
      {"12:00:00 weekday 1", 2024, 6, 10, 12, 0, 0},
      {"09:00:00 weekday 1", 2024, 6, 17, 9, 0, 0},
      {"12:00:00 w 0 6", 2024, 6, 15, 12, 0, 0},
      {"12:00:00 weekday 9", 2024, 6, 11, 12, 0, 0},  // 9 counts as 2
      {"24:00:00 weekday 2", 2024, 6, 11, 0, 0, 0},   // 24:00 rolls over
      {"06:00:00 monthday 1 15", 2024, 6, 15, 6, 0, 0},
      {"06:00:00 monthday last", 2024, 6, 30, 6, 0, 0},
      {"06:00:00 monthday 5 l", 2024, 6, 30, 6, 0, 0},
      {"06:00:00 monthday 9", 2024, 7, 9, 6, 0, 0},    // real calendar day
      {"06:00:00 monthday 10", 2024, 7, 10, 6, 0, 0},  // t0 is tomorrow
      {"12:00:00 monthday 10", 2024, 6, 10, 12, 0, 0},
      {"06:00:00 monthday 31", 2024, 7, 31, 6, 0, 0},  // June lacks the 31st
      {"06:00:00   mon   20   30", 2024, 6, 20, 6, 0, 0},
      {"00:00:00 yearday 200", 2024, 7, 19, 0, 0, 0},
      {"00:00:00 yearday 0", 2025, 1, 1, 0, 0, 0},  // this year's is past
      {"00:00:00 y 0 200", 2024, 7, 19, 0, 0, 0},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.schedule);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(koxNextTime(c.schedule),
              LocalTime(c.year, c.month, c.day, c.hour, c.minute, c.second));
    ::testing::internal::GetCapturedStdout();
  }
  const char* failures[] = {
      "25:00:00 interval 1:0:0",
      "12:00 interval 1:0:0",
      "12:00:00 daily",
      "12:00:00 weekday",
      "12:00:00 monthday",
      "12:00:00 monthday 0 32",
      "12:00:00 yearday",
      "12:00:00",
      "12:00:00 interval 1:0",
      "12:00:00 interval 1:61:0",
      "12:61:00 interval 1:0:0",
      "10:00:00 interval 0:0:0",  // never reaches now; must not loop
      "",
      "x",
  };
  for (const char* schedule : failures) {
    SCOPED_TRACE(schedule);
    EXPECT_EQ(koxNextTime(schedule), -1);
  }
  EXPECT_EQ(koxNextTime(nullptr), -1);
}

TEST_F(FixedClockTest, CalendarDaysAcrossDaylightSavingChange) {
  // Friday 29 March 2024, 10:00; clocks go forward on Sunday the 31st.
  SetNow(LocalTime(2024, 3, 29, 10, 0, 0));
  EXPECT_EQ(koxNextTime("09:00:00 weekday 1"), LocalTime(2024, 4, 1, 9, 0, 0));
  EXPECT_EQ(koxNextTime("09:00:00 monthday 2"), LocalTime(2024, 4, 2, 9, 0, 0));
  // Last day of February in a leap year, seen from 30 January.
  SetNow(LocalTime(2024, 1, 30, 12, 0, 0));
  EXPECT_EQ(koxNextTime("06:00:00 monthday 30"),
            LocalTime(2024, 3, 30, 6, 0, 0));  // February lacks the 30th
  EXPECT_EQ(koxNextTime("13:00:00 monthday last"),
            LocalTime(2024, 1, 31, 13, 0, 0));
}

TEST_F(FixedClockTest, YeardayPrintsEachCandidate) {
  SetNow(LocalTime(2024, 6, 10, 10, 7, 0));
  ::testing::internal::CaptureStdout();
  std::time_t next = koxNextTime("00:00:00 yearday 0 200");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(next, LocalTime(2024, 7, 19, 0, 0, 0));
  EXPECT_EQ(out,
            "--> Wed Jan  1 00:00:00 2025\n"
            "--> Fri Jul 19 00:00:00 2024\n");
}

TEST_F(FixedClockTest, MalformedAndOversizedTextsFail) {
  SetNow(LocalTime(2024, 6, 10, 10, 7, 0));
  std::string long_number(64, '1');
  EXPECT_EQ(koxNextTime((long_number + ":00:00 interval 1:0:0").c_str()), -1);
  EXPECT_EQ(koxNextTime(("12:00:00 weekday " + long_number).c_str()), -1);
  // 63 digits are still a number.
  EXPECT_EQ(koxNextTime((std::string(61, '0') + "12:00:00 w 1").c_str()),
            LocalTime(2024, 6, 10, 12, 0, 0));
  // Huge day numbers stay within the calendar conversion.
  ::testing::internal::CaptureStdout();
  EXPECT_GT(koxNextTime("00:00:00 yearday 99999999999999999999"),
            LocalTime(2100, 1, 1, 0, 0, 0));
  ::testing::internal::GetCapturedStdout();
  // A long list of days is read to its end without a fixed buffer.
  std::string many = "12:00:00 weekday";
  for (int i = 0; i < 20000; ++i) many += " 3";
  many += " 1";
  EXPECT_EQ(koxNextTime(many.c_str()), LocalTime(2024, 6, 10, 12, 0, 0));
  std::string separators(100000, ':');
  EXPECT_EQ(koxNextTime(separators.c_str()), -1);
}

TEST_F(FixedClockTest, StopwatchReadsWhileRunningAndFreezesWhenStopped) {
  std::time_t start = LocalTime(2024, 6, 10, 10, 7, 0);
  KoxTimer timer{};
  EXPECT_EQ(koxTimerDiff(&timer), 0);  // never started
  koxTimerStop(&timer);                // does nothing
  EXPECT_EQ(timer.stop_sec, 0);

  SetNow(start, 250);
  koxTimerStart(&timer);
  EXPECT_EQ(timer.start_sec, start);
  EXPECT_EQ(timer.start_usec, 250000);
  SetNow(start, 350);
  EXPECT_EQ(koxTimerDiff(&timer), 100);
  EXPECT_EQ(timer.stop_sec, 0);  // still running
  SetNow(start, 450);
  EXPECT_EQ(koxTimerDiff(&timer), 200);
  SetNow(start + 1, 750);
  EXPECT_DOUBLE_EQ(koxTimerDiffSec(&timer), 1.5);
  koxTimerStop(&timer);
  SetNow(start + 9, 0);
  EXPECT_EQ(koxTimerDiff(&timer), 1500);
  EXPECT_DOUBLE_EQ(koxTimerDiffSec(&timer), 1.5);

  // Restarting clears the stop.
  koxTimerStart(&timer);
  EXPECT_EQ(timer.stop_sec, 0);
  EXPECT_EQ(timer.stop_usec, 0);
  SetNow(start + 9, 5);
  koxTimerStop(&timer);
  EXPECT_EQ(koxTimerDiff(&timer), 5);

  EXPECT_EQ(koxTimerDiff(nullptr), -1);
  EXPECT_DOUBLE_EQ(koxTimerDiffSec(nullptr), -0.001);
  koxTimerStart(nullptr);
  koxTimerStop(nullptr);
}

TEST(TimerTest, GarbageRecordGivesABoundedValue) {
  KoxTimer timer{INT32_MIN, -999999, INT32_MAX, 999999, INT64_MIN, INT64_MAX};
  EXPECT_EQ(koxTimerDiff(&timer), INT32_MAX);
}

TEST(TimerTest, SleepAndRealClock) {
  KoxTimer timer{};
  koxTimerStart(&timer);
  EXPECT_EQ(koxSleep(20), 0);
  int elapsed = koxTimerDiff(&timer);
  EXPECT_GE(elapsed, 20);
  EXPECT_LT(elapsed, 2000);
  EXPECT_EQ(koxSleep(0), 0);
  EXPECT_EQ(koxSleep(-5), 0);
}

}  // namespace
