// The controller's small services: name and address look-ups and the
// registration of a probe's port.
#include <cstring>
#include <memory>

#include "client/client.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "request/request.h"

namespace kox {
namespace {

constexpr int kLookupSeconds = 15;
constexpr int kRegisterSeconds = 20;
constexpr int32_t kHighestPort = 65535;

// One request to the controller on its own session: the request's status,
// 8 when the arguments could not be built.
int AskController(const char* cmd, PDS* args, bool args_ok, PDS** reply,
                  int timeout) {
  if (args == nullptr || !args_ok) return KOX_OUT_OF_RESOURCES;
  return RequestWithAddress(nullptr, ClientState().controller_address,
                            ::g_contport, cmd, args, reply, timeout);
}

// The text of `key` when the element is a text, else NULL.
const char* TextElement(PDS* pds, const char* key) {
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  if (pds == nullptr || _pdsSearch(pds, key, &type, &size, &data) == nullptr ||
      type != PDS_PCH || size <= 0 ||
      std::memchr(data, '\0', static_cast<std::size_t>(size)) == nullptr) {
    return nullptr;
  }
  return data;
}

void CopyBounded(char* out, std::size_t size, const char* text) {
  std::size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

int GetNameToIp(const char* name, char* ip, std::size_t size, int* port) {
  if (name == nullptr || ip == nullptr || size == 0 || port == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  UniquePds args(pdsCreate());
  bool ok = args != nullptr && pdsPut_PCH(args.get(), "name", name) == 0;
  PDS* raw = nullptr;
  int rc = AskController("nametoip", args.get(), ok, &raw, kLookupSeconds);
  UniquePds reply(raw);
  if (rc != KOX_OK) return rc;
  // An address that is not a text, or a port no socket can have, is no
  // answer: a caller would connect somewhere it never asked for.
  const char* text = TextElement(reply.get(), "ip");
  int32_t number = 0;
  if (text == nullptr || pdsGet_INT(reply.get(), "port", &number) != 0 ||
      number < 1 || number > kHighestPort) {
    return KOX_ERROR;
  }
  CopyBounded(ip, size, text);
  *port = number;
  return KOX_OK;
}

}  // namespace kox

using kox::StatusGuard;

extern "C" {

KOX_API int koxGetNameToIp(const char* name, char* ip, int size, int* port) {
  if (size <= 0) return KOX_INVALID_ARGUMENT;
  return StatusGuard([&]() -> int {
    return kox::GetNameToIp(name, ip, static_cast<std::size_t>(size), port);
  });
}

KOX_API int koxGetIpToName(const char* ip, int port, char* name, int size) {
  if (ip == nullptr || name == nullptr || size <= 0) {
    return KOX_INVALID_ARGUMENT;
  }
  return StatusGuard([&]() -> int {
    kox::UniquePds args(pdsCreate());
    bool ok = args != nullptr && pdsPut_PCH(args.get(), "ip", ip) == 0 &&
              pdsPut_INT(args.get(), "port", port) == 0;
    PDS* raw = nullptr;
    int rc = kox::AskController("iptoname", args.get(), ok, &raw,
                                kox::kLookupSeconds);
    kox::UniquePds reply(raw);
    if (rc != KOX_OK) return rc;
    const char* text = kox::TextElement(reply.get(), "name");
    if (text == nullptr) return KOX_ERROR;
    kox::CopyBounded(name, static_cast<std::size_t>(size), text);
    return KOX_OK;
  });
}

KOX_API int koxRegisterProbe(const char* name, int port) {
  if (name == nullptr) return KOX_INVALID_ARGUMENT;
  return StatusGuard([&]() -> int {
    kox::UniquePds args(pdsCreate());
    bool ok = args != nullptr && pdsPut_PCH(args.get(), "name", name) == 0 &&
              pdsPut_INT(args.get(), "port", port) == 0;
    return kox::AskController("port_register", args.get(), ok, nullptr,
                              kox::kRegisterSeconds);
  });
}

KOX_API int koxUnRegisterProbe(const char* name) {
  if (name == nullptr) return KOX_INVALID_ARGUMENT;
  return StatusGuard([&]() -> int {
    kox::UniquePds args(pdsCreate());
    bool ok = args != nullptr && pdsPut_PCH(args.get(), "name", name) == 0;
    return kox::AskController("port_unregister", args.get(), ok, nullptr,
                              kox::kLookupSeconds);
  });
}

}  // extern "C"
