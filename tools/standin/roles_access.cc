// Access checks the controller answers for probes.
#include "roles.h"

namespace kox::standin {

namespace {

constexpr CommandEntry kRows[] = {
    {"", "", nullptr},  // no row yet
};

}  // namespace

std::span<const CommandEntry> AccessCommands() {
  return std::span<const CommandEntry>(kRows).first(0);
}

}  // namespace kox::standin
