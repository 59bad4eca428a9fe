// The floor for the senders' benchmark: the least a program can do to post
// one QoS sample on this bus. It makes the same two round trips as koxqos
// (a check-in request to the controller, then the post to the spooler), on
// plain blocking loopback sockets with hand-built frames, and exits with
// the post's status.
//
//   raw_post CONTROLLER_PORT SPOOLER_PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"

namespace {

using kox::standin::AppendElement;
using kox::standin::AppendInt;
using kox::standin::AppendText;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  // TCP_NODELAY sends each small request at once instead of holding it back for coalescing; the
  // result of setsockopt is ignored.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the socket is closed here, so the caller only ever receives a connected fd
  // or -1.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  // write may accept fewer bytes than asked, so the loop advances the view by the count written. A
  // zero or negative return, including an interrupted call, ends with false.
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one reply frame; returns its "status", or -1.
long long ReadStatus(int fd) {
  std::string bytes;
  char chunk[4096];
  kox::standin::FrameLine line;
  for (;;) {
    // The frame line is parsed again from the start of the buffer after every read. Only when the
    // line, the header and the data are all buffered does the loop stop; an incomplete line just
    // reads more.
    line = kox::standin::ParseFrameLine(bytes);
    if (line.result == kox::standin::LineResult::kBad) return -1;
    if (line.result == kox::standin::LineResult::kOk &&
        bytes.size() >= line.line_length + line.header_length +
                            line.data_length) {
      break;
    }
    ssize_t n = read(fd, chunk, sizeof chunk);
    // A peer that closes before the whole frame arrives, or a read error, gives -1.
    if (n <= 0) return -1;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  std::vector<kox::standin::Element> header;
  std::string error;
  // Only the header section is decoded; the data part and any bytes after the frame are ignored.
  if (!kox::standin::ParsePds(std::string_view(bytes).substr(
                                  line.line_length, line.header_length),
                              &header, &error)) {
    return -1;
  }
  for (const auto& element : header) {
    std::int64_t status = 0;
    // The first "status" element that DataInt can read is returned; a "status" it cannot read is
    // skipped and the search goes on.
    if (element.key == "status" && kox::standin::DataInt(element, &status))
      return status;
  }
  return -1;
}

long long RoundTrip(int port, const std::string& header,
                    const std::string& data) {
  // Each request gets its own connection, closed right after the reply with no "_close" frame.
  int fd = Connect(port);
  if (fd < 0) return -1;
  long long status = WriteAll(fd, kox::standin::EncodeFrame(header, data))
                         ? ReadStatus(fd)
                         : -1;
  close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: raw_post CONTROLLER_PORT SPOOLER_PORT\n");
    return 1;
  }
  // One timestamp is used for both the check-in "ts" and the sample's "sampletime".
  long long now = static_cast<long long>(std::time(nullptr));

  std::string checkin;
  AppendText(&checkin, "mtype", "100");
  AppendText(&checkin, "cmd", "probe_checkin");
  AppendInt(&checkin, "seq", 1);
  AppendInt(&checkin, "ts", now);
  // The sender address is fixed text, not the socket's local address.
  AppendText(&checkin, "frm", "127.0.0.1/0");
  AppendInt(&checkin, "tout", 15);
  std::string checkin_data;
  AppendText(&checkin_data, "name", "koxqos");
  // Any check-in status other than 0, including -1 for a failed round trip, exits with 2 before
  // the post.
  if (RoundTrip(std::atoi(argv[1]), checkin, checkin_data) != 0) return 2;

  std::string post;
  AppendText(&post, "mtype", "100");
  AppendText(&post, "cmd", "post");
  AppendInt(&post, "seq", 1);
  AppendText(&post, "addr", "");
  AppendText(&post, "subject", "QOS_MESSAGE");
  AppendInt(&post, "pri", 1);
  AppendText(&post, "prid", "koxqos");
  std::string sample;
  AppendText(&sample, "qos", "QOS_BENCH");
  AppendText(&sample, "source", "bench");
  AppendText(&sample, "target", "loopback");
  AppendInt(&sample, "sampletime", now);
  AppendInt(&sample, "sampletype", 0);
  constexpr int kDouble = 16;
  // Each view is nine bytes long: the eight characters of the text plus the literal's terminating
  // NUL.
  AppendElement(&sample, "samplevalue", kDouble, {"1.000000", 9});
  AppendElement(&sample, "samplestdev", kDouble, {"0.000000", 9});
  AppendInt(&sample, "samplerate", 60);
  long long status = RoundTrip(std::atoi(argv[2]), post, sample);
  // A negative status, meaning no reply status, gives exit code 2; any other status becomes the
  // exit code itself.
  return status < 0 ? 2 : static_cast<int>(status);
}
