// The message record and pdsICreate.
#include <algorithm>
#include <cstdlib>

#include "frame/frame.h"
#include "kox/log.h"

extern "C" {

KoxMessage* koxMsgNew(void) {
  auto* m = static_cast<KoxMessage*>(std::calloc(1, sizeof(KoxMessage)));
  if (m == nullptr) koxLog(0, "koxMsgNew: malloc failed");
  return m;
}

void koxMsgFree(KoxMessage* message) {
  if (message == nullptr) return;
  pdsDelete(message->header);
  pdsDelete(message->data);
  std::free(message->cmd);
  std::free(message);
}

int koxMsgGetRaw(KoxMessage* message, void** bytes, size_t* length) {
  if (message == nullptr || message->session == nullptr ||
      message->session->parse_state != kox::kParseRaw) {
    return 3;
  }
  if (bytes == nullptr || length == nullptr) return 1;
  return pdsGet_VOID(message->data, "raw", bytes, length) == 0 ? 0 : 1;
}

PDS* pdsICreate(size_t size) {
  PDS* pds = pdsCreateSize(std::max<size_t>(size, PDS_DEFAULT_SIZE));
  if (pds == nullptr) return nullptr;
  pds->used = size;
  pds->write_end = pds->buffer + size;
  return pds;
}

}  // extern "C"
