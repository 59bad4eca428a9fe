// Arbitrary bytes taken as a remote device's file: only whole PDS elements
// are taken, and what was taken is read as the item reads it later.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ci/ci.h"
#include "kox/pds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CiHandle h{};
  h.tag = kox::ci::kCiHandleTag;
  h.remote = 1;
  h.device_state = 1;
  const int rc =
      kox::ci::TakeDeviceFile(&h, reinterpret_cast<const char*>(data), size);
  if (rc != 0 &&
      (h.ip != nullptr || h.attributes != nullptr || h.device_state != 1)) {
    std::abort();  // a refused file must change nothing
  }
  for (char* text : {h.ip, h.host, h.remote_dev_key}) {
    if (text != nullptr) (void)std::strlen(text);
  }
  if (h.attributes != nullptr) {
    char* value = nullptr;
    kox::ci::GetAttributeString(&h, "a", &value);
    std::free(value);
    kox::ci::SetAttributeValue(&h, "a", "b");
    kox::ci::RemoveAttribute(&h, "a");
  }
  if (h.devices != nullptr) {
    char* entry = nullptr;
    pdsGetTable(h.devices, PDS_CPCH, "device_relationship_table", 0, &entry);
  }
  std::free(h.ip);
  std::free(h.host);
  std::free(h.remote_dev_key);
  pdsDelete(h.attributes);
  pdsDelete(h.devices);
  return 0;
}
