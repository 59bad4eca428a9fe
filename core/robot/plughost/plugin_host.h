// The host side of one bus plug-in: the `bus_plugin` record and its
// operations (load, configure, register and unregister the plug-in's bus
// commands, unload, reload, describe, toggle). plughost uses load,
// configure and unload; a host that keeps plug-ins loaded uses the rest.
//
// Results are KoxStatus codes. Every failure is logged with the
// operation's name as tag. The record owns copies of its texts and of the
// plug-in's rows (any number of them); the rows are valid only between a
// successful configuration and the next unload or reload, which forget
// them.
//
// Threads: no locks. A host that shares a record between threads
// serialises the calls itself.
#ifndef KOX_PLUGHOST_PLUGIN_HOST_H_
#define KOX_PLUGHOST_PLUGIN_HOST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kox/pds.h"
#include "kox/session.h"
#include "kox/status.h"
#include "pipekit/bus_plugin.h"
#include "platform/library.h"

// One loaded (or prepared) plug-in; its address is the host record a
// plug-in's configureEx receives.
struct bus_plugin {
  std::string name;
  std::string path;  // the library path as given
  std::optional<std::string> config;
  std::optional<std::string> section;
  message_constructor constructor = nullptr;  // unless a host sets one
  kox::plat::LibraryHandle module = nullptr;
  int32_t use_count = 0;  // 1 after a load
  int32_t active = 0;
  std::vector<bus_plugin_entry> entries;  // copied from the plug-in
};

namespace kox::plughost {

// The most rows a host takes from one plug-in; a larger count is a broken
// table and refused.
inline constexpr uint64_t kMaxRows = 65536;

// Loads the library (load_plugin_library) and makes a record for it: name
// and path are `path`, use count 1, active 1. 0; 1 not loaded; 3 an
// argument missing; 8 no memory. The record is released by
// unload_bus_plugin with the free flag.
KoxStatus load_bus_plugin(const char* path, bus_plugin** out);
KoxStatus load_bus_plugin_named(const char* path, const char* name,
                                bus_plugin** out);
KoxStatus load_bus_plugin_ex(const char* path, const char* name, int32_t active,
                             bus_plugin** out);

// A record holding copies of the texts and `active`, nothing loaded (use
// count 0); nullptr when a text is missing or blank, or without memory.
bus_plugin* create_bus_plugin_wrapper(const char* name, const char* path,
                                      const char* config, const char* section,
                                      int32_t active);

// Copies config and section into the record. 0; 3 an argument missing; 8.
KoxStatus set_bus_plugin_config(bus_plugin* plugin, const char* config,
                                const char* section);

// Calls configureEx (else configure) and copies the rows it gives. 0; 1
// the plug-in refused or gave a broken table; 3 no record or no module; 4
// neither export; 8 no memory for the rows.
KoxStatus configure_bus_plugin(bus_plugin* plugin);

// The record's rows (valid until the next configure, unload or reload). 0;
// 3 no record or out argument.
KoxStatus get_bus_plugin_entries(bus_plugin* plugin,
                                 const bus_plugin_entry** rows,
                                 uint64_t* count);

// Calls the plug-in's register_callbacks / unregister_callbacks with the
// session. 0; 1 the plug-in refused; 3 no record or no module; 4 no such
// export.
KoxStatus register_bus_plugin_callbacks(KoxSession* session,
                                        bus_plugin* plugin);
KoxStatus unregister_bus_plugin_callbacks(KoxSession* session,
                                          bus_plugin* plugin);

// Calls the plug-in's unload (a failure is logged; the unload goes on),
// releases the library and forgets the rows; with `free_record` also
// releases the record. 0; 1 the library could not be released; 3 no
// record.
KoxStatus unload_bus_plugin(bus_plugin* plugin, int free_record);

// Flips the active flag when `active` differs from it, unloads, loads the
// library again from the record's path and, unless the flag is now 0,
// configures it with config and section. 0; 1; 3; 4 (as load and
// configure).
KoxStatus reload_bus_plugin(bus_plugin* plugin, const char* config,
                            const char* section, int32_t active);

// Puts "active" and the texts "name", "path", "config", "section" into the
// PDS. 0; 3 no record or PDS.
KoxStatus describe_bus_plugin(bus_plugin* plugin, PDS* pds);

// Flips the lowest bit of the active flag; the new value (0 for no record).
int32_t toggle_bus_plugin_active(bus_plugin* plugin);

// Use count - 1: 0; 3 when it is not above 0 (or no record).
KoxStatus release_bus_plugin(bus_plugin* plugin);

// Accessors; nullptr or 0 for no record, nullptr for an unset text.
const char* bus_plugin_name(const bus_plugin* plugin);
const char* bus_plugin_path(const bus_plugin* plugin);
const char* bus_plugin_config(const bus_plugin* plugin);
const char* bus_plugin_section(const bus_plugin* plugin);
int32_t bus_plugin_use_count(const bus_plugin* plugin);
int32_t bus_plugin_active(const bus_plugin* plugin);
void set_bus_plugin_constructor(bus_plugin* plugin,
                                message_constructor constructor);

// Loads the library: a path whose text after its last "." is "so" or "dll"
// (any case) as given, any other with ".so" appended. nullptr on failure
// (format_last_error says why).
plat::LibraryHandle load_plugin_library(const char* path);

// The calling thread's last loading error into the buffer (cut to size -
// 1, terminated; empty when none); nullptr without buffer or size.
char* format_last_error(char* buffer, std::size_t size);

// 0 when the text holds a character other than white space, else 1 (also
// for nullptr).
int is_blank(const char* text);

// 1 when the text after the path's last "." equals the first `length`
// characters of `extension` ignoring case, else 0.
int has_extension(const char* path, const char* extension, std::size_t length);

}  // namespace kox::plughost

#endif  // KOX_PLUGHOST_PLUGIN_HOST_H_
