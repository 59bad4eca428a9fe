// The exported calls of the socket layer (kox/sock.h).
#include <new>

#include "kox/sock.h"
#include "sock/sock.h"

extern "C" {

// A null session gives -1 with no error recorded. Any exception from the server set-up becomes -1
// with last_error set to kNetNoBuffers, so no exception crosses the C boundary.
int sockServer(KoxSession* session, const char* host, int port) {
  if (session == nullptr) return -1;
  try {
    return kox::SockServer(session, host, port);
  } catch (...) {
    session->last_error = kox::plat::kNetNoBuffers;
    return -1;
  }
}

int sockGetFreePortStartingFrom(int family, int start, int strict) {
  try {
    return kox::SockGetFreePort(family, start, strict != 0);
  } catch (...) {
    return -1;
  }
}

long sockRead(KoxSession* session) {
  // A null session gives -2 here, unlike the -1 of the other calls.
  if (session == nullptr) return -2;
  return kox::SockRead(session);
}

long sockWrite(KoxSession* session, const void* bytes, size_t count) {
  // A null buffer is accepted only with a zero count.
  if (session == nullptr || (bytes == nullptr && count != 0)) return -1;
  return kox::SockWrite(session, bytes, count);
}

int sockClose(KoxSession* session, uint32_t flags) {
  // 3 is the status whose text is "invalid argument".
  if (session == nullptr) return 3;
  kox::SockClose(session, flags);
  return 0;
}

int koxSessionSetDatagram(KoxSession* session, int value) {
  if (session == nullptr) return 3;
  // The flag is set whatever the value; the value is stored afterwards.
  kox::SetFlags(session, KOX_SESS_DATAGRAM);
  session->datagram_value = value;
  return 0;
}

}  // extern "C"
