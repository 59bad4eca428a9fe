/*
 * Keeps the process's client record, g_client, and the module's values, g_values, with their
 * starting values and accessors. Texts in the record are malloc'ed copies that are swapped under
 * the record lock and freed outside it; the session id has its own lock. SSL mode, check-in state
 * and access levels are plain fields of the C-visible struct, read and written atomically through
 * atomic_ref. ResetClientState frees the texts and then restores both structures. C callers reach
 * the same record through koxlib.
 */
#include "client/client.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/time.h"

namespace kox {
namespace {

// C code sees this struct through koxlib, so its layout must stay plain.
static_assert(std::is_standard_layout_v<KoxClient>,
              "KoxClient is laid out for C callers");

// Aggregate initialisation is positional, so this order must match the fields declared in
// KoxClient.
constexpr KoxClient kInitialClient = {
    /*role=*/KOX_ROLE_PROBE,
    /*initialised=*/0,
    /*domain=*/nullptr,
    /*hub_domain=*/nullptr,
    /*hub_name=*/nullptr,
    /*hub_ip=*/nullptr,
    /*hub_port=*/0,
    /*hub_robot_name=*/nullptr,
    /*robot_name=*/nullptr,
    /*robot_ip=*/nullptr,
    /*robot_name_fixed=*/0,
    /*spooler_address=*/nullptr,
    /*prid=*/nullptr,
    /*checkin_state=*/KOX_CHECKIN_NONE,
    /*access_levels=*/{0, 1, 2, 3, 4},
    /*controller_prid=*/nullptr,
    /*sid=*/nullptr,
    /*sid_time=*/0,
    /*ci_used=*/0,
    /*ci_cache=*/nullptr,
    /*ssl_mode_fixed=*/0,
    /*ssl_mode=*/0,
    /*ssl_cert_done=*/0,
    /*ssl_cipher=*/nullptr,
    /*ssl_ctx=*/nullptr,
    /*ip_version=*/0,
    // The charset layer's default settings: no charset, no validation,
    // conversion lines at level 0.
    /*charset=*/nullptr,
    /*charset_validate_level=*/-1,
    /*charset_log_level=*/0,
    /*controller_login_hook=*/nullptr,
};

KoxClient g_client = kInitialClient;

// ResetClientState writes these same values again; the two lists must agree.
ClientValues g_values = {
    /*controller_address=*/"127.0.0.1",
    /*spooler_address=*/"127.0.0.1",
    /*spooler_port=*/KOX_DEFAULT_SPOOLER_PORT,
    /*hub_port=*/KOX_DEFAULT_HUB_PORT,
    /*hub_ip=*/"127.0.0.1",
    /*hub_name=*/"127.0.0.1",
    /*hub_address=*/"127.0.0.1/127.0.0.1/hub",
    /*hub_domain=*/"",
    /*hub_looked_up=*/0,
    /*local_host_ip=*/"",
    /*strict_binding=*/0,
    /*socket_log_level=*/kDefaultSocketLogLevel,
    /*ssl_error_log_level=*/0,
    /*message_trace_mode=*/0,
    /*message_trace_level=*/kDefaultMessageTraceLevel,
    /*show_routing=*/0,
    /*session_counter=*/0,
    /*post_test_alarm=*/0,
    /*socket_failures=*/0,
};

ProcessLock g_locks[kClientLockCount];
ProcessLock g_record_lock;
// Records only whether the locks are created; the exchange-based functions return the previous
// value.
std::atomic<bool> g_locks_created{false};

}  // namespace

KoxClient& Client() noexcept { return g_client; }

ClientValues& ClientState() noexcept { return g_values; }

int IpVersion() noexcept {
  return g_client.ip_version == 0 ? 1 : g_client.ip_version;
}

// A text of kAddressSize characters or more is cut to kAddressSize - 1 and false is returned; the
// buffer always ends with a NUL.
bool CopyAddress(char (&buffer)[kAddressSize], std::string_view text) noexcept {
  const bool fits = text.size() < kAddressSize;
  const std::size_t n = fits ? text.size() : kAddressSize - 1;
  // memmove: callers may copy one buffer of the state into another, or
  // a text that overlaps its target.
  std::memmove(buffer, text.data(), n);
  buffer[n] = '\0';
  return fits;
}

// The copy is made before locking, so a failed allocation leaves the field unchanged. The old text
// is freed after unlocking to keep the lock short.
bool SetOwnedText(char** field, const char* text) noexcept {
  char* copy = nullptr;
  if (text != nullptr) {
    const std::size_t n = std::strlen(text);
    copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, text, n + 1);
  }
  char* old;
  {
    std::scoped_lock lock(g_record_lock);
    old = *field;
    *field = copy;
  }
  std::free(old);
  return true;
}

