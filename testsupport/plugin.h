// A bus plug-in as a host drives it, for tests and benchmarks: loaded by
// path and configured through the plug-in host library (kox_plugin_host),
// with the test spooler's message constructor, and its rows called
// directly; and the QoS sample a spooler hands to a plug-in.
//
//   kox::test::LoadedPlugin plugin(METRICBASE_PLUGIN_PATH);
//   ASSERT_TRUE(plugin.loaded()) << plugin.error();
//   ASSERT_EQ(plugin.Configure(config_path), 0);
//   std::vector<PDS*> out = plugin.Run(0, {message}, &status);
//
// Programs that use it link kox_shared (the plug-in shares its one copy).
// Not thread-safe.
#ifndef KOX_TESTSUPPORT_PLUGIN_H_
#define KOX_TESTSUPPORT_PLUGIN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kox/pds.h"
#include "message_constructor.h"
#include "pipekit/bus_plugin.h"
#include "plugin_host.h"

namespace kox::test {

class LoadedPlugin {
 public:
  // Loads the library (load_bus_plugin); error() says why when it failed.
  explicit LoadedPlugin(const std::string& path);
  // Unloads it (the plug-in's unload, then the library) and frees the
  // record.
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  bool loaded() const { return record_ != nullptr && record_->module; }
  const std::string& error() const { return error_; }

  // Configures the plug-in with the file and section, loading the library
  // again first when Unload released it (reload_bus_plugin). The host's
  // status: 0, or 1 when the plug-in refused.
  int Configure(const std::string& config, const std::string& section = "setup",
                message_constructor constructor = &spoolhost::MakeMessage);
  // The plug-in's unload (it saves what it keeps), then the library is
  // released and the rows forgotten (unload_bus_plugin).
  void Unload();

  uint64_t row_count() const { return rows_count_; }
  const bus_plugin_entry& row(uint64_t i) const { return rows_[i]; }
  // Runs a row on the messages (which it takes); the out list. *status is
  // the row's result.
  std::vector<PDS*> Run(uint64_t index, std::vector<PDS*> in, int* status);

  // An export of the loaded library (nullptr when missing), for tests of
  // the plug-in's own entry points.
  template <typename Function>
  Function Export(const char* name) const {
    return loaded() ? reinterpret_cast<Function>(
                          plat::FindSymbol(record_->module, name))
                    : nullptr;
  }
  bus_plugin* record() const { return record_; }

 private:
  bus_plugin* record_ = nullptr;
  std::string error_;
  const bus_plugin_entry* rows_ = nullptr;
  uint64_t rows_count_ = 0;
};

// A QoS sample as a spooler hands it to a plug-in: "subject" QOS_MESSAGE,
// "prid", "met_id", "dev_id" DEV1 and "udata" holding "qos" QOS_CPU,
// "source", "target" total, "sampletime", "samplevalue" and "samplerate"
// 60. The probe "koxqos" is the one the metricbase.cfg fixture
// configures. The caller frees it.
PDS* QosSampleMessage(const char* met_id, double value, int64_t time,
                      const char* source = "web1",
                      const char* prid = "koxqos");

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_PLUGIN_H_
