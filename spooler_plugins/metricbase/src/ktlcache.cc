/*
 * Answers questions about a metric from files of the local store. Each lookup checks the id,
 * builds the store folder plus id plus suffix as the path, reads the whole file into memory and
 * scans it for one key. The item's name takes two lookups: the ".met" file gives a ci_id, which
 * then names the ".ci" file holding "ci_name".
 */
#include "ktlcache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kox/internal/regular_file.h"
#include "text_util.h"

namespace metricbase {
namespace {

constexpr char kStoreDir[] = "../ktlcache/";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct Freer {
  void operator()(char* p) const { std::free(p); }
};

int LookUp(const char* id, const char* suffix, const char* key, char** out) {
  if (!is_safe_file_id(id)) return 4;
  std::string path = std::string(kStoreDir) + id + suffix;
  return read_ktlcache_record(path.c_str(), key, out);
}

}  // namespace

int find_ktlcache_record(const char* key, const char* buffer, size_t length,
                         char** out) {
  if (buffer == nullptr || length == 0 || buffer[0] == '\0') return 3;
  if (key == nullptr || out == nullptr) return 4;
  const char* p = buffer;
  const char* end = buffer + length;
  const char* candidate_key = nullptr;
  // The counter steps 0..3 for each string: for "ci_id", T, S, "abc", the key is string 0 and
  // "abc" string 3 of the group.
  for (int string_in_group = 0; p < end;
       string_in_group = (string_in_group + 1) % 4) {
    const auto* nul = static_cast<const char*>(
        std::memchr(p, '\0', static_cast<size_t>(end - p)));
    if (nul == nullptr) break;  // a last string without its NUL
    if (string_in_group == 0) candidate_key = p;
    // candidate_key was set by string 0 of this group before string 3 is reached, and it ends at
    // its own NUL.
    if (string_in_group == 3 && std::strcmp(candidate_key, key) == 0) {
      // The copy takes the NUL too: "abc" needs 4 bytes.
      size_t size = static_cast<size_t>(nul - p) + 1;
      auto* copy = static_cast<char*>(std::malloc(size));
      if (copy == nullptr) return 8;
      std::memcpy(copy, p, size);
      *out = copy;
      return 0;
    }
    p = nul + 1;
  }
  return 4;
}

int read_ktlcache_record(const char* path, const char* key, char** out) {
  if (path == nullptr) return 4;
  // The store's files are the library's own: only a regular file is one
  // (a folder, FIFO or device is not, and is refused without waiting on
  // it), and none is read through a link.
  std::unique_ptr<std::FILE, FileCloser> file(_koxReadRegularStream(path));
  if (file == nullptr) return 4;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return 1;
  long size = std::ftell(file.get());
  if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return 1;
  // An empty file answers 3 before any buffer is allocated.
  if (size == 0) return 3;
  std::unique_ptr<char, Freer> data(
      static_cast<char*>(std::malloc(static_cast<size_t>(size))));
  if (data == nullptr) return 8;
  if (std::fread(data.get(), 1, static_cast<size_t>(size), file.get()) !=
      static_cast<size_t>(size))
    return 1;
  // No NUL is added after the data; the scan stays inside `size` bytes by its memchr bounds alone.
  return find_ktlcache_record(key, data.get(), static_cast<size_t>(size), out);
}

int ktlcache_ci_metric_type(const char* met_id, char** out) {
  return LookUp(met_id, ".met", "ci_metric_type", out);
}

int ktlcache_ci_id(const char* met_id, char** out) {
  return LookUp(met_id, ".met", "ci_id", out);
}

int ktlcache_ci_name(const char* met_id, char** out) {
  char* ci_id = nullptr;
  // Any failure of the first lookup becomes 4, whatever its own code was.
  if (ktlcache_ci_id(met_id, &ci_id) != 0) return 4;
  // Frees the ci_id once the second lookup has used it as a file id.
  std::unique_ptr<char, Freer> owned(ci_id);
  return LookUp(ci_id, ".ci", "ci_name", out);
}

}  // namespace metricbase
