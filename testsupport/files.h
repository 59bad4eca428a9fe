// Whole-file reads and writes for tests.
#ifndef KOX_TESTSUPPORT_FILES_H_
#define KOX_TESTSUPPORT_FILES_H_

#include <fstream>
#include <iterator>
#include <string>

namespace kox::test {

// Writes the bytes as the whole file (binary).
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_FILES_H_
