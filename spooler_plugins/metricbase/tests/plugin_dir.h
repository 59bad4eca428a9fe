// Test support: a temporary folder laid out as the plug-in's host sees it
// ("work" is the working directory, so "../metrics/" and "../ktlcache/"
// lead to folders of the temporary one), and a log file that the test
// reads back.
#ifndef METRICBASE_TESTS_PLUGIN_DIR_H_
#define METRICBASE_TESTS_PLUGIN_DIR_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kox/log.h"
#include "kox/pds.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace metricbase::test {

struct PdsDeleter {
  void operator()(PDS* pds) const { pdsDelete(pds); }
};
using UniquePds = std::unique_ptr<PDS, PdsDeleter>;

// One element in its byte form: key, type and size as decimal texts, data.
inline std::string Element(const std::string& key, int type,
                           const std::string& data) {
  return key + '\0' + std::to_string(type) + '\0' +
         std::to_string(data.size()) + '\0' + data;
}
inline std::string TextElement(const std::string& key,
                               const std::string& text) {
  return Element(key, PDS_PCH, text + '\0');
}

// Little-endian record-file bytes: header, then one unread record per PDS.
inline std::string RecordFile(std::initializer_list<std::string> records) {
  auto le = [](uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  std::string out = le(16, 8) + le(records.size(), 8);
  for (const std::string& r : records) out += le(1, 4) + le(r.size(), 4) + r;
  return out;
}

class PluginDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directories(dir_.path() / "work");
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path() / "work");
    log_path_ = dir_.File("test.log");
    ASSERT_EQ(koxLogSet(log_path_.c_str(), "metricbase", 15, 0), 0);
  }
  void TearDown() override {
    koxLogClose();
    std::filesystem::current_path(saved_cwd_);
  }

  std::string Log() const { return kox::test::ReadFile(log_path_); }
  bool Logged(const std::string& text) const {
    return Log().find(text) != std::string::npos;
  }
  std::string Path(const std::string& relative) const {
    return dir_.File(relative);
  }

  kox::test::TempDir dir_;

 private:
  std::filesystem::path saved_cwd_;
  std::string log_path_;
};

}  // namespace metricbase::test

#endif  // METRICBASE_TESTS_PLUGIN_DIR_H_
