// Platform stand-in: the host's service manager (systemd) reached over its
// D-Bus interface. Every call waits at most the bus's call timeout.
//
// A SystemdBus is used by one thread at a time.
#ifndef KOX_PLATFORM_SERVICE_BUS_H_
#define KOX_PLATFORM_SERVICE_BUS_H_

#include <memory>
#include <string>

namespace kox::plat {

// Result of a bus call: code 0 (or above) for success, a negative errno
// otherwise, with the bus error's name when the peer sent one.
struct BusResult {
  int code = 0;
  std::string name;

  bool ok() const { return code >= 0; }
  // The service manager refused the caller the right to do it.
  bool denied() const;
  // The unit does not exist (or could not be loaded).
  bool no_unit() const;
};

class SystemdBus {
 public:
  // Connects to the bus at `address` (a D-Bus address, "unix:path=...") or,
  // for "", to the system bus. nullptr on failure, *result telling why.
  static std::unique_ptr<SystemdBus> Connect(const std::string& address,
                                             BusResult* result);
  ~SystemdBus();
  SystemdBus(const SystemdBus&) = delete;
  SystemdBus& operator=(const SystemdBus&) = delete;

  // Bounds every call (default 5000 ms).
  void SetCallTimeout(int ms);

  // The manager's version text.
  BusResult ManagerVersion(std::string* version);
  // Loads the unit and gives its object path.
  BusResult LoadUnit(const std::string& unit, std::string* object_path);
  // A text property of the object (interface "Unit" or "Service" of
  // systemd; the short name is expanded).
  BusResult UnitText(const std::string& object_path,
                     const std::string& interface, const std::string& property,
                     std::string* value);
  // The program of the service's first start command.
  BusResult ExecStartPath(const std::string& object_path, std::string* path);
  BusResult StartUnit(const std::string& unit);
  BusResult StopUnit(const std::string& unit);
  // Enables or disables the unit's start at boot, then has the manager
  // reload its configuration.
  BusResult SetUnitEnabled(const std::string& unit, bool enabled);

 private:
  struct Impl;
  explicit SystemdBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kox::plat

#endif  // KOX_PLATFORM_SERVICE_BUS_H_
