// Access checks the controller answers for probes.
#include "roles.h"

namespace kox::standin {

namespace {

// "verify_login": every sender is allowed; the answer echoes the request's
// "ident", which the probe checks. A request without one is refused.
long long VerifyLogin(const Request& request, ServiceState&, Values* reply) {
  const Element* ident = request.Data("ident");
  std::int64_t number = 0;
  if (ident == nullptr || !DataInt(*ident, &number)) return 3;
  reply->SetInt("ident", number);
  return 0;
}

constexpr CommandEntry kRows[] = {
    {"controller", "verify_login", VerifyLogin},
};

}  // namespace

std::span<const CommandEntry> AccessCommands() { return kRows; }

}  // namespace kox::standin
