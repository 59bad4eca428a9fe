/*
 * Holds the one process-wide transport table, which starts as a copy of plain defaults that
 * receive and send directly on the socket without waiting. The default sends_plain and reads_plain
 * entries compare the installed read and write entries with the plain ones, so they turn false as
 * soon as a module installs its own. ResetTransport copies all the defaults back, and the trace
 * settings reach whichever set_log entry is installed.
 */
#include "sock/transport.h"

#include "client/client.h"
#include "platform/net.h"

namespace kox {
namespace {

// 4 is the table's answer for TLS off.
int PlainUseTls() { return 4; }

// The plain handshake succeeds at once, so the connection simply stays plain.
TlsConnect PlainConnect(Connection*, int) { return TlsConnect::kUp; }

long PlainRead(Connection* c, void* buffer, std::size_t size) {
  return plat::RecvNoWait(c->socket(), buffer, size);
}

long PlainWrite(Connection* c, const void* bytes, std::size_t count) {
  return plat::SendNoWait(c->socket(), bytes, count);
}

// Defined below, beside the table they look at.
bool PlainWriteInstalled(const Connection*);
bool PlainReadInstalled(const Connection*);

void PlainClose(Connection*) {}

int NoAcceptLimit(const Connection*) { return -1; }

// Records only the mode; the cipher is ignored and the result is always 0.
int PlainClientSetup(int mode, const char*) {
  SetSslMode(mode);
  return 0;
}

int NothingToSetUp() { return 0; }
void Nothing() {}
void NoLog(int, int, int) {}

// A null pds is ignored, so callers need not test it.
void PlainInfo(PDS* pds) {
  if (pds == nullptr) return;
  pdsPut_INT(pds, "ssl_mode", SslMode());
  pdsPut_PCH(pds, "ssl_cipher", "");
  pdsPut_PCH(pds, "ssl_version", "");
}

constexpr TransportTable kDefaults = {
    /*use_tls=*/PlainUseTls,
    /*connect=*/PlainConnect,
    /*read=*/PlainRead,
    /*write=*/PlainWrite,
    /*sends_plain=*/PlainWriteInstalled,
    /*reads_plain=*/PlainReadInstalled,
    /*close=*/PlainClose,
    /*accept_seconds_left=*/NoAcceptLimit,
    /*client_setup=*/PlainClientSetup,
    /*init=*/NothingToSetUp,
    /*end=*/Nothing,
    /*set_log=*/NoLog,
    /*server_setup=*/Nothing,
    /*info=*/PlainInfo,
};

TransportTable g_table = kDefaults;

bool PlainWriteInstalled(const Connection*) {
  return g_table.write == &PlainWrite;
}

bool PlainReadInstalled(const Connection*) {
  // Both entries must be the plain ones: the socket layer may make receives block only when writes
  // also go straight to the socket.
  return g_table.read == &PlainRead && g_table.write == &PlainWrite;
}

}  // namespace

TransportTable& Transport() { return g_table; }

void ResetTransport() { g_table = kDefaults; }

void ApplyTlsLogLevels() {
  const ClientValues& v = ClientState();
  g_table.set_log(v.ssl_error_log_level, v.message_trace_level,
                  v.socket_log_level);
}

// Flags are bits tested in turn, so with flags 3 and level 5 flag 2 wins: mode 2, level 5. A level
// of -1 gives mode 0 and, under flag 4, socket level 10000.
void SetTraceLevels(int flags, int level) {
  ClientValues& v = ClientState();
  if (flags & 1) {
    v.message_trace_mode = level < 0 ? 0 : 1;
    v.message_trace_level = level;
  }
  if (flags & 2) {
    v.message_trace_mode = level < 0 ? 0 : 2;
    v.message_trace_level = level;
  }
  if (flags & 4) v.socket_log_level = level < 0 ? kNegativeSocketLevel : level;
  // Runs even for flags 0, so the TLS layer always gets the current levels.
  ApplyTlsLogLevels();
}

}  // namespace kox
