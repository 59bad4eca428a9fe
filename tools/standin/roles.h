// The stand-in's roles and the commands each answers by default.
//
// Every command is one row of a table (role, command, handler); a handler
// fills the reply data and returns the reply status. Script values and rules
// (script.h) are applied on top of what the handler gives. New roles or
// commands are new rows.
#ifndef KOX_TOOLS_STANDIN_ROLES_H_
#define KOX_TOOLS_STANDIN_ROLES_H_

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "script.h"

namespace kox::standin {

enum class Role { kController = 0, kSpooler = 1, kHub = 2 };
inline constexpr int kRoleCount = 3;

struct RoleInfo {
  Role role;
  std::string_view name;
  int default_port;
};

const RoleInfo& GetRoleInfo(Role role);
bool RoleFromName(std::string_view name, Role* role);

// The identity the stand-in reports unless a script sets other values.
inline constexpr std::string_view kDomain = "standin_domain";
inline constexpr std::string_view kHubName = "standin_hub";
inline constexpr std::string_view kRobotName = "standin";
inline constexpr std::string_view kVersion = "standin 1.0";

// What the services share while the stand-in runs.
struct ServiceState {
  int ports[kRoleCount] = {0, 0, 0};  // bound port per role, 0 when not served
  std::string workdir;
  std::vector<NameEntry> names;  // script names and registered ports
  long long posts = 0;           // message ids handed out
  long long logins = 0;          // session identities handed out
  std::time_t started = 0;
  std::time_t shutdown_started = 0;  // set by "_shutdown"
  const Script* script = nullptr;    // the hub's lists
};

// One received request as a handler sees it.
struct Request {
  Role role = Role::kController;
  int conn = 0;
  std::string_view local_ip;  // the address the request came in on
  std::string_view cmd;
  const std::vector<Element>* header = nullptr;
  const std::vector<Element>* data = nullptr;
  // Where a handler puts the plain bytes of an enciphered payload, which
  // the record shows as "inner".
  std::string* inner = nullptr;

  const Element* Header(std::string_view key) const;
  const Element* Data(std::string_view key) const;
};

// Fills *reply and returns the reply status.
using Handler = long long (*)(const Request& request, ServiceState& state,
                              Values* reply);

struct CommandEntry {
  std::string_view role;  // a role name, or "*" for every role
  std::string_view cmd;
  Handler handler;
};

// The row for a role's command, or nullptr when the role does not know it.
// The topic tables below are searched first, in order, then the base table
// of roles.cc, so a topic row replaces a base row of the same command.
const CommandEntry* FindCommand(Role role, std::string_view cmd);

// One table per topic, each in its own roles_<topic>.cc.
std::span<const CommandEntry> AccessCommands();  // roles_access.cc
std::span<const CommandEntry> LoginCommands();   // roles_login.cc
std::span<const CommandEntry> HubCommands();     // roles_hub.cc

// The queue or subject a "subscribe" or "attach" request names and the
// "bulk_size" it asks for (1 when absent or less); false when it names
// neither.
bool SubscriptionOf(const Request& request, std::string* name,
                    long long* bulk_size);

// The names "nametoip" knows before any script or registration: for each
// served role its full bus address and its short name.
void AddBuiltinNames(ServiceState* state);

}  // namespace kox::standin

#endif  // KOX_TOOLS_STANDIN_ROLES_H_
