// What the hub answers: hub and robot lists, subscriptions.
#include "roles.h"

namespace kox::standin {

namespace {

constexpr CommandEntry kRows[] = {
    {"", "", nullptr},  // no row yet
};

}  // namespace

std::span<const CommandEntry> HubCommands() {
  return std::span<const CommandEntry>(kRows).first(0);
}

}  // namespace kox::standin
