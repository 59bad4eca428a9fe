// A bus-client process for one test: the stand-in services started on free
// loopback ports, koxInit run against them, and everything put back to a
// fresh process state afterwards (koxEnd, the client record and values, the
// seams, the name cache and the clock).
//
//   kox::test::ClientProcess process(
//       kox::test::StandinOptions().Rule("on spooler post status=5"));
//   ASSERT_TRUE(process.ok()) << process.error();
//   ... bus calls ...
//   auto frames = process.standin().FramesOf("spooler");
#ifndef KOX_TESTSUPPORT_CLIENT_PROCESS_H_
#define KOX_TESTSUPPORT_CLIENT_PROCESS_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "init/init.h"
#include "kox/init.h"
#include "kox/pds.h"
#include "log/log.h"
#include "netid/netid.h"
#include "platform/net.h"
#include "platform/time.h"
#include "request/login.h"
#include "request/request.h"
#include "session/session.h"
#include "sock/transport.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/standin.h"

namespace kox::test {

// Puts the process-wide state of the bus client back as a new process has
// it.
inline void ResetBusClient() {
  koxEnd();
  ResetClientState();
  ResetLogin();
  ResetPeerAddresses();
  ResetTransport();
  ResetSessionHooks();
  InvalidateNameCache();
  SetLogAlarmHook(nullptr);
  plat::ClearFixedClock();
}

class ClientProcess {
 public:
  explicit ClientProcess(StandinOptions options = {}, bool init = true)
      : standin_(std::move(options)) {
    ResetBusClient();
    if (standin_.ok() && init) init_result_ = koxInit();
  }
  ~ClientProcess() { ResetBusClient(); }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool ok() const { return standin_.ok() && init_result_ == 0; }
  std::string error() const {
    return standin_.ok() ? "koxInit gave " + std::to_string(init_result_)
                         : standin_.error();
  }
  Standin& standin() { return standin_; }

  // Frames of one role and command, waiting (bounded) until `count` of all
  // frames are recorded.
  std::vector<StandinFrame> Frames(const std::string& role,
                                   const std::string& cmd) {
    std::vector<StandinFrame> out;
    for (StandinFrame& f : standin_.FramesOf(role)) {
      if (f.Cmd() == cmd) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  Standin standin_;
  int init_result_ = -1;
};

// Key, type code and data text of one recorded element, for comparisons.
struct ElementView {
  std::string key;
  int type;
  std::string text;  // the data up to its first NUL
  long long size;

  bool operator==(const ElementView&) const = default;
};

inline std::vector<ElementView> Elements(
    const std::vector<StandinElement>& elements) {
  std::vector<ElementView> out;
  for (const StandinElement& e : elements) {
    out.push_back({e.key, e.type, e.Text(), e.size});
  }
  return out;
}

inline void PrintTo(const ElementView& e, std::ostream* os) {
  *os << "{" << e.key << ", " << e.type << ", \"" << e.text << "\", " << e.size
      << "}";
}

// An int element as the wire carries it: "%d" and its NUL.
inline ElementView IntElement(const std::string& key, long long value) {
  std::string text = std::to_string(value);
  return {key, PDS_I, text, static_cast<long long>(text.size() + 1)};
}

// A text element: the text and its NUL (an absent text: size 0).
inline ElementView TextElement(const std::string& key,
                               const std::string& text) {
  return {key, PDS_PCH, text, static_cast<long long>(text.size() + 1)};
}

inline ElementView EmptyTextElement(const std::string& key) {
  return {key, PDS_PCH, "", 0};
}

// A loopback port that refuses connections for the holder's lifetime: a
// socket bound to it that never listens, so no other test can take it.
class RefusedPort {
 public:
  int port() const { return listener_.port(); }

 private:
  RawListener listener_{kRefuseConnections};
};

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_CLIENT_PROCESS_H_
