#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "codec.h"
#include "record.h"

namespace kox::standin {

namespace {

// The frame line sent by the "badline" fault: a blank between the data
// length and the CR makes the line invalid.
constexpr std::string_view kBadFrameLine = "quarlo/1.0 0 0 \r\n";
// Bytes of a bad frame kept in its record.
constexpr std::size_t kBadBytesKept = 64;
// Connections accepted per listener per wake.
constexpr int kAcceptBurst = 64;

// The write end of the wake pipe that the signal handler writes to; -1 while no server handles
// signals.
int g_signal_wake_fd = -1;

// Does only async-signal-safe work: one byte into the wake pipe makes Run's poll return and stop,
// and errno is restored so the interrupted code does not see it change.
extern "C" void OnStopSignal(int) {
  int saved = errno;
  if (g_signal_wake_fd >= 0) {
    [[maybe_unused]] ssize_t rc = ::write(g_signal_wake_fd, "s", 1);
  }
  errno = saved;
}

// Reads the current errno, so it must be called before anything else can change it.
std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Loops over short writes and retries on EINTR; any other error, EAGAIN included, returns false
// with errno left set.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Binds a listening socket on the loopback address of `family`.
int BindLoopback(int family, int port, std::string* error) {
  // Nonblocking, so the accept loop ends on EAGAIN instead of blocking.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return -1;
  }
  // SO_REUSEADDR lets a fixed port be bound again while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // A failed bind or listen returns -1 with errno from that call, which Listen checks for
  // EADDRINUSE; close could change errno, so it is saved around the close.
  if (rc != 0 || ::listen(fd, 64) != 0) {
    *error = Errno(family == AF_INET ? "bind 127.0.0.1" : "bind ::1");
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Gives the number the kernel chose when port 0 was asked for, or 0 if getsockname fails; any
// family but AF_INET is read as IPv6.
int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  if (addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// "*" matches every role; otherwise the pattern must equal the role's name exactly.
bool RoleMatches(std::string_view pattern, Role role) {
  return pattern == "*" || pattern == GetRoleInfo(role).name;
}

// Linear scan that returns the first element with the key, or null; a later duplicate key is never
// seen.
const Element* FindKey(const std::vector<Element>& elements,
                       std::string_view key) {
  for (const Element& element : elements) {
    if (element.key == key) return &element;
  }
  return nullptr;
}

}  // namespace

// If the pipe cannot be made, both ends become -1, and Start reports the failure instead of the
// constructor.
Server::Server(ServerOptions options) : options_(std::move(options)) {
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

// Clears the signal fd only while it still points at this server's pipe.
Server::~Server() {
  for (auto& conn : conns_) {
    TlsFree(conn->ssl);
    if (conn->fd >= 0) ::close(conn->fd);
  }
  for (Listener& listener : listeners_) ::close(listener.fd);
  if (record_fd_ >= 0) ::close(record_fd_);
  if (g_signal_wake_fd == wake_[1]) g_signal_wake_fd = -1;
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

// The listeners come before state_ is filled, so state_.ports already holds the bound numbers when
// the names are added and the port list is written.
bool Server::Start(std::string* error) {
  if (wake_[0] < 0) {
    *error = "cannot make the wake-up pipe";
    return false;
  }
  if (!options_.record_path.empty()) {
    record_fd_ = ::open(options_.record_path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record_fd_ < 0) {
      *error = Errno(("open " + options_.record_path).c_str());
      return false;
    }
  }
  // Any mode of 0 or more creates a context; Decide then treats 0 as plain only, 2 as TLS
  // required, and every other value as either.
  if (options_.tls_mode >= 0) {
    tls_ = TlsContext::Create(error);
    if (tls_ == nullptr) return false;
  }
  for (const auto& [role, port] : options_.listen) {
    if (!Listen(role, port, error)) return false;
  }
  state_.workdir = options_.workdir;
  state_.started = std::time(nullptr);
  state_.names = options_.script.names;
  // Points into options_, so the script lives exactly as long as the server.
  state_.script = &options_.script;
  AddBuiltinNames(&state_);
  return WritePorts(error);
}

bool Server::Listen(Role role, int port, std::string* error) {
  // A free port is taken for 127.0.0.1 first; when ::1 is wanted as well and
  // that number is busy there, both are given up and tried again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd4 = BindLoopback(AF_INET, port, error);
    if (fd4 < 0) return false;
    int bound = BoundPort(fd4);
    int fd6 = -1;
    if (options_.ipv6) {
      fd6 = BindLoopback(AF_INET6, bound, error);
      if (fd6 < 0) {
        int saved = errno;
        ::close(fd4);
        if (port == 0 && saved == EADDRINUSE) continue;
        return false;
      }
    }
    // The role's one port number, shared by both addresses.
    state_.ports[static_cast<int>(role)] = bound;
    listeners_.push_back(Listener{fd4, role, "127.0.0.1"});
    infos_.push_back(ListenerInfo{role, "127.0.0.1", bound});
    if (fd6 >= 0) {
      listeners_.push_back(Listener{fd6, role, "::1"});
      infos_.push_back(ListenerInfo{role, "::1", bound});
    }
    return true;
  }
  *error = "no port free on both 127.0.0.1 and ::1";
  return false;
}

bool Server::WritePorts(std::string* error) {
  std::string text;
  for (const ListenerInfo& info : infos_) {
    text += std::string(GetRoleInfo(info.role).name) + " " + info.address +
            " " + std::to_string(info.port) + "\n";
  }
  if (options_.print_ports) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (options_.ports_path.empty()) return true;
  // Written aside and renamed, so that a reader never sees half of it.
  std::string temp = options_.ports_path + ".tmp";
  // O_TRUNC clears a temp file left by an earlier run.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = Errno(("open " + temp).c_str());
    return false;
  }
  bool ok = WriteAll(fd, text);
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), options_.ports_path.c_str()) != 0) {
    *error = Errno(("write " + options_.ports_path).c_str());
    return false;
  }
  return true;
}

