// Service mode: the robot's systemd unit.
#include <utility>

#include "kox/log.h"
#include "platform/service_bus.h"
#include "robot_control.h"

namespace kox::boss {

namespace {

// The service state for a unit's active state.
int StateOf(const std::string& active) {
  // "reloading" counts as running and "failed" as stopped. Any other text, including the empty one
  // left by a failed read, gives 0.
  if (active == "active" || active == "reloading") return 4;
  if (active == "inactive" || active == "failed") return 1;
  if (active == "activating") return 2;
  if (active == "deactivating") return 3;
  return kStateUnknown;
}

// Only "enabled" and "enabled-runtime" give automatic start, and every other file state gives
// manual.
int StartTypeOf(const std::string& file_state) {
  return file_state == "enabled" || file_state == "enabled-runtime"
             ? kStartAutomatic
             : kStartManual;
}

// Keeps no connection between calls: each action connects to the bus again, loads the unit, then
// reads or changes it. Failures go to the user through sink_.
class ServiceRobot : public RobotControl {
 public:
  ServiceRobot(std::string bus_address, std::string unit, MessageSink sink)
      : bus_address_(std::move(bus_address)),
        unit_(std::move(unit)),
        sink_(std::move(sink)) {}

  Mode mode() const override { return Mode::kService; }

  // Only a failed connection is shown to the user. If the unit or its active state cannot be read,
  // the status is returned silently with state 0, running 0 and config_known false.
  RobotStatus ReadState() override {
    RobotStatus status;
    plat::BusResult result;
    auto bus = plat::SystemdBus::Connect(bus_address_, &result);
    if (bus == nullptr) {
      Show("Error in ShowServState",
           "Unable to open Service Control Manager for read operations");
      return status;
    }
    std::string path;
    if (!OpenUnit(*bus, &path).ok()) return status;
    std::string active;
    if (!bus->UnitText(path, "Unit", "ActiveState", &active).ok())
      return status;
    status.state = StateOf(active);
    // For example "activating" gives state 2, so running is 0.
    status.running = status.state == 4 ? 1 : status.state == 1 ? -1 : 0;
    std::string file_state;
    // config_known is set once UnitFileState is read, even when ExecStartPath then fails and
    // leaves program_path empty.
    if (bus->UnitText(path, "Unit", "UnitFileState", &file_state).ok()) {
      status.config_known = true;
      status.start_type = StartTypeOf(file_state);
      if (!bus->ExecStartPath(path, &status.program_path).ok())
        status.program_path.clear();
    }
    return status;
  }

  int Start() override {
    return Change(true, "Error in NTServStart",
                  "Unable to open Service Control Manager to perform service "
                  "state changes",
                  "Service start failed");
  }

  int Stop() override {
    return Change(false, "Error in NTServStop",
                  "Unable to open Service Control Manager to perform service "
                  "state change",
                  "Service stop failed");
  }

  void SetStartMode(bool automatic) override {
    constexpr char kCaption[] = "Error in NTSetServStartup";
    plat::BusResult result;
    auto bus = plat::SystemdBus::Connect(bus_address_, &result);
    if (bus == nullptr) {
      Show(kCaption,
           "Unable to open Service Control Manager to modify service "
           "parameters");
      return;
    }
    std::string path;
    if (!OpenUnit(*bus, &path).ok()) {
      Show(kCaption, "Unable to open service to modify service parameters");
      return;
    }
    // SetUnitEnabled takes the unit name. OpenUnit above only checks that systemd has the unit
    // loaded.
    result = bus->SetUnitEnabled(unit_, automatic);
    // A denial shows the same text as a failed connection.
    if (result.denied()) {
      Show(kCaption,
           "Unable to open Service Control Manager to modify service "
           "parameters");
    } else if (!result.ok()) {
      Show(kCaption, "Failed to change service parameters");
    }
  }

  bool MayControl() override { return true; }

 private:
  // Without a sink, messages are dropped.
  void Show(const char* caption, const char* text) {
    if (sink_) sink_(caption, text);
  }

