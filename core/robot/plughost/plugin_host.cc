// The bus_plugin record and its operations.
#include "plugin_host.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "kox/log.h"

namespace kox::plughost {
namespace {

// Appended by load_plugin_library when the path ends in neither "so" nor "dll".
constexpr char kLibrarySuffix[] = ".so";
// Room for the loader's error text; format_last_error cuts longer text to fit.
constexpr std::size_t kReasonSize = 1024;

// An unset config or section becomes nullptr for configure, the PDS and the accessors; a set one
// yields a pointer that stays valid only until the optional is reset or reassigned.
const char* Text(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// Looks the name up in the record's module and casts it to the function type T; callers treat a
// null result as a missing export.
template <typename T>
T Export(const bus_plugin& plugin, const char* name) {
  return reinterpret_cast<T>(plat::FindSymbol(plugin.module, name));
}

// Steps shared by configure_bus_plugin and reload_bus_plugin.
KoxStatus Configure(bus_plugin* plugin) {
  static constexpr char kTag[] = "configure_bus_plugin";
  // The plug-in fills table and count and keeps owning the table; the rows are copied into the
  // record below.
  bus_plugin_entry* table = nullptr;
  uint64_t count = 0;
  KoxStatus rc = KOX_OK;
  const char* config = Text(plugin->config);
  const char* section = Text(plugin->section);
  // The old rows belong to the previous configuration, whatever this one
  // gives.
  plugin->entries.clear();
  // configureEx is tried first and also receives the record and its constructor; configure is only
  // the fallback and gets neither.
  if (auto configure_ex =
          Export<bus_plugin_configure_ex>(*plugin, "configureEx")) {
    rc = configure_ex(plugin, config, section, plugin->constructor, &table,
                      &count);
  } else if (auto configure =
                 Export<bus_plugin_configure>(*plugin, "configure")) {
    koxLog(5,
           "(%s) Function (%s) does not exist, but older function (%s) "
           "found - ok.",
           kTag, "configureEx", "configure");
    rc = configure(config, section, &table, &count);
  } else {
    koxLog(0,
           "(%s) Function with name (%s) or (%s) does not exist! Cannot "
           "configure plugin.",
           kTag, "configureEx", "configure");
    return KOX_NOT_FOUND;
  }
  // Any nonzero result from the plug-in becomes KOX_ERROR; its own code reaches only the log.
  if (rc != KOX_OK) {
    koxLog(0, "(%s) Failed to configure plugin! RC = %d", kTag, rc);
    return KOX_ERROR;
  }
  koxLog(3, "(%s) loading (%ld) callbacks from plugin into array", kTag,
         static_cast<long>(count));
  // A null table with success counts as no rows, whatever count says; entries stays empty from the
  // clear above.
  if (table == nullptr) return KOX_OK;
  // The count is checked before copying so a bad count never sizes an allocation: 65536 rows are
  // taken, 65537 give KOX_ERROR with entries still empty.
  if (count > kMaxRows) {
    koxLog(0,
           "(%s) Plugin gave (%llu) callbacks, more than (%llu). Cannot "
           "configure plugin.",
           kTag, static_cast<unsigned long long>(count),
           static_cast<unsigned long long>(kMaxRows));
    return KOX_ERROR;
  }
  try {
    // From here on get_bus_plugin_entries serves the record's copy, not the plug-in's table.
    plugin->entries.assign(table, table + count);
  } catch (const std::bad_alloc&) {
    // A status, not an exception: the host still unloads it and says why.
    return KOX_OUT_OF_RESOURCES;
  }
  return KOX_OK;
}

// missing and failed are printf formats, logged with (tag, name) and (tag, rc) respectively, so
// their conversions must match those arguments in that order.
KoxStatus CallSessionExport(KoxSession* session, bus_plugin* plugin,
                            const char* tag, const char* name,
                            const char* missing, const char* failed) {
  // A record without a module (a wrapper, or one already unloaded) has nothing to search.
  if (plugin == nullptr || plugin->module == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  auto call = Export<bus_plugin_session_call>(*plugin, name);
  if (call == nullptr) {
    koxLog(0, missing, tag, name);
    return KOX_NOT_FOUND;
  }
  KoxStatus rc = call(session);
  // The plug-in's own code is logged and reduced to KOX_ERROR.
  if (rc != KOX_OK) {
    koxLog(0, failed, tag, rc);
    return KOX_ERROR;
  }
  return KOX_OK;
}

}  // namespace

// Name taken from the path and active set to 1.
KoxStatus load_bus_plugin(const char* path, bus_plugin** out) {
  return load_bus_plugin_ex(path, path, 1, out);
}

KoxStatus load_bus_plugin_named(const char* path, const char* name,
                                bus_plugin** out) {
  return load_bus_plugin_ex(path, name, 1, out);
}

KoxStatus load_bus_plugin_ex(const char* path, const char* name, int32_t active,
                             bus_plugin** out) {
  static constexpr char kTag[] = "load_bus_plugin";
  if (path == nullptr || name == nullptr || out == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  // The library is loaded before the record exists, so the allocation failure branch must free the
  // handle itself.
  plat::LibraryHandle module = load_plugin_library(path);
  if (module == nullptr) {
    char reason[kReasonSize];
    format_last_error(reason, sizeof reason);
    koxLog(0, "(%s) Could not load plugin lib (%s). Reason (%s)", kTag, path,
           reason);
    return KOX_ERROR;
  }
  koxLog(0, "(%s) Loaded plugin (%s) successfully.", kTag, path);
  bus_plugin* plugin = nullptr;
  try {
    // new and both string copies can throw bad_alloc; when new itself failed, plugin is still
    // nullptr and the delete does nothing.
    plugin = new bus_plugin;
    plugin->name = name;
    plugin->path = path;
  } catch (const std::bad_alloc&) {
    // Nothing owns the library just loaded: it is released here.
    delete plugin;
    plat::FreeLibrary(module);
    return KOX_OUT_OF_RESOURCES;
  }
  // Fields that cannot throw are set after the try; *out is written only on success, so a caller's
  // pointer is untouched on any failure.
  plugin->module = module;
  plugin->use_count = 1;
  plugin->active = active;
  *out = plugin;
  return KOX_OK;
}

bus_plugin* create_bus_plugin_wrapper(const char* name, const char* path,
                                      const char* config, const char* section,
                                      int32_t active) {
  // is_blank covers both a missing text and one of white space only, e.g. " \t".
  if (is_blank(name) || is_blank(path) || is_blank(config) ||
      is_blank(section)) {
    koxLog(1, "Cannot create plugin wrapper with invalid parameters");
    return nullptr;
  }
  bus_plugin* plugin = nullptr;
  try {
    plugin = new bus_plugin;
    plugin->name = name;
    plugin->path = path;
    plugin->config = config;
    plugin->section = section;
  } catch (const std::bad_alloc&) {
    // Hosts get the documented nullptr and carry on, as for bad texts.
    delete plugin;
    return nullptr;
  }
  // module stays nullptr, so configure_bus_plugin refuses this record until reload_bus_plugin
  // loads a library from its path.
  plugin->active = active;
  return plugin;
}

KoxStatus set_bus_plugin_config(bus_plugin* plugin, const char* config,
                                const char* section) {
  if (plugin == nullptr || config == nullptr || section == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  // If copying section fails, config already holds the new text.
  try {
    plugin->config = config;
    plugin->section = section;
  } catch (const std::bad_alloc&) {
    // The documented 8: a host (plughost) says why and unloads the plug-in.
    return KOX_OUT_OF_RESOURCES;
  }
  return KOX_OK;
}

KoxStatus configure_bus_plugin(bus_plugin* plugin) {
  // Checked here so Configure always has a library to search.
  if (plugin == nullptr || plugin->module == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  return Configure(plugin);
}

KoxStatus get_bus_plugin_entries(bus_plugin* plugin,
                                 const bus_plugin_entry** rows,
                                 uint64_t* count) {
  if (plugin == nullptr || rows == nullptr || count == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  *rows = plugin->entries.empty() ? nullptr : plugin->entries.data();
  *count = plugin->entries.size();
  return KOX_OK;
}

KoxStatus register_bus_plugin_callbacks(KoxSession* session,
                                        bus_plugin* plugin) {
  return CallSessionExport(
      session, plugin, "register_bus_plugin_callbacks", "register_callbacks",
      "(%s) Function (%s) does not exist! Cannot register callbacks from "
      "plugin.",
      "(%s) Failed to register callbacks from plugin!. RC = %d");
}

KoxStatus unregister_bus_plugin_callbacks(KoxSession* session,
                                          bus_plugin* plugin) {
  return CallSessionExport(
      session, plugin, "unregister_bus_plugin_callbacks",
      "unregister_callbacks",
      "(%s) Function (%s) does not exist! Cannot unregister callbacks from "
      "plugin.",
      "(%s) Failed to unregister callbacks from plugin!. RC = %d");
}

KoxStatus unload_bus_plugin(bus_plugin* plugin, int free_record) {
  static constexpr char kTag[] = "unload_bus_plugin";
  if (plugin == nullptr) return KOX_INVALID_ARGUMENT;
  KoxStatus result = KOX_OK;
  // The rows point into the library: they go with it.
  plugin->entries.clear();
  plugin->entries.shrink_to_fit();
  if (plugin->module != nullptr) {
    // Points into the record's path, which lives until the record is deleted below.
    const char* path = plugin->path.c_str();
    koxLog(2, "(%s) unloading plugin (%s).", kTag, path);
    // The unload export is optional; its failure is only logged and does not change the result.
    if (auto unload = Export<bus_plugin_unload>(*plugin, "unload")) {
      KoxStatus rc = unload();
      if (rc != KOX_OK) {
        koxLog(2, "(%s) Failed to execute unload for (%s). Reason (%s).", kTag,
               path, koxError2Txt(rc));
      }
    }
    // A failed release still gives KOX_ERROR, and the handle is forgotten and the record freed as
    // asked all the same.
    if (!plat::FreeLibrary(plugin->module)) {
      koxLog(2, "(%s) Failed to unload library handle for (%s).", kTag, path);
      result = KOX_ERROR;
    }
    plugin->module = nullptr;
  }
  // With free_record 0 the record survives for reload_bus_plugin.
  if (free_record) delete plugin;
  return result;
}

KoxStatus reload_bus_plugin(bus_plugin* plugin, const char* config,
                            const char* section, int32_t active) {
  static constexpr char kTag[] = "reload_bus_plugin";
  if (plugin == nullptr || config == nullptr || section == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  // For flags of 0 and 1 one flip makes them equal: active 1 with a flag of 0 becomes 1.
  if (active != plugin->active) toggle_bus_plugin_active(plugin);
  // A failed unload stops the reload before anything is loaded again.
  KoxStatus rc = unload_bus_plugin(plugin, 0);
  if (rc != KOX_OK) return rc;
  // Cleared so an inactive reload leaves no stale config or section for describe_bus_plugin and
  // the accessors.
  plugin->config.reset();
  plugin->section.reset();
  const char* path = plugin->path.c_str();
  plugin->module = load_plugin_library(path);
  if (plugin->module == nullptr) {
    char reason[kReasonSize];
    format_last_error(reason, sizeof reason);
    koxLog(1, "(%s) Could not reload plugin lib (%s). Reason (%s)", kTag, path,
           reason);
    return KOX_ERROR;
  }
  koxLog(1, "(%s) Reloaded plugin (%s) successfully.", kTag, path);
  // Inactive: the library is loaded but not configured, and the rows stay empty from the unload.
  if (plugin->active == 0) return KOX_OK;
  rc = set_bus_plugin_config(plugin, config, section);
  if (rc != KOX_OK) return rc;
  // Configure is called directly because the module was just checked to be loaded.
  return Configure(plugin);
}

KoxStatus describe_bus_plugin(bus_plugin* plugin, PDS* pds) {
  if (plugin == nullptr || pds == nullptr) return KOX_INVALID_ARGUMENT;
  pdsPut_INT(pds, "active", plugin->active);
  pdsPut_PCH(pds, "name", plugin->name.c_str());
  pdsPut_PCH(pds, "path", plugin->path.c_str());
  pdsPut_PCH(pds, "config", Text(plugin->config));
  pdsPut_PCH(pds, "section", Text(plugin->section));
  return KOX_OK;
}

int32_t toggle_bus_plugin_active(bus_plugin* plugin) {
  if (plugin == nullptr) return 0;
  // XOR with 1 flips only the lowest bit: 0 to 1, 1 to 0, 2 to 3.
  plugin->active ^= 1;
  return plugin->active;
}

KoxStatus release_bus_plugin(bus_plugin* plugin) {
  // The count never drops below 0: a release at 0 is refused.
  if (plugin == nullptr || plugin->use_count <= 0) {
    return KOX_INVALID_ARGUMENT;
  }
  plugin->use_count--;
  return KOX_OK;
}

const char* bus_plugin_name(const bus_plugin* plugin) {
  return plugin != nullptr ? plugin->name.c_str() : nullptr;
}
const char* bus_plugin_path(const bus_plugin* plugin) {
  return plugin != nullptr ? plugin->path.c_str() : nullptr;
}
const char* bus_plugin_config(const bus_plugin* plugin) {
  return plugin != nullptr ? Text(plugin->config) : nullptr;
}
const char* bus_plugin_section(const bus_plugin* plugin) {
  return plugin != nullptr ? Text(plugin->section) : nullptr;
}
int32_t bus_plugin_use_count(const bus_plugin* plugin) {
  return plugin != nullptr ? plugin->use_count : 0;
}
int32_t bus_plugin_active(const bus_plugin* plugin) {
  return plugin != nullptr ? plugin->active : 0;
}
void set_bus_plugin_constructor(bus_plugin* plugin,
                                message_constructor constructor) {
  if (plugin != nullptr) plugin->constructor = constructor;
}

plat::LibraryHandle load_plugin_library(const char* path) {
  // A null path goes to plat::LoadLibrary as is, with no suffix added.
  if (path == nullptr) return plat::LoadLibrary(nullptr);
  // E.g. "bus.SO" and "bus.dll" load as given, "bus" loads "bus.so", and "bus.so.1" loads
  // "bus.so.1.so" since its last extension is "1".
  if (has_extension(path, "so", 2) || has_extension(path, "dll", 3)) {
    return plat::LoadLibrary(path);
  }
  std::string with_suffix;
  try {
    // Joining the texts can throw bad_alloc.
    with_suffix = std::string(path) + kLibrarySuffix;
  } catch (const std::bad_alloc&) {
    // Not loaded, like any load failure: callers log why and go on.
    return nullptr;
  }
  return plat::LoadLibrary(with_suffix.c_str());
}

char* format_last_error(char* buffer, std::size_t size) {
  // Size 0 would leave no room for the terminator.
  if (buffer == nullptr || size == 0) return nullptr;
  plat::LastLibraryError(buffer, size);
  return buffer;
}

int is_blank(const char* text) {
  if (text == nullptr) return 1;
  for (const char* p = text; *p != '\0'; ++p) {
    // The unsigned char cast keeps negative char values out of isspace; the empty text also yields
    // 1.
    if (!std::isspace(static_cast<unsigned char>(*p))) return 0;
  }
  return 1;
}

int has_extension(const char* path, const char* extension, std::size_t length) {
  if (path == nullptr || extension == nullptr) return 0;
  // The last "." anywhere in the path counts: with no dot the result is 0, and for "lib.d/x" the
  // text compared is "d/x".
  const char* dot = std::strrchr(path, '.');
  // The text after the dot must have exactly `length` characters, so "x.dll" fails against ("so",
  // 2) before any character is compared; `extension` must hold at least `length` characters.
  if (dot == nullptr || std::strlen(dot + 1) != length) return 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(dot[1 + i])) !=
        std::tolower(static_cast<unsigned char>(extension[i]))) {
      return 0;
    }
  }
  return 1;
}

}  // namespace kox::plughost