// Sends the same byte the signal handler writes. If the pipe is full the write fails quietly, but
// a byte is then already waiting and stops Run just the same.
void Server::Stop() {
  if (wake_[1] >= 0) {
    [[maybe_unused]] ssize_t rc = ::write(wake_[1], "s", 1);
  }
}

// Without SA_RESTART, poll returns EINTR, which Run ignores, and the wake byte then stops the
// loop. SIGPIPE is ignored so that a write to a closed peer returns an error instead of ending the
// process.
void Server::HandleSignals() {
  g_signal_wake_fd = wake_[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Does nothing without a record path; a failed write is reported on stderr and serving goes on.
void Server::Record(const std::string& line) {
  if (record_fd_ >= 0 && !WriteAll(record_fd_, line)) {
    std::fprintf(stderr, "kox_standin: %s\n", Errno("record").c_str());
  }
}

// Accepts at most kAcceptBurst connections per wake and stops at the first failure (EAGAIN once
// the backlog is empty); the rest wait for the next poll.
void Server::Accept(const Listener& listener) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    int fd =
        ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // TCP_NODELAY sends small replies and cut frames at once instead of holding them back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    // The id that the rule selector conn=C compares with.
    conn->id = next_conn_++;
    conn->role = listener.role;
    conn->local_ip = listener.address;
    if (tls_ != nullptr) conn->wire = Connection::Wire::kUndecided;
    conns_.push_back(std::move(conn));
    last_activity_ = Now();
  }
}

// Takes the first bytes off the socket until they tell plain from TLS:
// "qua" (the start of a frame line) is plain, anything else a client
// hello. The bytes stay with the connection, for the frame parser or the
// handshake; the socket no longer shows them, so the poll wakes the
// connection again only when more come (or Run() closes it when its time
// is up). True when the connection goes on to be read.
bool Server::Decide(Connection* conn) {
  using Wire = Connection::Wire;
  constexpr std::string_view kFrameStart = "qua";
  char head[kFrameStart.size()];
  // Reads only the bytes still missing from "qua", so nothing past it leaves the socket; with "q"
  // already kept, want is 2.
  const std::size_t want = kFrameStart.size() - conn->first.size();
  ssize_t n = ::recv(conn->fd, head, want, 0);
  // Nothing there yet: the connection waits for the next wake.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return false;
  if (n <= 0) {
    Close(conn, CloseMode::kNone);
    return false;
  }
  // The decide deadline starts at the first byte, not at accept, so a peer that sends nothing is
  // not timed out by it.
  if (conn->first.empty())
    conn->decide_deadline = Now() + std::chrono::milliseconds(kDecideMs);
  conn->first.append(head, static_cast<std::size_t>(n));
  const std::string_view got = conn->first;
  // For example "qu" is a prefix of "qua" and waits, while "qx" is not and goes on to the TLS
  // branch.
  if (got.size() < kFrameStart.size() && kFrameStart.starts_with(got))
    return false;  // only the start of a frame line: wait for more
  if (got == kFrameStart) {
    conn->wire = Wire::kPlain;
    if (options_.tls_mode == 2) {
      // TLS is required: one reply of status 22, then the close.
      std::string header;
      AppendText(&header, "mtype", "200");
      AppendInt(&header, "status", 22);
      AppendInt(&header, "seq", 0);
      Queue(conn, EncodeFrame(header, std::string()), 0, CloseMode::kOrderly);
      return false;
    }
    // The frame parser has them before the socket's next bytes.
    conn->in = std::move(conn->first);
    conn->first.clear();
    return true;
  }
  // Mode 0 takes only plain frames, so any other start is closed without a reply.
  if (options_.tls_mode == 0) {
    Close(conn, CloseMode::kNone);
    return false;
  }
  // The handshake reads them before the socket's bytes.
  conn->ssl = tls_->Accept(conn->fd, conn->first);
  conn->first.clear();
  if (conn->ssl == nullptr) {
    Close(conn, CloseMode::kNone);
    return false;
  }
  conn->wire = Wire::kHandshake;
  return true;
}

