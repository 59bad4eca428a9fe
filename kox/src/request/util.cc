// Utilities of the request family: the session dump and the address
// comparisons.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "kox/log.h"
#include "kox/request.h"
#include "kox/status.h"
#include "platform/fd_file.h"
#include "platform/net.h"
#include "platform/time.h"
#include "request/request.h"
#include "session/session.h"
#include "status/status.h"

namespace kox {
namespace {

constexpr int kDumpLineLength = 81;
constexpr unsigned kDumpMode = 0666;  // as a stdio open makes it
constexpr char kWeekdays[7][4] = {"Sun", "Mon", "Tue", "Wed",
                                  "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Where the dump goes: a file of its own, or the open log. The file is
// written whole, as every file the library writes whole: under a temporary
// of this call's own beside it, renamed over the name at the end, so that
// a link there is never followed (its target emptied), a FIFO never holds
// the caller and a folder is left as it is (nothing is written then).
// Temporaries of dumps whose writer died are cleared first.
class DumpSink {
 public:
  explicit DumpSink(const char* path) : path_(path), to_log_(path == nullptr) {
    if (path == nullptr) return;
    plat::ClearDeadSaves(path);
    if (!plat::NewFileStart(path, kDumpMode, plat::NewRights::kFresh,
                            &file_)) {
      return;
    }
    stream_ = plat::FdStream(file_.fd, "w");
    file_.fd = -1;  // the stream's now, closed with it (or already)
    if (stream_ == nullptr) plat::NewFileDrop(&file_);
  }
  ~DumpSink() {
    if (stream_ == nullptr) return;
    const bool written = std::ferror(stream_) == 0;
    if (std::fclose(stream_) == 0 && written) {
      plat::NewFilePlace(&file_, path_);
    } else {
      plat::NewFileDrop(&file_);
    }
  }
  DumpSink(const DumpSink&) = delete;
  DumpSink& operator=(const DumpSink&) = delete;

  // Writes one piece of text that ends with its newline.
  void Write(const char* text) {
    if (stream_ != nullptr) {
      std::fputs(text, stream_);
    } else if (to_log_) {
      koxLogData(0, nullptr, nullptr, "%s", text);
    }
  }

 private:
  const char* path_;
  bool to_log_;
  plat::NewFile file_;
  std::FILE* stream_ = nullptr;
};

int FamilyFor(int version) {
  if ((version & 3) == 3) return plat::kFamilyUnspecified;
  return (version & 2) ? plat::kFamilyIPv6 : plat::kFamilyIPv4;
}

// The numeric text of the first address `host` resolves to (scope cut);
// false when it does not resolve or render.
bool NumericText(const char* host, const char* service, int flags,
                 std::string* out) {
  plat::ResolveHints hints;
  hints.family = FamilyFor(IpVersion());
  hints.socket_type = plat::kSocketStream;
  hints.flags = flags;
  std::vector<plat::ResolvedAddress> results;
  if (plat::Resolve(host, service, hints, &results) != 0) return false;
  char text[kAddressSize * 2];
  if (plat::NumericHost(results.front().address.bytes, text, sizeof text) !=
      0) {
    return false;
  }
  if (char* percent = std::strchr(text, '%')) *percent = '\0';
  *out = text;
  return true;
}

}  // namespace

void LogSession(KoxSession* s, const char* path) {
  DumpSink sink(path);
  char line[256];
  const plat::LocalTime t = plat::GetLocalTime();
  std::snprintf(line, sizeof line, "When: %.3s %.3s %2d %02d:%02d:%02d %4d\n",
                kWeekdays[t.day_of_week % 7], kMonths[(t.month + 11) % 12],
                t.day, t.hour, t.minute, t.second, t.year);
  sink.Write(line);
  std::snprintf(line, sizeof line, "From: %s \n", s->conn.peer_text());
  sink.Write(line);
  const int error = s->conn.last_error();
  std::snprintf(line, sizeof line, "Last error: %s (%d)\n", StatusText(error),
                error);
  sink.Write(line);
  std::snprintf(line, sizeof line, "State: %d Rest: %ld\n", s->rx.parse_state(),
                static_cast<long>(s->rx.expected()));
  sink.Write(line);
  std::snprintf(line, sizeof line, "Data buffer: rpos=%d wpos=%d\n",
                s->rx.ring_read(), s->rx.ring_write());
  sink.Write(line);
  char dump[kDumpLineLength + 2];
  int used = 0;
  for (int i = 0; i < s->rx.ring_size(); ++i) {
    const auto byte = static_cast<unsigned char>(s->rx.ring()[i]);
    dump[used++] = std::isprint(byte) ? static_cast<char>(byte) : '.';
    if (used == kDumpLineLength || i + 1 == s->rx.ring_size()) {
      dump[used++] = '\n';
      dump[used] = '\0';
      sink.Write(dump);
      used = 0;
    }
  }
}

int Ip2Numeric(const char* host, char* out, std::size_t size) {
  std::string text;
  plat::ResolveHints hints;
  hints.family = FamilyFor(IpVersion());
  hints.socket_type = plat::kSocketStream;
  hints.flags = plat::kResolveAddressConfig | plat::kResolveNumericService |
                plat::kResolveNumericHost;
  std::vector<plat::ResolvedAddress> results;
  if (plat::Resolve(host, "48002", hints, &results) != 0) {
    koxLog(1, "%s - getaddrinfo failed for host %s", "koxIp2Numeric", host);
    return KOX_ERROR;
  }
  if (plat::NumericHost(results.front().address.bytes, out, size) != 0) {
    koxLog(1,
           "%s - getnameinfo failed to convert IP to readable format for host "
           "%s",
           "koxIp2Numeric", host);
    return KOX_ERROR;
  }
  if (char* percent = std::strchr(out, '%')) *percent = '\0';
  return KOX_OK;
}

int IpEqual(const char* first, const char* second) {
  if (std::strcmp(first, second) == 0) return 1;
  const std::string service = std::to_string(::g_contport);
  const int flags = plat::kResolveAddressConfig | plat::kResolveNumericService;
  std::string a;
  int equal = 0;
  if (NumericText(first, service.c_str(), flags, &a)) {
    equal = a == second ? 1 : 0;
  } else {
    a = first;
  }
  std::string b;
  if (NumericText(second, service.c_str(), flags, &b) && b == a) equal = 1;
  return equal;
}

}  // namespace kox
