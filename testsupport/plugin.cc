/*
 * Drives one bus plug-in through the plug-in host. The constructor loads the library into a
 * record. Configure gives it a message constructor and configuration, then caches the plug-in's
 * row table. Run calls one row's handler directly, and Unload or the destructor release the
 * plug-in. The row table is cleared on every Configure and Unload, so Run is valid only after a
 * Configure that returned KOX_OK.
 */
#include "testsupport/plugin.h"

#include <cstdlib>

namespace kox::test {

namespace ph = kox::plughost;

LoadedPlugin::LoadedPlugin(const std::string& path) {
  // On failure the record becomes null, so loaded() is false and Configure returns
  // KOX_INVALID_ARGUMENT at once.
  if (ph::load_bus_plugin(path.c_str(), &record_) != KOX_OK) {
    char reason[1024];
    ph::format_last_error(reason, sizeof reason);
    error_ = "could not load " + path + ": " + reason;
    record_ = nullptr;
  }
}

LoadedPlugin::~LoadedPlugin() {
  // Passes 1 where Unload passes 0; per the header this also frees the record.
  if (record_ != nullptr) ph::unload_bus_plugin(record_, 1);
}

int LoadedPlugin::Configure(const std::string& config,
                            const std::string& section,
                            message_constructor constructor) {
  if (record_ == nullptr) return KOX_INVALID_ARGUMENT;
  // Cleared first so that a failed configure leaves no stale table for Run to index.
  rows_ = nullptr;
  rows_count_ = 0;
  ph::set_bus_plugin_constructor(record_, constructor);
  // After Unload the library is gone, so reload_bus_plugin takes the file and section itself and
  // the separate config step is skipped.
  KoxStatus rc =
      loaded() ? ph::set_bus_plugin_config(record_, config.c_str(),
                                           section.c_str())
               : KOX_OK;
  if (rc == KOX_OK) {
    rc = loaded() ? ph::configure_bus_plugin(record_)
                  : ph::reload_bus_plugin(record_, config.c_str(),
                                          section.c_str(), 1);
  }
  if (rc == KOX_OK) ph::get_bus_plugin_entries(record_, &rows_, &rows_count_);
  return rc;
}

void LoadedPlugin::Unload() {
  rows_ = nullptr;
  rows_count_ = 0;
  if (record_ != nullptr) ph::unload_bus_plugin(record_, 0);
}

std::vector<PDS*> LoadedPlugin::Run(uint64_t index, std::vector<PDS*> in,
                                    int* status) {
  PDS** out = nullptr;
  uint64_t out_n = 0;
  *status = rows_[index].handler(in.empty() ? nullptr : in.data(), in.size(),
                                 nullptr, &out, &out_n);
  // The returned array is freed with free after its message pointers are copied out; the messages
  // pass to the caller.
  std::vector<PDS*> result(out, out + out_n);
  std::free(out);
  return result;
}

PDS* QosSampleMessage(const char* met_id, double value, int64_t time,
                      const char* source, const char* prid) {
  PDS* message = pdsCreate();
  pdsPut_PCH(message, "subject", "QOS_MESSAGE");
  pdsPut_PCH(message, "prid", prid);
  pdsPut_PCH(message, "met_id", met_id);
  pdsPut_PCH(message, "dev_id", "DEV1");
  PDS* udata = pdsCreate();
  pdsPut_PCH(udata, "qos", "QOS_CPU");
  pdsPut_PCH(udata, "source", source);
  pdsPut_PCH(udata, "target", "total");
  // Stored as a 32-bit integer, so `time` must fit in int32_t.
  pdsPut_INT(udata, "sampletime", static_cast<int32_t>(time));
  pdsPut_F(udata, "samplevalue", value);
  pdsPut_INT(udata, "samplerate", 60);
  pdsPut_PDS(message, "udata", udata);
  pdsDelete(udata);
  return message;
}

}  // namespace kox::test