// kWait leaves the wire at kHandshake, so Deciding stays true and the decide deadline still
// applies.
bool Server::Handshake(Connection* conn) {
  switch (TlsHandshake(conn->ssl)) {
    case TlsIo::kDone:
      conn->wire = Connection::Wire::kTls;
      return true;
    case TlsIo::kWait:
      return false;  // Run() closes it when its time is up
    default:
      Close(conn, CloseMode::kNone);
      return false;
  }
}

// True from the first byte until plain or TLS is settled, and through the whole handshake.
bool Server::Deciding(const Connection& conn) {
  using Wire = Connection::Wire;
  return conn.wire == Wire::kHandshake ||
         (conn.wire == Wire::kUndecided && !conn.first.empty());
}

// Maps TLS results onto recv's convention (a count, 0 at the peer's end, -1 with EAGAIN or
// ECONNRESET), so ReadFrom handles both wires alike.
long Server::Receive(Connection* conn, char* into, std::size_t size) {
  if (conn->wire != Connection::Wire::kTls)
    return ::recv(conn->fd, into, size, 0);
  std::size_t count = 0;
  switch (TlsRead(conn->ssl, into, size, &count)) {
    case TlsIo::kDone:
      return static_cast<long>(count);
    case TlsIo::kWait:
      errno = EAGAIN;
      return -1;
    case TlsIo::kClosed:
      return 0;
    default:
      errno = ECONNRESET;
      return -1;
  }
}

// The same mapping for send; every TLS result except done and wait becomes ECONNRESET.
long Server::Send(Connection* conn, const char* bytes, std::size_t size) {
  if (conn->wire != Connection::Wire::kTls)
    return ::send(conn->fd, bytes, size, MSG_NOSIGNAL);
  std::size_t count = 0;
  switch (TlsWrite(conn->ssl, bytes, size, &count)) {
    case TlsIo::kDone:
      return static_cast<long>(count);
    case TlsIo::kWait:
      errno = EAGAIN;
      return -1;
    default:
      errno = ECONNRESET;
      return -1;
  }
}

