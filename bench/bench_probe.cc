// The probe of the dispatcher benchmark (scripts/bench_dispatch.sh), a
// process of its own as a probe is: it serves "get" on a loopback port
// with koxSessionDispatch, answering each with the same 300-byte value
// under "value" (the size of the key-value store's GET it is measured
// against), and "quit", which ends it. It writes "probe 127.0.0.1 <port>"
// to PORT_FILE once it listens. It checks in with no controller.
//
//   kox_bench_probe PORT_FILE
#include <cstdio>
#include <string>

#include "client/client.h"
#include "kox/dispatch.h"
#include "kox/init.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/session.h"
#include "session/session.h"

namespace {

// The value every "get" answers with, made once.
PDS* g_value = nullptr;

int Get(KoxCallback* record, PDS*) {
  koxCallbackReply(record, 0, g_value);
  return 0;
}

int Quit(KoxCallback* record, PDS*) {
  koxCallbackReply(record, 0, nullptr);
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kox_bench_probe PORT_FILE\n");
    return 1;
  }
  koxInit();
  kox::Client().checkin_state = KOX_CHECKIN_DONE;
  g_value = pdsCreate();
  pdsPut_PCH(g_value, "value", std::string(300, 'v').c_str());
  KoxSession* listener = koxSessionNew();
  if (listener == nullptr || koxSessionServer(listener, 0) != 0) {
    std::fprintf(stderr, "kox_bench_probe: cannot listen\n");
    return 1;
  }
  koxSessionAddCallbackPds(listener, "get", Get, nullptr, 0);
  koxSessionAddCallbackPds(listener, "quit", Quit, nullptr, 0);
  KoxSessionList* list = koxSessionNewList();
  koxSessionAddList(list, listener);
  const std::string temporary = std::string(argv[1]) + ".new";
  std::FILE* ports = std::fopen(temporary.c_str(), "w");
  if (ports == nullptr) return 1;
  std::fprintf(ports, "probe 127.0.0.1 %d\n", listener->conn.local_port());
  std::fclose(ports);
  if (std::rename(temporary.c_str(), argv[1]) != 0) return 1;
  int rc;
  do {
    rc = koxSessionDispatch(list, 1000, 0);
  } while (rc != 4 && rc != 11 && rc >= 0);
  koxSessionFreeList(&list);
  pdsDelete(g_value);
  koxEnd();
  return rc == 4 ? 0 : 1;
}
