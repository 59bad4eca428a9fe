/*
 * Talks to the systemd manager over sd-bus: Connect opens the system bus or a given address and
 * sets a 5-second call timeout, and each method then makes one manager method call or property
 * read. Every call keeps its bus error and reply in a Call so both are freed on each return path,
 * and turns the sd-bus return code and any bus error name into a BusResult, whose denied and
 * no_unit classify the failure.
 */
#include "platform/service_bus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>

namespace kox::plat {

namespace {

constexpr char kDestination[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";

// Owns one bus error and one reply message for the length of a call.
struct Call {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~Call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  // Success and transport failures without a bus error leave name empty, so callers can tell the
  // two apart only by code.
  BusResult Result(int code) const {
    BusResult result;
    result.code = code;
    if (code < 0 && sd_bus_error_is_set(&error)) result.name = error.name;
    return result;
  }
};

// "Unit" becomes "org.freedesktop.systemd1.Unit"; a name that contains a dot is used as given.
std::string Interface(const std::string& name) {
  return name.find('.') == std::string::npos
             ? std::string("org.freedesktop.systemd1.") + name
             : name;
}

}  // namespace

bool BusResult::denied() const {
  return code == -EACCES || code == -EPERM ||
         name == "org.freedesktop.DBus.Error.AccessDenied" ||
         name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
}

bool BusResult::no_unit() const {
  return name == "org.freedesktop.systemd1.NoSuchUnit" ||
         name == "org.freedesktop.DBus.Error.UnknownObject" ||
         name == "org.freedesktop.DBus.Error.FileNotFound" ||
         name == "org.freedesktop.DBus.Python.KeyError";
}

struct SystemdBus::Impl {
  sd_bus* bus = nullptr;
  ~Impl() { sd_bus_flush_close_unref(bus); }
};

SystemdBus::SystemdBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SystemdBus::~SystemdBus() = default;

std::unique_ptr<SystemdBus> SystemdBus::Connect(const std::string& address,
                                                BusResult* result) {
  auto impl = std::make_unique<Impl>();
  int rc;
  // An empty address means the system bus; any other address gets a bus marked as a client of a
  // message bus before it is started.
  if (address.empty()) {
    rc = sd_bus_open_system(&impl->bus);
  } else {
    rc = sd_bus_new(&impl->bus);
    if (rc >= 0) rc = sd_bus_set_address(impl->bus, address.c_str());
    if (rc >= 0) rc = sd_bus_set_bus_client(impl->bus, 1);
    if (rc >= 0) rc = sd_bus_start(impl->bus);
  }
  // sd-bus counts in microseconds: 5000 * 1000 is five seconds.
  if (rc >= 0) rc = sd_bus_set_method_call_timeout(impl->bus, 5000 * 1000ULL);
  // A positive sd-bus return becomes code 0, so callers see 0 for success.
  if (result != nullptr) *result = BusResult{rc < 0 ? rc : 0, ""};
  // On failure the Impl destructor releases any bus already made.
  if (rc < 0) return nullptr;
  return std::unique_ptr<SystemdBus>(new SystemdBus(std::move(impl)));
}

void SystemdBus::SetCallTimeout(int ms) {
  // A zero or negative ms leaves the current timeout; 250 ms becomes 250000 microseconds.
  if (ms > 0)
    sd_bus_set_method_call_timeout(impl_->bus,
                                   static_cast<uint64_t>(ms) * 1000);
}

BusResult SystemdBus::ManagerVersion(std::string* version) {
  Call call;
  char* text = nullptr;
  int rc = sd_bus_get_property_string(impl_->bus, kDestination, kManagerPath,
                                      kManager, "Version", &call.error, &text);
  // The string comes from sd-bus in memory the caller must free, and is copied before free.
  if (rc >= 0 && version != nullptr) *version = text != nullptr ? text : "";
  free(text);
  return call.Result(rc);
}

BusResult SystemdBus::LoadUnit(const std::string& unit,
                               std::string* object_path) {
  Call call;
  int rc = sd_bus_call_method(impl_->bus, kDestination, kManagerPath, kManager,
                              "LoadUnit", &call.error, &call.reply, "s",
                              unit.c_str());
  const char* path = nullptr;
  // The object path points into the reply, so it is copied while Call still holds the reply.
  if (rc >= 0) rc = sd_bus_message_read(call.reply, "o", &path);
  if (rc >= 0 && object_path != nullptr) *object_path = path;
  return call.Result(rc);
}

BusResult SystemdBus::UnitText(const std::string& object_path,
                               const std::string& interface,
                               const std::string& property,
                               std::string* value) {
  Call call;
  char* text = nullptr;
  int rc = sd_bus_get_property_string(
      impl_->bus, kDestination, object_path.c_str(),
      Interface(interface).c_str(), property.c_str(), &call.error, &text);
  if (rc >= 0 && value != nullptr) *value = text != nullptr ? text : "";
  free(text);
  return call.Result(rc);
}

BusResult SystemdBus::ExecStartPath(const std::string& object_path,
                                    std::string* path) {
  Call call;
  int rc = sd_bus_get_property(impl_->bus, kDestination, object_path.c_str(),
                               "org.freedesktop.systemd1.Service", "ExecStart",
                               &call.error, &call.reply, "a(sasbttttuii)");
  if (rc < 0) return call.Result(rc);
  // Cleared first, so an ExecStart array with no entries returns success with an empty path; only
  // the first entry's program string is read.
  path->clear();
  rc = sd_bus_message_enter_container(call.reply, 'a', "(sasbttttuii)");
  if (rc > 0) {
    rc = sd_bus_message_enter_container(call.reply, 'r', "sasbttttuii");
    const char* program = nullptr;
    if (rc > 0) rc = sd_bus_message_read(call.reply, "s", &program);
    if (rc > 0 && program != nullptr) *path = program;
  }
  // Positive counts from the container and read calls are folded into 0.
  return call.Result(rc < 0 ? rc : 0);
}

BusResult SystemdBus::StartUnit(const std::string& unit) {
  Call call;
  // The job mode "replace" is passed as the second argument.
  int rc = sd_bus_call_method(impl_->bus, kDestination, kManagerPath, kManager,
                              "StartUnit", &call.error, &call.reply, "ss",
                              unit.c_str(), "replace");
  return call.Result(rc);
}

BusResult SystemdBus::StopUnit(const std::string& unit) {
  Call call;
  int rc = sd_bus_call_method(impl_->bus, kDestination, kManagerPath, kManager,
                              "StopUnit", &call.error, &call.reply, "ss",
                              unit.c_str(), "replace");
  return call.Result(rc);
}

BusResult SystemdBus::SetUnitEnabled(const std::string& unit, bool enabled) {
  int rc;
  {
    // Scoped so this call's error and reply are freed before the Reload call uses a fresh Call.
    Call call;
    sd_bus_message* request = nullptr;
    rc = sd_bus_message_new_method_call(
        impl_->bus, &request, kDestination, kManagerPath, kManager,
        enabled ? "EnableUnitFiles" : "DisableUnitFiles");
    if (rc >= 0) rc = sd_bus_message_append(request, "as", 1, unit.c_str());
    if (rc >= 0) {
      // The unit list of one name is followed by two false flags when enabling and one when
      // disabling.
      rc = enabled ? sd_bus_message_append(request, "bb", 0, 0)
                   : sd_bus_message_append(request, "b", 0);
    }
    if (rc >= 0)
      rc = sd_bus_call(impl_->bus, request, 0, &call.error, &call.reply);
    sd_bus_message_unref(request);
    if (rc < 0) return call.Result(rc);
  }
  Call call;
  // Reload runs only after the enable or disable call succeeded, so the manager rereads its unit
  // files after the change.
  rc = sd_bus_call_method(impl_->bus, kDestination, kManagerPath, kManager,
                          "Reload", &call.error, &call.reply, "");
  return call.Result(rc);
}

}  // namespace kox::plat
