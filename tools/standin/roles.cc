#include "roles.h"

#include <cstdio>

namespace kox::standin {

namespace {

// Rows must stay in the order of the Role values, because GetRoleInfo indexes this array by the
// enum's number.
constexpr RoleInfo kRoles[kRoleCount] = {
    {Role::kController, "controller", 48000},
    {Role::kSpooler, "spooler", 48001},
    {Role::kHub, "hub", 48002},
};

// Linear search that returns the first element with the key; a null list, meaning the request part
// is absent, gives nullptr.
const Element* FindElement(const std::vector<Element>* elements,
                           std::string_view key) {
  if (elements == nullptr) return nullptr;
  for (const Element& element : *elements) {
    if (element.key == key) return &element;
  }
  return nullptr;
}

// Builds the full bus path of a local name: BusAddress("hub") gives
// "/standin_domain/standin_hub/standin/hub".
std::string BusAddress(std::string_view last) {
  std::string address = "/";
  address += kDomain;
  address += '/';
  address += kHubName;
  address += '/';
  address += kRobotName;
  address += '/';
  address += last;
  return address;
}

// Uses the hub's bound port, or its default 48002 when the hub role is not served, so a reply
// always names some port.
int HubPort(const ServiceState& state) {
  int port = state.ports[static_cast<int>(Role::kHub)];
  return port != 0 ? port : GetRoleInfo(Role::kHub).default_port;
}

// A name bound to a known role takes that role's current bound port, which is 0 when the role is
// not served; any other entry uses its own port.
int NamePort(const ServiceState& state, const NameEntry& entry) {
  Role role;
  if (!entry.role.empty() && RoleFromName(entry.role, &role))
    return state.ports[static_cast<int>(role)];
  return entry.port;
}

// An entry without an IP answers with the address the request came in on.
std::string_view NameIp(const Request& request, const NameEntry& entry) {
  return entry.ip.empty() ? request.local_ip : std::string_view(entry.ip);
}

// Controller.

long long ProbeCheckin(const Request& request, ServiceState& state,
                       Values* reply) {
  reply->SetText("robotname", kRobotName);
  reply->SetText("robotip", request.local_ip);
  reply->SetText("domain", kDomain);
  reply->SetText("hubdomain", kDomain);
  reply->SetText("hubname", kHubName);
  reply->SetText("hubip", request.local_ip);
  reply->SetInt("hubport", HubPort(state));
  reply->SetText("hubrobotname", kRobotName);
  return 0;
}

long long GetHub(const Request& request, ServiceState& state, Values* reply) {
  reply->SetText("hubip", request.local_ip);
  reply->SetText("hubaddr", BusAddress("hub"));
  reply->SetText("hubdomain", kDomain);
  reply->SetInt("hubport", HubPort(state));
  reply->SetText("hubname", kHubName);
  reply->SetText("hubrobotname", kRobotName);
  reply->SetText("domain", kDomain);
  reply->SetText("robotname", kRobotName);
  if (state.shutdown_started != 0) {
    reply->SetInt("shutdown_started", state.shutdown_started);
    reply->SetInt("shutdown_ok", 1);
  }
  return 0;
}

long long GetInfo(const Request& request, ServiceState& state, Values* reply) {
  reply->SetText("robotname", kRobotName);
  reply->SetText("robotip", request.local_ip);
  reply->SetText("domain", kDomain);
  reply->SetText("workdir", state.workdir);
  return 0;
}

// The first entry with this name and a non-zero port wins, so a name bound to an unserved role is
// passed over for a later entry.
long long NameToIp(const Request& request, ServiceState& state, Values* reply) {
  const Element* name = request.Data("name");
  if (name == nullptr) return 3;
  std::string_view wanted = DataText(*name);
  for (const NameEntry& entry : state.names) {
    if (entry.name != wanted) continue;
    int port = NamePort(state, entry);
    if (port == 0) continue;
    reply->SetText("ip", NameIp(request, entry));
    reply->SetInt("port", port);
    return 0;
  }
  return 4;
}

long long IpToName(const Request& request, ServiceState& state, Values* reply) {
  const Element* ip = request.Data("ip");
  const Element* port = request.Data("port");
  std::int64_t port_number = 0;
  if (ip == nullptr || port == nullptr || !DataInt(*port, &port_number))
    return 3;
  // IP and port are compared as NameIp and NamePort resolve them, so an entry without an IP
  // matches only the request's own local address.
  for (const NameEntry& entry : state.names) {
    if (NameIp(request, entry) == DataText(*ip) &&
        NamePort(state, entry) == port_number) {
      reply->SetText("name", entry.name);
      return 0;
    }
  }
  return 4;
}

long long PortRegister(const Request& request, ServiceState& state, Values*) {
  const Element* name = request.Data("name");
  const Element* port = request.Data("port");
  std::int64_t port_number = 0;
  if (name == nullptr || port == nullptr || !DataInt(*port, &port_number) ||
      port_number <= 0 || port_number > 65535) {
    return 3;
  }
  std::string text(DataText(*name));
  // Stores the name both as its full bus address and as given, without a role, so either form
  // resolves. Registering again adds duplicates, and nametoip returns the earliest one.
  for (const std::string& entry_name : {BusAddress(text), text}) {
    NameEntry entry;
    entry.name = entry_name;
    entry.port = static_cast<int>(port_number);
    state.names.push_back(std::move(entry));
  }
  return 0;
}

long long PortUnregister(const Request& request, ServiceState& state, Values*) {
  const Element* name = request.Data("name");
  if (name == nullptr) return 3;
  std::string text(DataText(*name));
  std::string full = BusAddress(text);
  // Removes every role-less entry under either form, whether registered or a script port name;
  // role-bound names stay. An unknown name still succeeds.
  std::erase_if(state.names, [&](const NameEntry& entry) {
    return entry.role.empty() && (entry.name == text || entry.name == full);
  });
  return 0;
}

long long Login(const Request&, ServiceState& state, Values* reply) {
  char sid[64];
  // logins is incremented before use, so the first id ends in 1: with started 255 it is
  // "SID-standin-000000ff-1".
  std::snprintf(sid, sizeof sid, "SID-standin-%08lx-%lld",
                static_cast<unsigned long>(state.started), ++state.logins);
  reply->SetText("sid", sid);
  return 0;
}

long long Shutdown(const Request&, ServiceState& state, Values*) {
  state.shutdown_started = std::time(nullptr);
  return 0;
}

long long Ok(const Request&, ServiceState&, Values*) { return 0; }

// Spooler.

long long Post(const Request&, ServiceState& state, Values* reply) {
  char id[64];
  // Counts the same way as Login: with started 255 the first id is "KX000000FF-00001".
  std::snprintf(id, sizeof id, "KX%08lX-%05lld",
                static_cast<unsigned long>(state.started), ++state.posts);
  reply->SetText("koxid", id);
  return 0;
}

// Every role.

long long Status(const Request&, ServiceState&, Values* reply) {
  reply->SetText("version", kVersion);
  return 0;
}

// A "*" row answers for every role; any other row answers only for the role it names.
constexpr CommandEntry kCommands[] = {
    {"controller", "probe_checkin", ProbeCheckin},
    {"controller", "gethub", GetHub},
    {"controller", "get_info", GetInfo},
    {"controller", "nametoip", NameToIp},
    {"controller", "iptoname", IpToName},
    {"controller", "port_register", PortRegister},
    {"controller", "port_unregister", PortUnregister},
    {"controller", "login", Login},
    {"controller", "change_password", Ok},
    {"controller", "protect_file", Ok},
    {"controller", "unprotect_file", Ok},
    {"controller", "verify_file", Ok},
    {"controller", "verify_files", Ok},
    {"controller", "_shutdown", Shutdown},
    {"spooler", "post", Post},
    {"*", "_status", Status},
};

}  // namespace

const RoleInfo& GetRoleInfo(Role role) {
  return kRoles[static_cast<int>(role)];
}

bool RoleFromName(std::string_view name, Role* role) {
  for (const RoleInfo& info : kRoles) {
    if (info.name == name) {
      *role = info.role;
      return true;
    }
  }
  return false;
}

const Element* Request::Header(std::string_view key) const {
  return FindElement(header, key);
}

const Element* Request::Data(std::string_view key) const {
  return FindElement(data, key);
}

// Tables are searched in this order, and the first row that matches wins: its role must be this
// role's name or "*", and its command must match.
const CommandEntry* FindCommand(Role role, std::string_view cmd) {
  std::string_view name = GetRoleInfo(role).name;
  const std::span<const CommandEntry> tables[] = {
      AccessCommands(), LoginCommands(), HubCommands(), kCommands};
  for (std::span<const CommandEntry> table : tables) {
    for (const CommandEntry& entry : table) {
      if ((entry.role == name || entry.role == "*") && entry.cmd == cmd)
        return &entry;
    }
  }
  return nullptr;
}

// Only roles with a non-zero bound port get names. The entries carry the role rather than a port,
// so NamePort reads the bound port at lookup time.
void AddBuiltinNames(ServiceState* state) {
  for (const RoleInfo& info : kRoles) {
    if (state->ports[static_cast<int>(info.role)] == 0) continue;
    for (const std::string& name :
         {BusAddress(info.name), std::string(info.name)}) {
      NameEntry entry;
      entry.name = name;
      entry.role = std::string(info.name);
      state->names.push_back(std::move(entry));
    }
  }
}

}  // namespace kox::standin
