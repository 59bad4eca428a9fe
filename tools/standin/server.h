// The stand-in's loopback server: listeners, connections, one poll loop.
//
// Single-threaded. Every wait is bounded: the loop wakes at least once a
// second, delayed replies and closes are timed items of their connection's
// queue, and an orderly close waits at most kDrainMs for the peer's end.
#ifndef KOX_TOOLS_STANDIN_SERVER_H_
#define KOX_TOOLS_STANDIN_SERVER_H_

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "roles.h"
#include "script.h"
#include "tls.h"

namespace kox::standin {

// The clock the server measures its times with.
using ServerClock = std::chrono::steady_clock;

struct ServerOptions {
  // Roles to serve and their ports (0: a free port).
  std::vector<std::pair<Role, int>> listen;
  bool ipv6 = false;        // also listen on ::1 (same port number)
  std::string record_path;  // one JSON line per received frame; empty: none
  std::string ports_path;   // "ROLE ADDRESS PORT" lines; empty: none
  bool print_ports = true;  // the same lines on stdout
  std::string workdir;      // "workdir" of "get_info"
  long long idle_ms = 0;    // stop after this long without traffic; 0: never
  int tls_mode = -1;        // TLS mode 0, 1 or 2 (tls.h); -1: no TLS at all
  Script script;
  // The time now; tests put a clock of their own here to move time on.
  ServerClock::time_point (*now)() = &ServerClock::now;
};

struct ListenerInfo {
  Role role;
  std::string address;
  int port = 0;
};

class Server {
 public:
  static constexpr long long kDrainMs = 2000;
  // How long an accepted connection may take, from the wake that takes
  // its first bytes, to show whether it speaks TLS or plain and to finish
  // its handshake. One that sends nothing is not timed.
  static constexpr long long kDecideMs = 15000;
  // Frames whose two parts together are larger are refused.
  static constexpr unsigned long long kMaxFrameBytes = 64ull << 20;

  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every listener and reports the ports; false with a reason.
  bool Start(std::string* error);
  const std::vector<ListenerInfo>& listeners() const { return infos_; }

  // Serves until Stop() or the idle time; returns the exit code (0).
  int Run();

  // Asks Run() to return. Safe from a signal handler and from other threads.
  void Stop();
  // Makes SIGINT and SIGTERM call Stop() on this server; ignores SIGPIPE.
  void HandleSignals();

 private:
  using Clock = ServerClock;
  struct Outgoing {
    std::string bytes;
    std::size_t offset = 0;
    Clock::time_point due;
    CloseMode close_after = CloseMode::kNone;
  };
  struct Connection {
    int fd = -1;
    int id = 0;
    Role role = Role::kController;
    std::string local_ip;
    std::string in;
    std::size_t frames = 0;
    std::deque<Outgoing> out;
    bool closing = false;    // a close is queued: input is no longer handled
    bool draining = false;   // our end is shut: waiting for the peer's end
    bool peer_done = false;  // the peer's end came while replies were queued
    Clock::time_point drain_deadline;
    // TLS (with a TLS mode): undecided until the first bytes tell. The
    // bytes taken to decide are kept for the frame parser or the handshake;
    // from the first of them the connection has kDecideMs to decide and
    // finish its handshake.
    enum class Wire { kUndecided, kPlain, kHandshake, kTls };
    Wire wire = Wire::kPlain;
    SSL* ssl = nullptr;
    std::string first;
    Clock::time_point decide_deadline;
    // Deliveries to a subscriber: the deliver lines of its subscription,
    // the line in progress and messages left of it, one request in flight.
    std::vector<const Delivery*> deliveries;
    std::size_t delivery_line = 0;
    long long delivery_left = 0;
    long long bulk_size = 1;
    long long delivery_seq = 0;
    bool awaiting_ack = false;
  };
  struct Listener {
    int fd = -1;
    Role role;
    std::string address;
  };

  bool Listen(Role role, int port, std::string* error);
  void Accept(const Listener& listener);
  void ReadFrom(Connection* conn);
  bool Decide(Connection* conn);
  bool Handshake(Connection* conn);
  // True while `conn` is timed: it sent its first bytes and has not yet
  // decided, or is in its handshake.
  static bool Deciding(const Connection& conn);
  Clock::time_point Now() const { return options_.now(); }
  long Receive(Connection* conn, char* into, std::size_t size);
  long Send(Connection* conn, const char* bytes, std::size_t size);
  void HandleInput(Connection* conn);
  void HandleFrame(Connection* conn, std::string_view header,
                   std::string_view data);
  void StartDeliveries(Connection* conn, const Request& request);
  void SendDelivery(Connection* conn);
  void Queue(Connection* conn, std::string bytes, long long delay_ms,
             CloseMode close);
  void Flush(Connection* conn);
  void Close(Connection* conn, CloseMode mode);
  void Record(const std::string& line);
  bool WritePorts(std::string* error);
  Rule* FindRule(const Connection& conn, std::string_view cmd,
                 const std::vector<Element>& header);

  ServerOptions options_;
  ServiceState state_;
  std::unique_ptr<TlsContext> tls_;
  std::vector<Listener> listeners_;
  std::vector<ListenerInfo> infos_;
  std::vector<std::unique_ptr<Connection>> conns_;
  int next_conn_ = 1;
  int record_fd_ = -1;
  int wake_[2] = {-1, -1};
  Clock::time_point last_activity_;
};

}  // namespace kox::standin

#endif  // KOX_TOOLS_STANDIN_SERVER_H_
