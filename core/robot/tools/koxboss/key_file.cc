// The text-file key reader: one section of "key = value" lines under a
// header line, the lines of the section indented.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd_file.h"
#include "robot_control.h"

namespace kox::boss {

namespace {

namespace plat = kox::plat;

constexpr char kSeparators[] = " ,\t\n";

// The line's words, split at the separators (no empty words).
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(kSeparators, at);
    if (at == std::string::npos) break;
    std::size_t end = line.find_first_of(kSeparators, at);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// Reads the next line, without its newline, into *line; false at the end
// of the file.
bool ReadLine(std::FILE* file, std::string* line) {
  line->clear();
  for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
  }
  return !line->empty();
}

}  // namespace

int ReadKeyFromFile(const char* path, const char* header, const char* key,
                    char* value, std::size_t size) {
  if (value != nullptr && size > 0) value[0] = '\0';
  if (path == nullptr || header == nullptr || key == nullptr ||
      value == nullptr) {
    return 0;
  }
  // Only a regular file is read: a FIFO or a device (one that never ends a
  // line, or never ends) is no file to take a key from.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
      plat::ReadRegularStream(path, plat::AtLink::kFollow), &std::fclose);
  if (file == nullptr) return 0;
  std::string line;
  bool in_section = false;
  while (ReadLine(file.get(), &line)) {
    if (!in_section) {
      in_section = line.compare(0, std::strlen(header), header) == 0;
      continue;
    }
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
    std::vector<std::string> words = Words(line);
    if (words.size() < 3 || words[0] != key || words[1] != "=") continue;
    const std::string& found = words[2];
    // A value cut to the buffer would be another value: none instead.
    if (found.size() >= size || found.size() > 0x7FFFFFFF) return 0;
    std::memcpy(value, found.c_str(), found.size() + 1);
    return static_cast<int>(found.size());
  }
  return 0;
}

}  // namespace kox::boss
