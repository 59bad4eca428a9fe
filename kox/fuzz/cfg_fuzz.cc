// Feeds one file to the configuration reader, then checks that the saved
// layout reads back to the same text, before and after a few edits, and
// runs the line classifiers on every line with small outputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "cfg/cfg_handle.h"
#include "cfg/cfg_io.h"
#include "kox/cfg.h"
#include "kox/csl.h"

namespace {

// Larger inputs only make the saved texts slower to compare.
constexpr std::size_t kMaxInput = 16 * 1024;

// A scratch folder for the input file, removed when the process ends.
char g_dir[4096];

void RemoveScratch() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

const std::string& InputPath() {
  // Never destroyed: the exit handler still runs after static destructors.
  static const std::string* path = [] {
    std::string dir =
        (std::filesystem::temp_directory_path() / "cfg-fuzz-XXXXXX").string();
    if (dir.size() >= sizeof(g_dir) || ::mkdtemp(dir.data()) == nullptr)
      std::abort();
    std::memcpy(g_dir, dir.c_str(), dir.size() + 1);
    std::atexit(RemoveScratch);
    return new std::string(dir + "/input.cfg");
  }();
  return *path;
}

// The text a save of handle writes.
std::string Saved(CfgHandle* handle) {
  handle->dirty = 1;
  if (cfgSync(handle) != 1) std::abort();
  return kox::cfg::_cfgWriterMemoryBuffer(handle->writer);
}

CfgHandle* FromText(const std::string& text) {
  return kox::cfg::_cfgNew("saved", kox::cfg::_cfgReaderMemoryNew(text.c_str()),
                           kox::cfg::_cfgWriterMemoryNew(nullptr, 0));
}

// The saved text must read back to a tree that saves to the same text.
void CheckStable(const std::string& saved) {
  CfgHandle* again = FromText(saved);
  if (again == nullptr || Saved(again) != saved) std::abort();
  cfgClose(again);
}

void Classify(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    char key[8];
    char value[8];
    char name[8];
    _cfgKeyValuePair(line.c_str(), key, sizeof(key), value, sizeof(value));
    _cfgSecExtract(line.c_str(), name, sizeof(name));
    _cfgKeyExtract(line.c_str(), key, sizeof(key));
    _cfgValExtract(line.c_str(), value, sizeof(value));
    _cfgSecMatchStart(line.c_str(), "a");
    _cfgSecMatchEnd(line.c_str(), "a");
    _cfgKeyMatch(line.c_str(), "k");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string& path = InputPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  CfgHandle* handle =
      kox::cfg::_cfgNew(path.c_str(), kox::cfg::_cfgReaderFileNew(nullptr),
                        kox::cfg::_cfgWriterMemoryNew(nullptr, 0));
  if (handle == nullptr) std::abort();
  CheckStable(Saved(handle));

  CslTable sections = cfgSectionList(handle, nullptr, 1);
  for (int i = 0; sections != nullptr && sections[i] != nullptr && i < 16;
       ++i) {
    cslTblFree(cfgKeyList(handle, sections[i]));
    cslTblFree(cfgListRead(handle, sections[i]));
    std::free(cfgKeyRead(handle, sections[i], "k"));
  }
  if (sections != nullptr && sections[0] != nullptr) {
    std::string first = sections[0];
    cfgSectionCopy(handle, first.c_str(), "/copy/inside");
    cfgSectionCopy(handle, first.c_str(), "plain");
    cfgSectionCopy(handle, first.c_str(), (first + "/self").c_str());
    cfgKeyWrite(handle, first.c_str(), "k", "v = w");
    cfgSectionMoveLast(handle, first.c_str());
    cfgSectionRename(handle, first.c_str(), "renamed");
    cfgSectionDelete(handle, "/plain");
  }
  cslTblFree(sections);
  CheckStable(Saved(handle));
  cfgClose(handle);

  Classify(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
