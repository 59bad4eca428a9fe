// A raw loopback client for the stand-in's tests: writes hand-built frame
// bytes and reads back whatever comes, with bounded waits.
#ifndef KOX_TOOLS_STANDIN_TESTS_RAW_CLIENT_H_
#define KOX_TOOLS_STANDIN_TESTS_RAW_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"

namespace kox::standin::test {

// A request header as a client writes it.
inline std::string RequestHeader(std::string_view cmd, long long seq) {
  std::string header;
  AppendText(&header, "mtype", "100");
  AppendText(&header, "cmd", cmd);
  AppendInt(&header, "seq", seq);
  AppendInt(&header, "ts", 1700000000);
  AppendText(&header, "frm", "127.0.0.1/50000");
  AppendInt(&header, "tout", 15);
  AppendElement(&header, "addr", kTypeText, "");  // a text of no value
  return header;
}

inline std::string Request(std::string_view cmd, long long seq,
                           std::string_view data = {}) {
  return EncodeFrame(RequestHeader(cmd, seq), data);
}

// A reply as read back: its bytes and parsed parts.
struct Reply {
  enum class Kind { kFrame, kEof, kReset, kTimeout, kBadLine };
  Kind kind = Kind::kTimeout;
  std::string bytes;  // every byte read for this reply
  std::string header_bytes;
  std::string data_bytes;

  std::vector<Element> Header() const { return Parse(header_bytes); }
  std::vector<Element> Data() const { return Parse(data_bytes); }
  std::optional<std::string> HeaderText(std::string_view key) const {
    return Text(header_bytes, key);
  }
  std::optional<std::string> DataText(std::string_view key) const {
    return Text(data_bytes, key);
  }
  std::optional<long long> HeaderInt(std::string_view key) const {
    auto text = HeaderText(key);
    if (!text) return std::nullopt;
    return std::stoll(*text);
  }

 private:
  static std::vector<Element> Parse(std::string_view bytes) {
    std::vector<Element> elements;
    std::string error;
    ParsePds(bytes, &elements, &error);
    return elements;
  }
  static std::optional<std::string> Text(std::string_view bytes,
                                         std::string_view key) {
    for (const Element& element : Parse(bytes)) {
      if (element.key == key)
        return std::string(kox::standin::DataText(element));
    }
    return std::nullopt;
  }
};

class RawClient {
 public:
  static constexpr auto kWait = std::chrono::milliseconds(5000);

  RawClient(int port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int rc;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<std::uint16_t>(port));
      addr.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  virtual ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends our sending side (the peer reads its end).
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one reply frame (or what comes instead) within `timeout`.
  Reply ReadReply(std::chrono::milliseconds timeout = kWait) {
    Reply reply;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      FrameLine line = ParseFrameLine(buffer_);
      if (line.result == LineResult::kBad) {
        reply.kind = Reply::Kind::kBadLine;
        reply.bytes.swap(buffer_);
        return reply;
      }
      if (line.result == LineResult::kOk &&
          buffer_.size() >=
              line.line_length + line.header_length + line.data_length) {
        reply.kind = Reply::Kind::kFrame;
        std::size_t total =
            line.line_length + line.header_length + line.data_length;
        reply.bytes = buffer_.substr(0, total);
        reply.header_bytes =
            buffer_.substr(line.line_length, line.header_length);
        reply.data_bytes = buffer_.substr(line.line_length + line.header_length,
                                          line.data_length);
        buffer_.erase(0, total);
        return reply;
      }
      Reply::Kind end = Fill(deadline);
      if (end != Reply::Kind::kFrame) {
        reply.kind = end;
        reply.bytes.swap(buffer_);
        return reply;
      }
    }
  }

  // Reads until the peer's end, an error or the timeout; returns how it ended
  // and leaves the bytes read in *bytes.
  Reply::Kind ReadToEnd(std::string* bytes,
                        std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Reply::Kind end;
    do {
      end = Fill(deadline);
    } while (end == Reply::Kind::kFrame);
    bytes->swap(buffer_);
    buffer_.clear();
    return end;
  }

 protected:
  // Bytes received but not handed out yet (part of a TLS record); none on a
  // plain socket.
  virtual bool HasPending() const { return false; }
  // One receive: the count, 0 at the peer's end, -1 with errno (EINTR:
  // nothing yet, try again).
  virtual long ReceiveSome(char* into, std::size_t size) {
    return ::recv(fd_, into, size, 0);
  }

 private:
  // One read: kFrame when bytes came, otherwise how the wait ended.
  Reply::Kind Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Reply::Kind::kTimeout;
    if (!HasPending()) {
      pollfd pfd{fd_, POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready == 0) return Reply::Kind::kTimeout;
      if (ready < 0)
        return errno == EINTR ? Reply::Kind::kFrame : Reply::Kind::kReset;
    }
    char chunk[4096];
    long n = ReceiveSome(chunk, sizeof chunk);
    if (n == 0) return Reply::Kind::kEof;
    if (n < 0)
      return errno == EINTR ? Reply::Kind::kFrame : Reply::Kind::kReset;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return Reply::Kind::kFrame;
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace kox::standin::test

#endif  // KOX_TOOLS_STANDIN_TESTS_RAW_CLIENT_H_
