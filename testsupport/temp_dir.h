// A temporary folder removed with everything in it when the test ends.
#ifndef KOX_TESTSUPPORT_TEMP_DIR_H_
#define KOX_TESTSUPPORT_TEMP_DIR_H_

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kox::test {

// Makes a unique folder under the system temporary directory. When mkdtemp fails, path_ stays
// empty and users must check it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kox-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the folder and everything in it, ignoring errors; an empty path removes nothing.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_TEMP_DIR_H_
