/*
 * Holds the process-wide hook table, starting from plain defaults: TLS entries that leave TLS off
 * and use the session's socket directly, no check-in or dispatch callback, and SendRequest as the
 * sender. ResetSessionHooks copies the constant defaults back over the table.
 */
#include "session/hooks.h"

#include "client/client.h"
#include "frame/frame.h"
#include "platform/net.h"
#include "session/session.h"

namespace kox {
namespace {

int PlainUseTls() { return 4; }

int PlainConnect(KoxSession*, int) { return 0; }

long PlainRead(KoxSession* s, void* buffer, std::size_t size) {
  return plat::Recv(s->socket, buffer, size);
}

long PlainWrite(KoxSession* s, const void* bytes, std::size_t count) {
  return plat::Send(s->socket, bytes, count);
}

void PlainClose(KoxSession*) {}

// Only records the mode in the client record; the cipher argument is ignored.
int PlainClientSetup(int mode, const char*) {
  Client().ssl_mode = mode;
  return 0;
}

constexpr SessionHookTable kDefaults = {
    /*tls=*/{PlainUseTls, PlainConnect, PlainRead, PlainWrite, PlainClose,
             PlainClientSetup},
    /*client=*/{nullptr},
    /*request=*/{SendRequest},
    /*dispatch=*/{nullptr},
};

SessionHookTable g_hooks = kDefaults;

}  // namespace

SessionHookTable& SessionHooks() { return g_hooks; }

void ResetSessionHooks() { g_hooks = kDefaults; }

}  // namespace kox
