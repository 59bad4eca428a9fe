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
  // An address that is not a text or is empty, or a port no socket can
  // have, is no answer: a caller would connect somewhere it never asked for.
  const char* text = TextElement(reply.get(), "ip");
  int32_t number = 0;
  if (text == nullptr || text[0] == '\0' || pdsGet_INT(reply.get(), "port", &number) != 0 ||
      number < 1 || number > kHighestPort) {
    return KOX_ERROR;
  }
  CopyBounded(ip, size, text);
  *port = number;
  return KOX_OK;
}

int GetIpToName(const char* ip, int port, char* name, std::size_t size) {
  UniquePds args(pdsCreate());
  bool ok = args != nullptr && pdsPut_PCH(args.get(), "ip", ip) == 0 &&
            pdsPut_INT(args.get(), "port", port) == 0;
  PDS* raw = nullptr;
  int rc = AskController("iptoname", args.get(), ok, &raw, kLookupSeconds);
  UniquePds reply(raw);
  if (rc != KOX_OK) return rc;
  const char* text = TextElement(reply.get(), "name");
  if (text == nullptr) return KOX_ERROR;
  CopyBounded(name, size, text);
  return KOX_OK;
}

int RegisterProbe(const char* name, int port) {
  UniquePds args(pdsCreate());
  bool ok = args != nullptr && pdsPut_PCH(args.get(), "name", name) == 0 &&
            pdsPut_INT(args.get(), "port", port) == 0;
  return AskController("port_register", args.get(), ok, nullptr,
                       kRegisterSeconds);
}

int UnRegisterProbe(const char* name) {
  UniquePds args(pdsCreate());
  bool ok = args != nullptr && pdsPut_PCH(args.get(), "name", name) == 0;
  return AskController("port_unregister", args.get(), ok, nullptr,
                       kLookupSeconds);
}

}  // namespace kox
