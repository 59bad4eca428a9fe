// What the hub answers: hub and robot lists, subscriptions.
#include <string>

#include "roles.h"

namespace kox::standin {

namespace {

// Concatenates the values as PDS elements, keeping their given order.
std::string EncodeValues(const std::vector<Value>& values) {
  std::string pds;
  for (const Value& value : values)
    AppendElement(&pds, value.key, value.type, value.data);
  return pds;
}

// Appends one PDS entry to table bytes.
void AppendEntry(std::string* table, int* index, std::string_view entry) {
  // Keys each entry by its position as decimal text ("0", "1", ...) and advances *index, so a
  // table's keys run without gaps.
  AppendElement(table, std::to_string((*index)++), kTypePds, entry);
}

long long GetHubs(const Request&, ServiceState& state, Values* reply) {
  std::string table;
  int index = 0;
  // Each entry holds "addr" first, then the hub's script values. state.script is read without a
  // check, so it must be set.
  for (const ListEntry& hub : state.script->hubs) {
    std::string entry;
    AppendText(&entry, "addr", hub.addr);
    entry += EncodeValues(hub.values);
    AppendEntry(&table, &index, entry);
  }
  reply->Set(Value{"hublist", kTypePdsTable, table});
  return 0;
}

// The robots of the hub the request was sent to (its header "addr"), each
// with its probes when "detail" is not 0.
long long GetRobots(const Request& request, ServiceState& state,
                    Values* reply) {
  const Element* addr = request.Header("addr");
  // Without a header "addr" the hub is the empty text, which matches only robots whose owner is
  // empty.
  std::string_view hub = addr != nullptr ? DataText(*addr) : "";
  const Element* detail_element = request.Data("detail");
  std::int64_t detail = 0;
  // A "detail" that is not an integer gives 3; an absent one counts as 0.
  if (detail_element != nullptr && !DataInt(*detail_element, &detail)) return 3;
  std::string table;
  int index = 0;
  for (const ListEntry& robot : state.script->robots) {
    if (robot.owner != hub) continue;
    std::string entry;
    AppendText(&entry, "addr", robot.addr);
    entry += EncodeValues(robot.values);
    std::string probes;
    int probe_index = 0;
    // Probe keys restart at "0" for each robot. With detail 0 nothing is added, so probe_index
    // stays 0 and the robot gets no "probelist".
    for (const ListEntry& probe : state.script->probes) {
      if (detail != 0 && probe.owner == robot.addr)
        AppendEntry(&probes, &probe_index, EncodeValues(probe.values));
    }
    if (probe_index > 0)
      AppendElement(&entry, "probelist", kTypePdsTable, probes);
    AppendEntry(&table, &index, entry);
  }
  reply->Set(Value{"robotlist", kTypePdsTable, table});
  return 0;
}

// "subscribe" and "attach": the hub grants the bulk size asked for.
long long Subscribe(const Request& request, ServiceState&, Values* reply) {
  std::string name;
  long long bulk_size = 1;
  if (!SubscriptionOf(request, &name, &bulk_size) ||
      request.Data("id") == nullptr) {
    return 3;
  }
  // The granted size is echoed only when the request asked for one, and it is the value after
  // SubscriptionOf's clamp: asking for 0 gets 1.
  if (request.Data("bulk_size") != nullptr)
    reply->SetInt("bulk_size", bulk_size);
  return 0;
}

constexpr CommandEntry kRows[] = {
    {"hub", "gethubs", GetHubs},
    {"hub", "getrobots", GetRobots},
    {"hub", "subscribe", Subscribe},
    {"hub", "attach", Subscribe},
};

}  // namespace

bool SubscriptionOf(const Request& request, std::string* name,
                    long long* bulk_size) {
  const Element* queue = request.Data("attach");
  const Element* subject = request.Data("subject");
  // "attach" names a queue and takes precedence over "subject" when both are sent.
  const Element* named = queue != nullptr ? queue : subject;
  if (named == nullptr) return false;
  *name = std::string(DataText(*named));
  std::int64_t size = 1;
  const Element* size_element = request.Data("bulk_size");
  // An absent size, a non-integer size or a size below 1 all become 1.
  if (size_element == nullptr || !DataInt(*size_element, &size) || size < 1)
    size = 1;
  *bulk_size = size;
  return true;
}

std::span<const CommandEntry> HubCommands() { return kRows; }

}  // namespace kox::standin
