// Process-wide state of the bus client for the library's own modules: the
// client record (also exported as `koxlib`), the plain values beside it and
// the five process-wide locks.
//
// All of it lives for the whole process with the initial values below, so it
// may be read before koxInit and after koxEnd. The session identity is
// guarded by the session-identity lock and written only by
// StoreSessionIdentity; the two counters and the TLS mode are atomic. The
// probe check-in runs on whichever thread makes the first session, while
// other threads may be making sessions, posting or serving commands: it
// replaces the identity (the owned texts, robot_name_fixed, hub_port, the
// local host IP) under the record lock, sets access_levels one by one
// atomically (SetAccessLevel) and moves the check-in state atomically. Other fields are written without a lock: the
// setters are meant for start-up, before other threads make bus calls.
#ifndef KOX_SRC_CLIENT_CLIENT_H_
#define KOX_SRC_CLIENT_CLIENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "kox/client.h"
#include "platform/sync.h"

namespace kox {

inline constexpr std::size_t kAddressSize = KOX_ADDRESS_SIZE;
inline constexpr const char kLoopbackV4[] = "127.0.0.1";
inline constexpr const char kLoopbackV6[] = "::1";
inline constexpr int kDefaultSocketLogLevel = 4;
inline constexpr int kDefaultMessageTraceLevel = 2;

// The plain values kept beside the client record. The controller port is
// the exported ::g_contport.
struct ClientValues {
  char controller_address[kAddressSize];  // "127.0.0.1"
  char spooler_address[kAddressSize];     // "127.0.0.1"
  int spooler_port;                       // 48001
  int hub_port;                           // 48002
  char hub_ip[kAddressSize];              // "127.0.0.1"
  char hub_name[kAddressSize];            // "127.0.0.1"
  char hub_address[kAddressSize];         // "127.0.0.1/127.0.0.1/hub"
  char hub_domain[kAddressSize];          // ""
  int hub_looked_up;                      // 1 after a successful gethub
  char local_host_ip[kAddressSize];       // ""
  int strict_binding;                     // read when server sessions open
  int socket_log_level;                   // 4
  int ssl_error_log_level;                // 0
  int message_trace_mode;                 // 0 (koxInit sets 1; 2 adds dumps)
  int message_trace_level;                // 2 (koxInit sets 3)
  int show_routing;                       // 0
  std::atomic<int> session_counter;       // numbers sessions 1, 2, 3 ...
  int post_test_alarm;                    // test-alarm marker of CI posts
  std::atomic<int> socket_failures;       // socket-failure count
};

// The client record; the same object `koxlib` points at.
KoxClient& Client() noexcept;

// The values beside the record.
ClientValues& ClientState() noexcept;

// IP version of the record, 1 when it is 0.
int IpVersion() noexcept;

// Copies `text` into one of the 128-byte address buffers, cut to 127 bytes
// and always terminated. Returns false when the text had to be cut.
bool CopyAddress(char (&buffer)[kAddressSize], std::string_view text) noexcept;

// Replaces an owned text of the record with a malloc'ed copy of `text`
// (nullptr clears it), under the record lock. Returns false, leaving the
// field as it was, when the copy cannot be allocated.
bool SetOwnedText(char** field, const char* text) noexcept;

// Frees the owned texts of the record (domain, hub and robot identity, the
// spooler address copy, probe id, controller process id, SID, cipher) and
// clears their pointers.
void ReleaseClientTexts() noexcept;

// Puts the record and the values back to their initial state, releasing the
// owned texts. For koxEnd's callers and tests; not thread-safe.
void ResetClientState() noexcept;

// The process-wide locks are the platform's recursive lock (Lockable, so
// std::scoped_lock and std::unique_lock work on it).
using ProcessLock = plat::CriticalSection;

// The record lock: held while the check-in's identity fields are written
// and while the library reads them on paths that may run beside a check-in.
// Held only to copy values, never across a request or a log line.
ProcessLock& RecordLock() noexcept;

// Runs `use` with an owned text of the record (NULL when unset) held steady
// under the record lock; its result. `use` must not keep the pointer.
template <typename Use>
decltype(auto) WithClientText(char* KoxClient::*field, Use&& use) {
  std::scoped_lock lock(RecordLock());
  return use(static_cast<const char*>(Client().*field));
}

// The process's TLS mode (`ssl_mode` of the record: 0 off, 1 on, 2
// required), read and written atomically: a check-in reply or
// koxSessionNew's retry after a status 22 sets it while connects on other
// threads read it. The library goes through these two only.
int SslMode() noexcept;
void SetSslMode(int mode) noexcept;

// How storing the session identity treats its time (`sid_time`).
enum class SidTime {
  kNow,   // now, or 0 when the identity is cleared
  kKeep,  // as it was
};

// The one writer of the session identity (`sid` and `sid_time`), under the
// session-identity lock: a malloc'ed copy of `sid`, or none for NULL. False
// when the copy cannot be allocated; the identity is then cleared as well
// (its time 0 with kNow), so that no request goes out under an identity the
// caller meant to replace.
bool StoreSessionIdentity(const char* sid, SidTime time) noexcept;

// The robot's address: the robot IP of the check-in when there is one, else
// the controller address.
std::string RobotAddress();

// The access level required for access class `index` (0..4), and its
// setter: each level is read and written atomically on its own.
int32_t AccessLevel(int index) noexcept;
void SetAccessLevel(int index, int32_t level) noexcept;

// The check-in state (KOX_CHECKIN_*), read and written atomically.
int CheckinState() noexcept;
void SetCheckinState(int state) noexcept;
// Moves the check-in state from none to running: true for the one caller
// that did so, which then runs the check-in.
bool BeginCheckin() noexcept;

enum class ClientLockId {
  kNameCache,        // the short-lived name-lookup cache
  kSessionIdentity,  // Client().sid and Client().sid_time
  kLogin,            // one re-login at a time
  kHostLookup,       // the QoS host name
  kLdap,             // offered to callers, never taken by the library
};
inline constexpr int kClientLockCount = 5;

// One of the five process-wide locks. The lock objects exist for the whole
// process, so taking one outside koxInit/koxEnd is harmless.
ProcessLock& ClientLock(ClientLockId id) noexcept;

// Marks the five locks created (koxInit) or deleted (koxEnd); deleting locks
// that were never created does nothing. Returns the previous mark.
bool CreateClientLocks() noexcept;
bool DeleteClientLocks() noexcept;
bool ClientLocksCreated() noexcept;

}  // namespace kox

#endif  // KOX_SRC_CLIENT_CLIENT_H_
