// Platform stand-in: numeric address test and reverse lookup by name.
#include "platform/host_names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/net.h"

namespace kox::plat {

bool IsNumericAddress(const char* text) {
  if (text == nullptr) return false;
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text, bytes) == 1 ||
         ::inet_pton(AF_INET6, text, bytes) == 1;
}

int NameOfAddress(const void* address, char* out, std::size_t size) {
  if (address == nullptr || out == nullptr || size == 0) return EAI_FAIL;
  sockaddr_storage storage;
  std::memcpy(&storage, address, sizeof storage);
  int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage),
                         static_cast<socklen_t>(AddressLength(address)), out,
                         static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD);
  if (rc != 0) out[0] = '\0';
  return rc;
}

}  // namespace kox::plat
