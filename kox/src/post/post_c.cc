// The exported calls of posts and alarms (kox/alarm.h).
#include <cstdio>
#include <cstring>

#include "kox/alarm.h"
#include "kox/internal/c_boundary.h"
#include "kox/status.h"
#include "post/post.h"

using kox::StatusBoundary;

extern "C" {

int koxSessionPostMessage(KoxSession* session, const char* subject, int pri,
                          const char* suppression, PDS* data, char** id) {
  // The id is cleared inside SessionPostMessage, not here.
  return StatusBoundary("koxSessionPostMessage", [&] {
    return kox::SessionPostMessage(session, subject, pri, suppression, data,
                                   id);
  });
}

int koxPostMessage(const char* subject, int pri, const char* suppression,
                   PDS* data, char** id) {
  return StatusBoundary("koxPostMessage", [&] {
    return kox::PostMessage(subject, pri, suppression, data, id);
  });
}

int koxAlarmEx(const char* message, int level, const char* suppression,
               const char* subsys, const char* source, const char* custom_1,
               const char* custom_2, const char* custom_3, const char* custom_4,
               const char* custom_5, char** id) {
  // Cleared before the boundary so the caller sees NULL whatever happens inside.
  if (id != nullptr) *id = nullptr;
  return StatusBoundary("koxAlarmEx", [&] {
    // Packs the five separate texts into the fixed array that AlarmEx takes by reference.
    const char* const custom[5] = {custom_1, custom_2, custom_3, custom_4,
                                   custom_5};
    return kox::AlarmEx(message, level, suppression, subsys, source, custom,
                        id);
  });
}

int koxAlarm(const char* message, int level, const char* suppression,
             const char* subsys, const char* source, char** id) {
  return koxAlarmEx(message, level, suppression, subsys, source, nullptr,
                    nullptr, nullptr, nullptr, nullptr, id);
}

int koxSessionAlarmEx(KoxSession* session, const char* message, int level,
                      const char* suppression, const char* subsys,
                      const char* source, const char* custom_1,
                      const char* custom_2, const char* custom_3,
                      const char* custom_4, const char* custom_5, char** id) {
  // A NULL session returns before *id is cleared, so the caller's id is left as it was.
  if (session == nullptr) return KOX_INVALID_ARGUMENT;
  if (id != nullptr) *id = nullptr;
  return StatusBoundary("koxSessionAlarmEx", [&] {
    const char* const custom[5] = {custom_1, custom_2, custom_3, custom_4,
                                   custom_5};
    return kox::SessionAlarmEx(session, message, level, suppression, subsys,
                               source, custom, id);
  });
}

int koxSessionAlarm(KoxSession* session, const char* message, int level,
                    const char* suppression, const char* subsys,
                    const char* source, char** id) {
  return koxSessionAlarmEx(session, message, level, suppression, subsys, source,
                           nullptr, nullptr, nullptr, nullptr, nullptr, id);
}

// Writes "y", the sign, `first` in four digits and `second` in five, then optionally '#' and the
// text. For example, (1, 12, 345, "cpu") gives "y-001200345#cpu".
char* koxSuppToStr(char* buffer, size_t size, int negative, int first,
                   int second, const char* text) {
  // Too small a buffer yields NULL, with nothing written.
  if (buffer == nullptr || size < KOX_SUPP_KEY_MIN_SIZE) return nullptr;
  int n = std::snprintf(buffer, size, "y%c%04d%05d", negative != 0 ? '-' : '+',
                        first, second);
  // On a formatting error or a cut prefix, the buffer is returned without any text appended.
  if (n < 0 || static_cast<size_t>(n) >= size) return buffer;
  if (text != nullptr) {
    const size_t length = std::strlen(text);
    // The '#', the text and its NUL are appended only when all of them fit. Otherwise the buffer
    // keeps the prefix alone.
    if (static_cast<size_t>(n) + 1 + length + 1 <= size) {
      buffer[n] = '#';
      std::memcpy(buffer + n + 1, text, length + 1);
    }
  }
  return buffer;
}

}  // extern "C"