void ReleaseClientTexts() noexcept {
  for (char** field :
       {&g_client.domain, &g_client.hub_domain, &g_client.hub_name,
        &g_client.hub_ip, &g_client.hub_robot_name, &g_client.robot_name,
        &g_client.robot_ip, &g_client.spooler_address, &g_client.prid,
        &g_client.controller_prid, &g_client.ssl_cipher}) {
    SetOwnedText(field, nullptr);
  }
  // Clears the session id but keeps sid_time.
  StoreSessionIdentity(nullptr, SidTime::kKeep);
}

void ResetClientState() noexcept {
  ReleaseClientTexts();
  // The record is overwritten only after its texts are freed; the initial record has null
  // pointers, so the old copies would otherwise be lost.
  g_client = kInitialClient;
  ::g_contport = KOX_DEFAULT_CONTROLLER_PORT;
  ClientValues& v = g_values;
  CopyAddress(v.controller_address, kLoopbackV4);
  CopyAddress(v.spooler_address, kLoopbackV4);
  v.spooler_port = KOX_DEFAULT_SPOOLER_PORT;
  v.hub_port = KOX_DEFAULT_HUB_PORT;
  CopyAddress(v.hub_ip, kLoopbackV4);
  CopyAddress(v.hub_name, kLoopbackV4);
  CopyAddress(v.hub_address, "127.0.0.1/127.0.0.1/hub");
  CopyAddress(v.hub_domain, "");
  v.hub_looked_up = 0;
  CopyAddress(v.local_host_ip, "");
  v.strict_binding = 0;
  v.socket_log_level = kDefaultSocketLogLevel;
  v.ssl_error_log_level = 0;
  v.message_trace_mode = 0;
  v.message_trace_level = kDefaultMessageTraceLevel;
  v.show_routing = 0;
  v.session_counter.store(0);
  v.post_test_alarm = 0;
  v.socket_failures.store(0);
}

ProcessLock& RecordLock() noexcept { return g_record_lock; }

int SslMode() noexcept { return std::atomic_ref(g_client.ssl_mode).load(); }

void SetSslMode(int mode) noexcept {
  std::atomic_ref(g_client.ssl_mode).store(mode);
}

// Returns false only when a non-null sid could not be copied, and even then the old id is
// replaced, with null. kNow stamps the current time, or 0 when the id is cleared.
bool StoreSessionIdentity(const char* sid, SidTime time) noexcept {
  char* copy = nullptr;
  if (sid != nullptr) {
    const std::size_t n = std::strlen(sid) + 1;
    copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, sid, n);
  }
  char* old;
  {
    std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
    old = g_client.sid;
    g_client.sid = copy;
    if (time == SidTime::kNow) {
      g_client.sid_time = copy != nullptr ? plat::Now() : 0;
    }
  }
  std::free(old);
  return sid == nullptr || copy != nullptr;
}

// Copies the text while the lock is held so it cannot be freed during the copy. A null or empty
// robot IP falls back to the controller address.
std::string RobotAddress() {
  std::scoped_lock lock(g_record_lock);
  const char* robot_ip = g_client.robot_ip;
  return robot_ip != nullptr && *robot_ip != '\0' ? robot_ip
                                                  : g_values.controller_address;
}

int32_t AccessLevel(int index) noexcept {
  // Every command's access check reads one: each level is written and
  // read on its own, atomically, without the record lock.
  return std::atomic_ref(g_client.access_levels[index])
      .load(std::memory_order_relaxed);
}

void SetAccessLevel(int index, int32_t level) noexcept {
  std::atomic_ref(g_client.access_levels[index])
      .store(level, std::memory_order_relaxed);
}

int CheckinState() noexcept {
  return std::atomic_ref(g_client.checkin_state).load();
}

void SetCheckinState(int state) noexcept {
  std::atomic_ref(g_client.checkin_state).store(state);
}

// Only one caller can move the state from NONE to RUNNING; every other caller gets false.
bool BeginCheckin() noexcept {
  int32_t none = KOX_CHECKIN_NONE;
  return std::atomic_ref(g_client.checkin_state)
      .compare_exchange_strong(none, KOX_CHECKIN_RUNNING);
}

ProcessLock& ClientLock(ClientLockId id) noexcept {
  // id indexes g_locks directly, so it must be a ClientLockId below kClientLockCount.
  return g_locks[static_cast<int>(id)];
}

bool CreateClientLocks() noexcept { return g_locks_created.exchange(true); }

bool DeleteClientLocks() noexcept { return g_locks_created.exchange(false); }

bool ClientLocksCreated() noexcept { return g_locks_created.load(); }

}  // namespace kox

extern "C" {
// C code reaches the same record that Client() returns.
KOX_API KoxClient* koxlib = &kox::g_client;
KOX_API int g_contport = KOX_DEFAULT_CONTROLLER_PORT;
}
