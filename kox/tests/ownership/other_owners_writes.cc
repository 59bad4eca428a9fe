// Writes that the owner table forbids: each case changes a part of a
// session from outside its owner and must not compile. Case 0 reads the
// same parts through their accessors and must compile, so that a failing
// case fails for the access alone. Run by check_ownership.cmake.
#include "session/session.h"

void Touch(KoxSession* s) {
#if OWNERSHIP_CASE == 0
  (void)s->conn.socket();
  (void)s->conn.tls().mode();
  (void)s->rx.ring_write();
  (void)s->dispatch.callbacks();
  (void)s->timeout();
  (void)s->bus_address();
  (void)s->option();
#elif OWNERSHIP_CASE == 1
  s->conn.socket_ = 3;  // the connection is the socket layer's
#elif OWNERSHIP_CASE == 2
  s->conn.connect_timeout_ = 60;
#elif OWNERSHIP_CASE == 3
  s->conn.tls().mode_ = 1;  // moved by the TLS transport's transitions
#elif OWNERSHIP_CASE == 4
  s->rx.ring_write_ = 0;  // the receiver is the frame layer's
#elif OWNERSHIP_CASE == 5
  s->dispatch.callbacks_ = nullptr;  // the dispatcher's
#elif OWNERSHIP_CASE == 6
  s->timeout_ = 5;  // the session's own part
#elif OWNERSHIP_CASE == 7
  s->reply_deadline_ = 1;
#elif OWNERSHIP_CASE == 8
  s->bus_address_ = nullptr;
#elif OWNERSHIP_CASE == 9
  s->option_ = 1;
#endif
}
