// The exported calls of the frame family that need no session
// (kox/frame.h); those that work on a session are in session/session_c.cc.
#include <algorithm>
#include <cstdlib>

#include "frame/frame.h"

extern "C" {

KoxMessage* koxMsgNew(void) {
  return kox::NewMessageRecord();
}

void koxMsgFree(KoxMessage* message) {
  if (message == nullptr) return;
  kox::ForgetRequest(message);
  pdsDelete(message->header);
  pdsDelete(message->data);
  std::free(message->cmd);
  kox::ReleaseMessageRecord(message);
}

PDS* pdsICreate(size_t size) {
  PDS* pds = pdsCreateSize(std::max<size_t>(size, PDS_DEFAULT_SIZE));
  if (pds == nullptr) return nullptr;
  pds->used = size;
  pds->write_end = pds->buffer + size;
  return pds;
}

void dumpmsg(KoxMessage* message) { kox::DumpMessage(message); }

}  // extern "C"
