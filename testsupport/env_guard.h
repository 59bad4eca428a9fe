// Sets environment variables for one test and restores them afterwards.
#ifndef KOX_TESTSUPPORT_ENV_GUARD_H_
#define KOX_TESTSUPPORT_ENV_GUARD_H_

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kox::test {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  // Restores in reverse order so a name changed twice gets back its value from before the first
  // change: after Set("A","1") and Set("A","2"), saved_ holds A→old and A→"1", and the reverse
  // pass writes "1" and then old.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    // The value is copied into a string at once, because the pointer from std::getenv may no
    // longer be valid after the next setenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old)
                                  : std::nullopt);
  }
  // One entry for each Set or Unset call, in call order; nullopt means the name was not set before
  // that call.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_ENV_GUARD_H_