void Server::ReadFrom(Connection* conn) {
  using Wire = Connection::Wire;
  // Decide and Handshake return false until the connection can carry frames. For plain frames,
  // "qua" is already in conn->in and the next reads are appended after it.
  if (conn->wire == Wire::kUndecided && !Decide(conn)) return;
  if (conn->wire == Wire::kHandshake && !Handshake(conn)) return;
  char buffer[65536];
  // A bounded number of reads per wake keeps one peer from starving others.
  for (int i = 0; i < 16 && conn->fd >= 0; ++i) {
    ssize_t n = Receive(conn, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A half close while replies are still queued: no more reading, and Flush closes once the
    // queue is empty.
    if (n == 0 && !conn->draining && !conn->out.empty()) {
      // The peer shut its end after its requests: answer them, then close.
      conn->peer_done = true;
      conn->closing = true;
      return;
    }
    // The peer's end with nothing queued, or a read error, closes at once.
    if (n <= 0) {  // the peer's end, or an error
      Close(conn, CloseMode::kNone);
      return;
    }
    last_activity_ = Now();
    // While closing or draining, bytes are read and dropped so that the peer's sends neither fill
    // the socket nor get answered.
    if (conn->closing || conn->draining) continue;  // no longer handled
    conn->in.append(buffer, static_cast<std::size_t>(n));
    HandleInput(conn);
  }
}

// Frames are parsed from offset pos, and the used prefix is erased once at the end, so a partial
// frame stays in conn->in for the next read.
void Server::HandleInput(Connection* conn) {
  std::string_view role = GetRoleInfo(conn->role).name;
  std::size_t pos = 0;
  // Stops as soon as a queued reply asks for a close, so frames after it are not answered.
  while (!conn->closing && conn->fd >= 0) {
    std::string_view rest = std::string_view(conn->in).substr(pos);
    FrameLine line = ParseFrameLine(rest);
    if (line.result == LineResult::kNeedMore) break;
    // The size is checked from the frame line alone, so an oversized frame is refused before its
    // body is buffered.
    if (line.result == LineResult::kOk &&
        line.header_length + line.data_length > kMaxFrameBytes) {
      line.result = LineResult::kBad;
      line.error = "frame too large";
    }
    if (line.result == LineResult::kBad) {
      Record(RecordBadFrame(conn->id, role, ++conn->frames, line.error,
                            rest.substr(0, kBadBytesKept)));
      // An empty item that only carries the orderly close, sent after replies already queued.
      Queue(conn, std::string(), 0, CloseMode::kOrderly);
      pos = conn->in.size();
      break;
    }
    // For example, a line of 20 bytes, a header of 30 and data of 10 make a total of 60; with only
    // 50 buffered, the loop waits.
    std::size_t total =
        line.line_length + line.header_length + line.data_length;
    if (rest.size() < total) break;
    HandleFrame(
        conn, rest.substr(line.line_length, line.header_length),
        rest.substr(line.line_length + line.header_length, line.data_length));
    pos += total;
  }
  conn->in.erase(0, pos);
}

// Rules are tried in script order, and a rule at times 0 is used up. nth is compared with
// conn.frames, which HandleFrame has already counted up, so n=1 is the first frame. Only a match
// lowers times, and -1 stays unlimited.
Rule* Server::FindRule(const Connection& conn, std::string_view cmd,
                       const std::vector<Element>& header) {
  for (Rule& rule : options_.script.rules) {
    if (rule.times == 0) continue;
    if (!RoleMatches(rule.role, conn.role)) continue;
    if (rule.cmd != "*" && rule.cmd != cmd) continue;
    if (rule.nth != 0 && static_cast<std::size_t>(rule.nth) != conn.frames)
      continue;
    if (rule.conn != 0 && rule.conn != conn.id) continue;
    bool headers_match = true;
    for (const auto& [key, text] : rule.header_match) {
      const Element* element = FindKey(header, key);
      if (element == nullptr || DataText(*element) != text) {
        headers_match = false;
        break;
      }
    }
    if (!headers_match) continue;
    if (rule.times > 0) --rule.times;
    return &rule;
  }
  return nullptr;
}

void Server::HandleFrame(Connection* conn, std::string_view header,
                         std::string_view data) {
  ++conn->frames;
  // A request is recorded once its handler ran, with what the handler
  // deciphered from it.
  std::string inner;
  auto record = [&] {
    Record(RecordFrame(conn->id, GetRoleInfo(conn->role).name, conn->frames,
                       header, data, inner));
  };

  std::vector<Element> head;
  std::vector<Element> body;
  std::string error;
  bool header_ok = ParsePds(header, &head, &error);
  bool data_ok = ParsePds(data, &body, &error);
  const Element* mtype = FindKey(head, "mtype");
  // An mtype starting with "1" is a request and one starting with "2" an answer. The rule lookup
  // above runs for every frame, so a rule matching an answer also uses up its times.
  bool is_request =
      header_ok && mtype != nullptr && DataText(*mtype).substr(0, 1) == "1";
  const Element* cmd_element = FindKey(head, "cmd");
  std::string_view cmd =
      cmd_element != nullptr ? DataText(*cmd_element) : std::string_view();

  Rule* rule = FindRule(*conn, cmd, head);
  long long delay = rule != nullptr ? rule->delay_ms : 0;
  CloseMode close = rule != nullptr ? rule->close : CloseMode::kNone;
  // A subscriber's answer to a delivery lets the next one go.
  if (header_ok && !is_request && mtype != nullptr &&
      DataText(*mtype).substr(0, 1) == "2" && conn->awaiting_ack) {
    conn->awaiting_ack = false;
    SendDelivery(conn);
  }
  // Only requests are answered; a rule may still close after other frames.
  if (!is_request || (rule != nullptr && rule->no_reply)) {
    record();
    if (close != CloseMode::kNone) Queue(conn, std::string(), delay, close);
    return;
  }

  Request request;
  request.role = conn->role;
  request.conn = conn->id;
  request.local_ip = conn->local_ip;
  request.cmd = cmd;
  request.header = &head;
  request.data = &body;
  request.inner = &inner;

  Values reply;
  long long status = 11;  // command not found
  const CommandEntry* entry = FindCommand(conn->role, cmd);
  // A command is named when a handler knows it, when a rule names it exactly, or when a set/unset
  // line names it for this role; a "*" rule or "*" values line alone leaves it unknown.
  bool named = entry != nullptr || (rule != nullptr && rule->cmd == cmd);
  for (const CommandValues& values : options_.script.values) {
    if (RoleMatches(values.role, conn->role) && values.cmd == cmd) named = true;
  }
  // Data that does not parse gives status 3, and the handler is not run.
  if (!data_ok) {
    status = 3;  // invalid argument: the request data does not parse
  } else if (entry != nullptr) {
    status = entry->handler(request, state_, &reply);
  } else if (named) {
    status = 0;
  }
  // Recorded after the handler, so inner holds what it filled in, but before the script values and
  // rule changes are applied.
  record();
  // Script values apply only to named commands, in script order, so a later line overrides an
  // earlier one; "*" lines reach every named command of the role. An unknown command keeps empty
  // data and status 11.
  if (named) {
    for (const CommandValues& values : options_.script.values) {
      if (!RoleMatches(values.role, conn->role)) continue;
      if (values.cmd != "*" && values.cmd != cmd) continue;
      for (const Value& value : values.set) reply.Set(value);
      for (const std::string& key : values.unset) reply.Remove(key);
    }
  }
  // Rule changes come last; a rule's status leaves the reply data as it is.
  if (rule != nullptr) {
    if (rule->status) status = *rule->status;
    for (const Value& value : rule->add) reply.Set(value);
    for (const std::string& key : rule->remove) reply.Remove(key);
  }

  std::string bytes;
  // raw and badline replace the whole frame, and cut still applies to their bytes.
  if (rule != nullptr && rule->raw) {
    bytes = *rule->raw;
  } else if (rule != nullptr && rule->bad_line) {
    bytes = std::string(kBadFrameLine);
  } else {
    // The reply echoes the request's seq; a missing or non-integer seq gives 0.
    std::int64_t seq = 0;
    const Element* seq_element = FindKey(head, "seq");
    if (seq_element != nullptr && !DataInt(*seq_element, &seq)) seq = 0;
    std::string reply_header;
    if (rule == nullptr || !rule->no_mtype)
      AppendText(&reply_header, "mtype",
                 rule != nullptr && rule->mtype ? *rule->mtype : "200");
    if (rule == nullptr || !rule->no_status)
      AppendInt(&reply_header, "status", status);
    if (rule == nullptr || !rule->no_seq)
      AppendInt(&reply_header, "seq",
                rule != nullptr && rule->seq ? *rule->seq : seq);
    bytes = EncodeFrame(reply_header, reply.Encode());
  }
  // For example, cut=5 on a 40-byte frame sends 5 bytes; a cut at or beyond the size sends
  // everything.
  if (rule != nullptr && rule->cut &&
      static_cast<std::size_t>(*rule->cut) < bytes.size()) {
    bytes.resize(static_cast<std::size_t>(*rule->cut));
  }
  Queue(conn, std::move(bytes), delay, close);
  // Deliveries start only after a status-0 hub answer with no close, and they queue behind this
  // reply, so the peer always sees the reply first.
  if (conn->role == Role::kHub && status == 0 && close == CloseMode::kNone &&
      (cmd == "subscribe" || cmd == "attach")) {
    StartDeliveries(conn, request);
  }
}

// Deliver lines for the name are added in script order; a second subscribe on the same connection
// appends behind the first and replaces bulk_size. While an ack is awaited, the next message waits
// for that ack.
void Server::StartDeliveries(Connection* conn, const Request& request) {
  std::string name;
  long long bulk_size = 1;
  if (!SubscriptionOf(request, &name, &bulk_size)) return;
  for (const Delivery& delivery : options_.script.deliveries) {
    if (delivery.name == name) conn->deliveries.push_back(&delivery);
  }
  conn->bulk_size = bulk_size;
  if (!conn->awaiting_ack) SendDelivery(conn);
}

// delivery_line indexes conn->deliveries, and delivery_left counts the messages left on that line.
void Server::SendDelivery(Connection* conn) {
  auto& lines = conn->deliveries;
  if (conn->delivery_left == 0 && conn->delivery_line < lines.size())
    conn->delivery_left = lines[conn->delivery_line]->count;
  if (conn->delivery_line >= lines.size()) return;
  const std::string& cmd = lines[conn->delivery_line]->cmd;
  // Returns the current line and advances the count, but refuses a line with another cmd, so one
  // bulk frame holds one cmd. For example, with bulk_size 3, line A with count 2 and line B with
  // count 2 of the same cmd: the first frame takes A, A, B and the next takes B.
  auto take = [&]() -> const Delivery* {
    if (conn->delivery_line >= lines.size() ||
        lines[conn->delivery_line]->cmd != cmd) {
      return nullptr;
    }
    const Delivery* line = lines[conn->delivery_line];
    if (--conn->delivery_left == 0 && ++conn->delivery_line < lines.size())
      conn->delivery_left = lines[conn->delivery_line]->count;
    return line;
  };
  auto encode = [](const Delivery& line) {
    Values message;
    for (const Value& value : line.values) message.Set(value);
    return message.Encode();
  };
  std::string data;
  if (cmd.size() >= 5 && cmd.compare(cmd.size() - 5, 5, "_bulk") == 0) {
    std::string table;
    for (long long i = 0; i < conn->bulk_size; ++i) {
      const Delivery* line = take();
      if (line == nullptr) break;
      AppendElement(&table, std::to_string(i), kTypePds, encode(*line));
    }
    AppendElement(&data, "messages", kTypePdsTable, table);
  } else {
    data = encode(*take());
  }
  std::string header;
  AppendText(&header, "mtype", "100");
  AppendText(&header, "cmd", cmd);
  // Delivery seqs count from 1 per connection, apart from the request seqs.
  AppendInt(&header, "seq", ++conn->delivery_seq);
  conn->awaiting_ack = true;
  Queue(conn, EncodeFrame(header, data), 0, CloseMode::kNone);
}

// Items keep queue order; the due time is counted from now, so delay 0 is due at once, and a close
// sets closing so that HandleInput stops answering.
void Server::Queue(Connection* conn, std::string bytes, long long delay_ms,
                   CloseMode close) {
  Outgoing item;
  item.bytes = std::move(bytes);
  item.due = Now() + std::chrono::milliseconds(delay_ms);
  item.close_after = close;
  if (close != CloseMode::kNone) conn->closing = true;
  conn->out.push_back(std::move(item));
  Flush(conn);
}

// Only the front item is looked at, so a delayed item holds back everything queued behind it.
void Server::Flush(Connection* conn) {
  while (conn->fd >= 0 && !conn->draining && !conn->out.empty()) {
    Outgoing& item = conn->out.front();
    if (item.due > Now()) return;
    while (item.offset < item.bytes.size()) {
      ssize_t n = Send(conn, item.bytes.data() + item.offset,
                       item.bytes.size() - item.offset);
      if (n < 0 && errno == EINTR) continue;
      // Partial progress stays in item.offset, and POLLOUT resumes from there.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        Close(conn, CloseMode::kNone);
        return;
      }
      item.offset += static_cast<std::size_t>(n);
      last_activity_ = Now();
    }
    CloseMode close = item.close_after;
    conn->out.pop_front();
    if (close != CloseMode::kNone) {
      Close(conn, close);
      return;
    }
  }
  // A peer that half-closed is closed once all its answers are out.
  if (conn->fd >= 0 && conn->peer_done && conn->out.empty())
    Close(conn, CloseMode::kNone);
}

