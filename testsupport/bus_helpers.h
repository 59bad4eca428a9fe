// Helpers shared by the tests of the bus client's lower layers (sockets,
// frames, sessions): frame bytes, log capture, a marked-initialised client
// and raw loopback sockets on the test's side.
#ifndef KOX_TESTSUPPORT_BUS_HELPERS_H_
#define KOX_TESTSUPPORT_BUS_HELPERS_H_

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "platform/net.h"
#include "testsupport/temp_dir.h"

namespace kox::test {

// A PDS of text elements, in order.
inline PDS* TextPds(
    std::initializer_list<std::pair<const char*, const char*>> items) {
  PDS* pds = pdsCreate();
  for (const auto& [key, value] : items) pdsPut_PCH(pds, key, value);
  return pds;
}

inline std::string PdsBytes(const PDS* pds) {
  return pds == nullptr ? std::string() : std::string(pds->buffer, pds->used);
}

// The frame of a header and a data PDS (NULL: none).
inline std::string FrameBytes(const PDS* header, const PDS* data) {
  std::string h = PdsBytes(header);
  std::string d = PdsBytes(data);
  return "quarlo/1.0 " + std::to_string(h.size()) + " " +
         std::to_string(d.size()) + "\r\n" + h + d;
}

// A request frame "100" with cmd and seq, data {"a": value}.
inline std::string RequestFrame(const char* cmd, int seq,
                                const char* value = "b") {
  PDS* h = TextPds({{"mtype", "100"}, {"cmd", cmd}});
  pdsPut_INT(h, "seq", seq);
  PDS* d = TextPds({{"a", value}});
  std::string bytes = FrameBytes(h, d);
  pdsDelete(h);
  pdsDelete(d);
  return bytes;
}

// A reply frame "200" with status and seq, data {"v": value}.
inline std::string ReplyFrame(int status, int seq, const char* value = "r") {
  PDS* h = TextPds({{"mtype", "200"}});
  pdsPut_INT(h, "status", status);
  pdsPut_INT(h, "seq", seq);
  PDS* d = TextPds({{"v", value}});
  std::string bytes = FrameBytes(h, d);
  pdsDelete(h);
  pdsDelete(d);
  return bytes;
}

// Takes the first whole frame off the front of `buffer`, as a peer reads
// the frames a session writes, and gives its header's "seq" (-1 when it
// has none) and, when `cmd` is given, its "cmd" ("" when it has none), and
// when `tout` is given, its "tout" (-1 when it has none). 1
// when a frame was taken, 0 when the buffer holds no whole frame yet, -1
// when its frame line is bad.
inline int TakeFrame(std::string* buffer, int32_t* seq,
                     std::string* cmd = nullptr, int32_t* tout = nullptr) {
  int64_t h = 0;
  int64_t d = 0;
  const long line =
      checkphead(buffer->data(), static_cast<long>(buffer->size()), &h, &d);
  if (line < 0) return -1;
  if (line == 0 || buffer->size() < static_cast<std::size_t>(line + h + d)) {
    return 0;
  }
  PDS* header = pdsSet(buffer->data() + line, static_cast<std::size_t>(h));
  *seq = -1;
  pdsGet_INT(header, "seq", seq);
  if (tout != nullptr) {
    *tout = -1;
    pdsGet_INT(header, "tout", tout);
  }
  if (cmd != nullptr) {
    char* text = nullptr;
    cmd->assign(pdsGet_CPCH(header, "cmd", &text) == 0 && text != nullptr
                    ? text
                    : "");
  }
  pdsDelete(header);
  buffer->erase(0, static_cast<std::size_t>(line + h + d));
  return 1;
}

// Sends the log to a file of a temporary folder for the test's lifetime.
class LogCapture {
 public:
  explicit LogCapture(int level = 9) {
    path_ = dir_.File("test.log");
    koxLogSet(path_.c_str(), "test", level, 0);
  }
  ~LogCapture() { koxLogClose(); }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int Count(const std::string& needle) const {
    std::string text = Text();
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  TempDir dir_;
  std::string path_;
};

// Marks the client initialised (as koxInit does) and puts the record and
// the values back afterwards.
class InitialisedClient {
 public:
  InitialisedClient() {
    plat::NetStartup();
    Client().initialised = 1;
  }
  ~InitialisedClient() {
    ResetClientState();
    plat::NetCleanup();
  }
};

// Raw sockets on the test's side of a loopback connection.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(plat::Socket fd) : fd_(fd) {}
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~RawSocket() { Close(); }

  plat::Socket fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) plat::CloseSocket(fd_);
    fd_ = -1;
  }
  // Abortive close: the peer sees a reset.
  void Reset() {
    if (fd_ >= 0) plat::SetLinger(fd_, true, 0);
    Close();
  }
  bool SendAll(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      long n = plat::Send(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads what arrives within `ms`, until `want` bytes or the peer closes.
  std::string Receive(std::size_t want, int ms = 5000) const {
    std::string out;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
      long n = plat::Recv(fd_, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void MakeNonBlocking() {
    auto event = plat::NetEvent::Create();
    plat::EventSelect(fd_, event.get(), 0);
  }

 private:
  plat::Socket fd_ = -1;
};

// Backlog of a RawListener that never listens: its port refuses every
// connect while it lives, and no other socket can take the port meanwhile
// (a port found free and closed again could be taken by a concurrent test).
inline constexpr int kRefuseConnections = -1;

// A raw IPv4 loopback listener on a port the system chooses.
class RawListener {
 public:
  explicit RawListener(int backlog = 64) {
    std::vector<plat::ResolvedAddress> r;
    plat::ResolveHints hints;
    hints.family = plat::kFamilyIPv4;
    hints.socket_type = plat::kSocketStream;
    hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
    if (plat::Resolve("127.0.0.1", "0", hints, &r) != 0) return;
    socket_ =
        RawSocket(plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream));
    if (plat::Bind(socket_.fd(), r[0].address.bytes, r[0].length) != 0 ||
        (backlog != kRefuseConnections &&
         plat::Listen(socket_.fd(), backlog) != 0)) {
      return;
    }
    int length = 0;
    plat::GetSockName(socket_.fd(), &address_, &length);
    length_ = length;
    port_ = plat::AddressPort(address_.bytes);
  }
  int port() const { return port_; }
  const plat::SocketAddress& address() const { return address_; }
  int length() const { return length_; }
  plat::Socket fd() const { return socket_.fd(); }

  RawSocket Accept() const {
    return RawSocket(plat::Accept(socket_.fd(), nullptr, nullptr));
  }
  // A raw client connected to this listener.
  RawSocket Connect() const {
    RawSocket s(plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream));
    plat::Connect(s.fd(), address_.bytes, length_);
    return s;
  }

 private:
  RawSocket socket_;
  plat::SocketAddress address_{};
  int length_ = 0;
  int port_ = 0;
};

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_BUS_HELPERS_H_
