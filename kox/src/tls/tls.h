// The TLS transport: the process's TLS context, the handshakes, reads and
// writes through TLS, the plain/TLS decision on accepted connections, and
// the generated server certificate. The only module that sees the TLS
// library; it plugs into the socket layer through the transport table
// (sock/transport.h), installed by koxInit.
//
// Threads: the context is made and freed by koxInit and koxEnd only. A
// connection's TLS link has its own small lock, so the session's reader and
// a writer may use it at the same time.
#ifndef KOX_SRC_TLS_TLS_H_
#define KOX_SRC_TLS_TLS_H_

#include <cstddef>
#include <cstdint>

#include "kox/pds.h"
#include "sock/sock.h"
#include "sock/transport.h"

namespace kox::tls {

// Puts the TLS entries into the transport table.
void InstallTransport();

// The transport entries (see sock/transport.h for their results).
int Init();
void End();
int ClientSetup(int mode, const char* cipher);
int UseTls();
void SetLog(int error_level, int info_level, int detail_level);
void Info(PDS* pds);
TlsConnect Connect(Connection* c, int seconds);
long Read(Connection* c, void* buffer, std::size_t size);
long Write(Connection* c, const void* bytes, std::size_t count);
// True while Write on `c` is a plain send (no TLS up or under way on it).
bool SendsPlain(const Connection* c);
// True while Read on `c` is a plain receive that stays plain (decided, no
// TLS up or under way) and Write a plain send.
bool ReadsPlain(const Connection* c);
void Close(Connection* c);
int AcceptSecondsLeft(const Connection* c);
int ServerSetup();

// The subject of the certificates made from now on; the comment length.
int SetSubject(const char* ou2, const char* ou1, const char* org,
               const char* cn);

// Restricts a written file to its owner (a failure is only logged).
void RestrictFile(const char* path);

// The pass phrase of the key in robot.pem when KOX_ROBOT_PEM_PASSPHRASE is
// not set (12 bytes, Latin-1).
extern const char kDefaultPemPassphrase[];

// Seconds an accepted connection may take, from the read that takes its
// first bytes, to show whether it speaks TLS or plain, and to finish its
// handshake; one that sends nothing is not timed. The server handshake
// advances with each read of the connection and never waits for the peer,
// so a peer that stops half-way costs only its own connection.
inline constexpr int kAcceptSeconds = 15;

// Test hook: the clock (seconds) that the plain/TLS decision and the
// server handshake measure their limit with; nullptr: the platform clock.
void SetDecisionClockForTest(int64_t (*now_seconds)());

}  // namespace kox::tls

#endif  // KOX_SRC_TLS_TLS_H_
