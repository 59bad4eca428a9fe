// The exported calls of the frame family (kox/frame.h).
#include "frame/frame.h"

extern "C" {

int koxISend(KoxSession* session, PDS* header, PDS* data) {
  return kox::SendFrame(session, header, data);
}

PDS* koxSessionSendCreateHeader(KoxSession* session, const char* cmd) {
  return kox::buildReqHead(session, cmd, nullptr);
}

int sockParse(KoxSession* session) {
  if (session == nullptr) return -1;
  return kox::sockParseMsg(session);
}

void dumpmsg(KoxMessage* message) { kox::DumpMessage(message); }

}  // extern "C"