  // Loads the unit; fails as "no such unit" unless systemd has it.
  plat::BusResult OpenUnit(plat::SystemdBus& bus, std::string* path) {
    // A failure to load the unit or read LoadState is passed on as it is. A LoadState other than
    // "loaded" is turned into code -2 named NoSuchUnit, so callers see a failure.
    plat::BusResult result = bus.LoadUnit(unit_, path);
    if (!result.ok()) return result;
    std::string load_state;
    result = bus.UnitText(*path, "Unit", "LoadState", &load_state);
    if (result.ok() && load_state != "loaded") {
      result.code = -2;
      result.name = "org.freedesktop.systemd1.NoSuchUnit";
    }
    return result;
  }

  // Starts or stops the unit: 0 done, 1 refused or failed (shown).
  int Change(bool start, const char* caption, const char* no_manager,
             const char* failed) {
    plat::BusResult result;
    auto bus = plat::SystemdBus::Connect(bus_address_, &result);
    if (bus == nullptr) {
      Show(caption, no_manager);
      return 1;
    }
    std::string path;
    result = OpenUnit(*bus, &path);
    if (!result.ok()) {
      Show(caption, result.denied()
                        ? no_manager
                        : "Unable to open service to perform state change");
      return 1;
    }
    // Starting a running robot, or stopping a stopped one, is a failure
    // as it is for the user who asked for it.
    std::string active;
    // The read result is ignored: on failure `active` stays empty, StateOf gives 0, and the start
    // or stop goes ahead.
    bus->UnitText(path, "Unit", "ActiveState", &active);
    int state = StateOf(active);
    if ((start && state == 4) || (!start && state == 1)) {
      Show(caption, failed);
      return 1;
    }
    result = start ? bus->StartUnit(unit_) : bus->StopUnit(unit_);
    if (result.ok()) return 0;
    // A permission denial is reported as being unable to open the manager, and any other failure
    // as the start or stop failing.
    Show(caption, result.denied() ? no_manager : failed);
    return 1;
  }

  std::string bus_address_;
  std::string unit_;
  MessageSink sink_;
};

}  // namespace

std::unique_ptr<RobotControl> MakeServiceRobot(const std::string& bus_address,
                                               const std::string& unit,
                                               MessageSink sink) {
  return std::make_unique<ServiceRobot>(bus_address, unit, std::move(sink));
}

Mode ChooseMode(bool systemd_running, const std::string& bus_address,
                const std::string& unit, const MessageSink& sink) {
  // Checks in order: systemd present, bus reachable with a readable version, then the unit loaded.
  // Only an unreachable bus is shown to the user, and a missing unit is only logged.
  if (!systemd_running) {
    koxLog(1, "os=%s, %s", "95", "no systemd");
    return Mode::kProcess;
  }
  plat::BusResult result;
  auto bus = plat::SystemdBus::Connect(bus_address, &result);
  std::string version;
  if (bus != nullptr) result = bus->ManagerVersion(&version);
  if (bus == nullptr || !result.ok()) {
    // When Connect fails, result holds its failure, and the log shows that code negated.
    koxLog(0, "getversionex failed:%d", -result.code);
    if (sink) sink("Error in getos", "GetVersionEx failed");
    return Mode::kProcess;
  }
  std::string path;
  std::string load_state;
  if (!bus->LoadUnit(unit, &path).ok() ||
      !bus->UnitText(path, "Unit", "LoadState", &load_state).ok() ||
      load_state != "loaded") {
    // For example, version "252" and unit "X.service" log "os=95, systemd 252, no unit X.service".
    std::string why = "systemd " + version + ", no unit " + unit;
    koxLog(1, "os=%s, %s", "95", why.c_str());
    return Mode::kProcess;
  }
  std::string what = "systemd " + version + ", unit " + unit;
  koxLog(1, "os=%s, %s", "NT", what.c_str());
  return Mode::kService;
}

}  // namespace kox::boss