// The first orderly close becomes a half-close with draining; a later call, or one after the
// peer's end, closes the socket.
void Server::Close(Connection* conn, CloseMode mode) {
  if (conn->fd < 0) return;
  if (mode == CloseMode::kOrderly && !conn->draining && !conn->peer_done) {
    // Shut our end and read on until the peer's end (or the deadline), so
    // that bytes the peer still sends do not turn the close into a reset.
    if (conn->wire == Connection::Wire::kTls) TlsShutdown(conn->ssl);
    ::shutdown(conn->fd, SHUT_WR);
    conn->draining = true;
    conn->closing = true;
    // Items queued behind the close are dropped.
    conn->out.clear();
    conn->drain_deadline = Now() + std::chrono::milliseconds(kDrainMs);
    return;
  }
  // SO_LINGER with a zero time makes close send a reset instead of a normal end.
  if (mode == CloseMode::kReset) {
    linger abort_close{1, 0};
    ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &abort_close,
                 sizeof abort_close);
  }
  TlsFree(conn->ssl);
  conn->ssl = nullptr;
  ::close(conn->fd);
  conn->fd = -1;
}

// Each pass rebuilds the poll set and waits up to 1 s or the nearest deadline, then handles reads,
// accepts, flushes and deadlines. Returns 0 even when poll fails.
int Server::Run() {
  last_activity_ = Now();
  std::vector<pollfd> fds;
  bool stop = false;
  while (!stop) {
    auto now = Now();
    auto wait = std::chrono::milliseconds(1000);
    auto limit = [&](Clock::time_point when) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(when - now);
      // Adds 1 ms so poll does not wake just before a deadline, and clamps between 0 and the
      // current wait; for example, 300.4 ms left becomes 300 after the cast and 301 to wait.
      wait = std::clamp(left + std::chrono::milliseconds(1),
                        std::chrono::milliseconds(0), wait);
    };
    if (options_.idle_ms > 0)
      limit(last_activity_ + std::chrono::milliseconds(options_.idle_ms));

    fds.clear();
    fds.push_back(pollfd{wake_[0], POLLIN, 0});
    for (const Listener& listener : listeners_)
      fds.push_back(pollfd{listener.fd, POLLIN, 0});
    std::size_t first_conn = fds.size();
    for (const auto& conn : conns_) {
      // After the peer's end, POLLIN is dropped so the same EOF does not keep waking poll; POLLOUT
      // is asked for only once the front item is due.
      short events = conn->peer_done ? 0 : POLLIN;
      if (Deciding(*conn)) limit(conn->decide_deadline);
      if (conn->draining) {
        limit(conn->drain_deadline);
      } else if (!conn->out.empty()) {
        if (conn->out.front().due <= now)
          events |= POLLOUT;
        else
          limit(conn->out.front().due);
      }
      fds.push_back(pollfd{conn->fd, events, 0});
    }

    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "kox_standin: %s\n", Errno("poll").c_str());
      break;
    }
    // The stop takes effect after this pass finishes.
    if (ready > 0 && (fds[0].revents & POLLIN)) stop = true;

    // Nothing is erased until the end of the pass, so index i in conns_ still matches its slot in
    // fds.
    std::size_t conn_count = conns_.size();
    for (std::size_t i = 0; ready > 0 && i < conn_count; ++i) {
      Connection* conn = conns_[i].get();
      short revents = fds[first_conn + i].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(conn);
    }
    // Accepts after reading, so new connections join the poll set on the next pass.
    for (std::size_t i = 0; ready > 0 && i < listeners_.size(); ++i) {
      if (fds[1 + i].revents & POLLIN) Accept(listeners_[i]);
    }
    now = Now();
    // Flushes every connection each pass, so delayed items go out when due even without POLLOUT.
    for (auto& conn : conns_) {
      Flush(conn.get());
      if (conn->draining && conn->fd >= 0 && conn->drain_deadline <= now)
        Close(conn.get(), CloseMode::kNone);
      // A peer that began and stopped: its time to decide is up.
      if (conn->fd >= 0 && Deciding(*conn) && conn->decide_deadline <= now)
        Close(conn.get(), CloseMode::kNone);
    }
    // Erasing happens only here, so the raw pointers used in the loops above stay valid.
    std::erase_if(conns_, [](const auto& conn) { return conn->fd < 0; });

    // Idle time counts from the last accept, read or write.
    if (options_.idle_ms > 0 &&
        Now() - last_activity_ >=
            std::chrono::milliseconds(options_.idle_ms)) {
      stop = true;
    }
  }
  // Remaining connections are closed at once, without draining.
  for (auto& conn : conns_) Close(conn.get(), CloseMode::kNone);
  conns_.clear();
  return 0;
}

}  // namespace kox::standin
