// The bus_plugin record and its operations, on the test plug-in.
#include "plugin_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kox/init.h"
#include "kox/pds.h"
#include "kox/session.h"
#include "testsupport/env_guard.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace kox::plughost {
namespace {

const std::string kPlugin = std::string(TEST_PLUGIN_DIR) + "/test_plugin";
const std::string kBarePlugin =
    std::string(TEST_PLUGIN_DIR) + "/test_plugin_bare";

// Collects the names of the rows the last configure call stored in the record.
std::vector<std::string> RowNames(bus_plugin* plugin) {
  const bus_plugin_entry* rows = nullptr;
  // Starting at 99 means a call that never set the count would not pass for an empty table.
  uint64_t count = 99;
  EXPECT_EQ(get_bus_plugin_entries(plugin, &rows, &count), KOX_OK);
  std::vector<std::string> names;
  for (uint64_t i = 0; i < count; ++i) names.push_back(rows[i].name);
  return names;
}

// The plug-in writes its trace into the working directory.
class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plug-in writes test_plugin.trace into the working directory, so each test runs in its
    // own temporary folder. TearDown restores the old folder so that later tests do not run in a
    // removed one.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  std::string Trace() { return test::ReadFile(dir_.File("test_plugin.trace")); }

  test::TempDir dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(PluginHostTest, ConfigureKeepsTheRowsOfTheLastRun) {
  bus_plugin* plugin = nullptr;
  ASSERT_EQ(load_bus_plugin(kPlugin.c_str(), &plugin), KOX_OK);
  EXPECT_EQ(bus_plugin_name(plugin), kPlugin);
  EXPECT_EQ(bus_plugin_path(plugin), kPlugin);
  // A fresh load starts with use count 1 and active 1, and with no configuration until
  // set_bus_plugin_config is called.
  EXPECT_EQ(bus_plugin_use_count(plugin), 1);
  EXPECT_EQ(bus_plugin_active(plugin), 1);
  EXPECT_EQ(bus_plugin_config(plugin), nullptr);

  ASSERT_EQ(set_bus_plugin_config(plugin, "a.cfg", "basic"), KOX_OK);
  ASSERT_EQ(configure_bus_plugin(plugin), KOX_OK);
  EXPECT_EQ(RowNames(plugin),
            (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_EQ(set_bus_plugin_config(plugin, "a.cfg", "setup"), KOX_OK);
  ASSERT_EQ(configure_bus_plugin(plugin), KOX_OK);
  EXPECT_EQ(RowNames(plugin),
            (std::vector<std::string>{"on_message_mark", "on_interval_tick"}));
  // A refused configuration leaves no rows behind.
  ASSERT_EQ(set_bus_plugin_config(plugin, "a.cfg", "refuse"), KOX_OK);
  // A refusal also clears the rows of the earlier successful "setup" run.
  EXPECT_EQ(configure_bus_plugin(plugin), KOX_ERROR);
  EXPECT_TRUE(RowNames(plugin).empty());

  // Unloading forgets the rows, which pointed into the library.
  ASSERT_EQ(set_bus_plugin_config(plugin, "a.cfg", "setup"), KOX_OK);
  ASSERT_EQ(configure_bus_plugin(plugin), KOX_OK);
  // Unloading with 0 leaves the record usable, as the calls that follow show; every test ends each
  // record with an unload that passes 1.
  EXPECT_EQ(unload_bus_plugin(plugin, 0), KOX_OK);
  EXPECT_TRUE(RowNames(plugin).empty());
  // With the module gone, configure fails before reaching the library, so it adds no trace line.
  EXPECT_EQ(configure_bus_plugin(plugin), KOX_INVALID_ARGUMENT);  // no module
  EXPECT_EQ(unload_bus_plugin(plugin, 1), KOX_OK);
  // One configureEx line for each configure call that reached the library, including the refused
  // one, and a single unload line even though unload is called twice.
  EXPECT_EQ(Trace(),
            "configureEx a.cfg basic host no-constructor\n"
            "configureEx a.cfg setup host no-constructor\n"
            "configureEx a.cfg refuse host no-constructor\n"
            "configureEx a.cfg setup host no-constructor\n"
            "unload messages=0 ticks=0\n");
}

TEST_F(PluginHostTest, ReloadWithActiveZeroConfiguresNothing) {
  bus_plugin* plugin = nullptr;
  ASSERT_EQ(load_bus_plugin_ex(kPlugin.c_str(), "named", 1, &plugin), KOX_OK);
  EXPECT_STREQ(bus_plugin_name(plugin), "named");
  ASSERT_EQ(set_bus_plugin_config(plugin, "a.cfg", "basic"), KOX_OK);
  ASSERT_EQ(configure_bus_plugin(plugin), KOX_OK);

  // With active 0 the module stays loaded, but nothing is configured and no configuration is kept.
  ASSERT_EQ(reload_bus_plugin(plugin, "b.cfg", "setup", 0), KOX_OK);
  EXPECT_EQ(bus_plugin_active(plugin), 0);
  EXPECT_NE(plugin->module, nullptr);
  EXPECT_TRUE(RowNames(plugin).empty());
  EXPECT_EQ(bus_plugin_config(plugin), nullptr);

  // With active 1 the reload configures with the new file and section; "setup" gives 2 rows.
  ASSERT_EQ(reload_bus_plugin(plugin, "b.cfg", "setup", 1), KOX_OK);
  EXPECT_EQ(bus_plugin_active(plugin), 1);
  EXPECT_STREQ(bus_plugin_config(plugin), "b.cfg");
  EXPECT_EQ(RowNames(plugin).size(), 2u);
  EXPECT_EQ(reload_bus_plugin(plugin, nullptr, "setup", 1),
            KOX_INVALID_ARGUMENT);

  // describe_bus_plugin writes the record's fields into the PDS by name; each pdsGet returns 0
  // when the key is found.
  PDS* pds = pdsCreate();
  ASSERT_EQ(describe_bus_plugin(plugin, pds), KOX_OK);
  char* text = nullptr;
  int32_t active = -1;
  EXPECT_EQ(pdsGet_INT(pds, "active", &active), 0);
  EXPECT_EQ(active, 1);
  ASSERT_EQ(pdsGet_CPCH(pds, "section", &text), 0);
  EXPECT_STREQ(text, "setup");
  ASSERT_EQ(pdsGet_CPCH(pds, "name", &text), 0);
  EXPECT_STREQ(text, "named");
  pdsDelete(pds);
  EXPECT_EQ(describe_bus_plugin(plugin, nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(unload_bus_plugin(plugin, 1), KOX_OK);
}

TEST_F(PluginHostTest, CallbackRegistration) {
  bus_plugin* plugin = nullptr;
  bus_plugin* bare = nullptr;
  ASSERT_EQ(load_bus_plugin(kPlugin.c_str(), &plugin), KOX_OK);
  ASSERT_EQ(load_bus_plugin(kBarePlugin.c_str(), &bare), KOX_OK);
  test::EnvGuard env;
  env.Set("KOX_CONTROLLER_PORT", "1");  // no controller: no waiting
  // koxInit is called before a session is made, and koxEnd only after the session is freed.
  ASSERT_EQ(koxInit(), 0);
  KoxSession* session = koxSessionNew();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(register_bus_plugin_callbacks(session, plugin), KOX_OK);
  EXPECT_EQ(unregister_bus_plugin_callbacks(session, plugin), KOX_OK);
  // The bare library lacks the callback and configure exports, so register, unregister and
  // configure each report KOX_NOT_FOUND, and none of them reaches the trace.
  EXPECT_EQ(register_bus_plugin_callbacks(session, bare), KOX_NOT_FOUND);
  EXPECT_EQ(unregister_bus_plugin_callbacks(session, bare), KOX_NOT_FOUND);
  EXPECT_EQ(configure_bus_plugin(bare), KOX_NOT_FOUND);
  EXPECT_EQ(register_bus_plugin_callbacks(session, nullptr),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(unload_bus_plugin(bare, 1), KOX_OK);
  EXPECT_EQ(unload_bus_plugin(plugin, 0), KOX_OK);
  // After an unload with 0 there is no module, so registering is rejected as an invalid argument.
  EXPECT_EQ(register_bus_plugin_callbacks(session, plugin),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(unload_bus_plugin(plugin, 1), KOX_OK);
  koxSessionFree(session);
  koxEnd();
  EXPECT_EQ(Trace(),
            "register_callbacks\nunregister_callbacks\n"
            "unload messages=0 ticks=0\n");
}

TEST_F(PluginHostTest, WrappersAndUseCounts) {
  struct Case {
    const char* name;
    const char* path;
    const char* config;
    const char* section;
    bool made;
  } cases[] = {
      {"n", "p", "c", "s", true},      {nullptr, "p", "c", "s", false},
      {"n", " \t", "c", "s", false},   {"n", "p", "", "s", false},
      {"n", "p", "c", nullptr, false},
  };
  for (const Case& c : cases) {
    // A wrapper loads no library. A null name, a blank path, an empty config or a null section
    // each make it fail and return null.
    bus_plugin* plugin =
        create_bus_plugin_wrapper(c.name, c.path, c.config, c.section, 0);
    EXPECT_EQ(plugin != nullptr, c.made);
    if (plugin == nullptr) continue;
    // A wrapper starts at use count 0, so releasing is refused, and the toggle goes from 0 to 1
    // and back to 0.
    EXPECT_EQ(bus_plugin_use_count(plugin), 0);
    EXPECT_EQ(release_bus_plugin(plugin), KOX_INVALID_ARGUMENT);
    EXPECT_EQ(toggle_bus_plugin_active(plugin), 1);
    EXPECT_EQ(toggle_bus_plugin_active(plugin), 0);
    EXPECT_STREQ(bus_plugin_section(plugin), "s");
    // No module is loaded, so configure is rejected.
    EXPECT_EQ(configure_bus_plugin(plugin), KOX_INVALID_ARGUMENT);
    EXPECT_EQ(unload_bus_plugin(plugin, 1), KOX_OK);
  }
  bus_plugin* plugin = nullptr;
  ASSERT_EQ(load_bus_plugin(kPlugin.c_str(), &plugin), KOX_OK);
  // Release takes the use count from 1 down to 0; a second release is refused.
  EXPECT_EQ(release_bus_plugin(plugin), KOX_OK);
  EXPECT_EQ(release_bus_plugin(plugin), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(unload_bus_plugin(plugin, 1), KOX_OK);
  EXPECT_EQ(load_bus_plugin(nullptr, &plugin), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(load_bus_plugin(kPlugin.c_str(), nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(unload_bus_plugin(nullptr, 1), KOX_INVALID_ARGUMENT);
}

TEST(PluginHostTextTest, TextRoutines) {
  struct Case {
    const char* path;
    const char* extension;
    int result;
  } cases[] = {{"a.so", "so", 1},  {"a.SO", "so", 1},    {"a.Dll", "dll", 1},
               {"a.dl", "dll", 0}, {"a", "so", 0},       {"a.so.x", "so", 0},
               {"a.sox", "so", 0}, {"dir.so/a", "so", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(has_extension(c.path, c.extension, std::strlen(c.extension)),
              c.result);
  }
  EXPECT_EQ(is_blank(nullptr), 1);
  EXPECT_EQ(is_blank(""), 1);
  EXPECT_EQ(is_blank(" \t\n"), 1);
  EXPECT_EQ(is_blank(" x"), 0);
  char buffer[8];
  EXPECT_EQ(format_last_error(nullptr, 8), nullptr);
  EXPECT_EQ(format_last_error(buffer, 0), nullptr);
  // A failed library load leaves an error for format_last_error to report.
  EXPECT_EQ(load_plugin_library("/nonexistent/plugin"), nullptr);
  EXPECT_EQ(format_last_error(buffer, sizeof buffer), buffer);
  // A message longer than 7 characters is cut to 7, and the 8th byte holds the terminator.
  EXPECT_EQ(std::strlen(buffer), sizeof buffer - 1);  // cut, terminated
}

}  // namespace
}  // namespace kox::plughost
