// The exported functions of the TLS transport.
#include "kox/internal/c_boundary.h"
#include "kox/tls.h"
#include "session/session.h"
#include "tls/tls.h"

extern "C" {

// An exception out of Init becomes a status through StatusBoundary (8 for bad_alloc, 1 for any
// other, as the boundary tests show) and one log line naming sslInit.
int sslInit(void) {
  return kox::StatusBoundary("sslInit", [] { return kox::tls::Init(); });
}

void sslEnd(void) {
  kox::VoidBoundary("sslEnd", [] { kox::tls::End(); });
}

int sslClientSetup(int mode, const char* cipher) {
  return kox::StatusBoundary(
      "sslClientSetup", [&] { return kox::tls::ClientSetup(mode, cipher); });
}

// Unlike its neighbours this entry runs UseTls without a guard; before koxInit it gives 4, as the
// C smoke test expects.
int sslUseSSL(void) { return kox::tls::UseTls(); }

void sslSetLog(int error_level, int info_level, int detail_level) {
  kox::VoidBoundary("sslSetLog", [&] {
    kox::tls::SetLog(error_level, info_level, detail_level);
  });
}

void sslInfo(PDS* pds) {
  kox::VoidBoundary("sslInfo", [&] { kox::tls::Info(pds); });
}

// A null session gives 3 before any work; inside the guard bad_alloc also gives 3 and any other
// exception 2, otherwise the TlsConnect value as an int.
int sslConnectSocket(KoxSession* session, int seconds) {
  if (session == nullptr) return 3;
  return kox::CBoundary<int>("sslConnectSocket", 3, 2, [&] {
    return static_cast<int>(kox::tls::Connect(&session->conn, seconds));
  });
}

long sslReadSocket(KoxSession* session, void* buffer, size_t size) {
  if (session == nullptr || buffer == nullptr) return -1;
  return kox::CBoundary<long>("sslReadSocket", -1, -1, [&] {
    return kox::tls::Read(&session->conn, buffer, size);
  });
}

// A null buffer is accepted only with a zero count; every refusal or exception gives -1.
long sslWriteSocket(KoxSession* session, const void* bytes, size_t count) {
  if (session == nullptr || (bytes == nullptr && count != 0)) return -1;
  return kox::CBoundary<long>("sslWriteSocket", -1, -1, [&] {
    return kox::tls::Write(&session->conn, bytes, count);
  });
}

void sslCloseSocket(KoxSession* session) {
  if (session == nullptr) return;
  kox::VoidBoundary("sslCloseSocket", [&] { kox::tls::Close(&session->conn); });
}

int sslServerSetup(void) {
  return kox::CBoundary<int>("sslServerSetup", 1, 1,
                             [] { return kox::tls::ServerSetup(); });
}

int koxRobotSetPointers(const char* ou2, const char* ou1, const char* org,
                        const char* cn) {
  return kox::tls::SetSubject(ou2, ou1, org, cn);
}

// Always returns 0: a failure to restrict the file is only logged by RestrictFile.
int SetFilePermissions(const char* path) {
  kox::tls::RestrictFile(path);
  return 0;
}

}  // extern "C"
