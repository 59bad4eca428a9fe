// Discovery of hubs and robots: the filter, its compiled form and the walk.
// The exported calls are in kox/discovery.h; these are the same operations
// without the C boundary.
#ifndef KOX_SRC_DISCOVERY_DISCOVERY_H_
#define KOX_SRC_DISCOVERY_DISCOVERY_H_

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include "kox/csl.h"
#include "kox/pds.h"

namespace kox::discovery {

// The filter keys, in their order.
enum FilterKey {
  kDomain,
  kHubIp,
  kHubName,
  kHubVersion,
  kRobotIp,
  kRobotName,
  kRobotVersion,
  kOsMajor,
  kOsMinor,
  kOsUser1,
  kOsUser2,
  kProbeName,
  kPkgName,
  kPkgVersion,
  kGroup,
  kActive,
  kFilterKeyCount
};
extern const char* const kFilterKeys[kFilterKeyCount];

// Bytes a pattern's translated regular expression may take, its NUL
// included.
inline constexpr std::size_t kExpressionBuffer = 1024;
// Seconds per request when the filter sets no time-out.
inline constexpr int kDefaultTimeout = 10;

struct RegExpFree {
  void operator()(CslRegExp* re) const;
};

// The compiled filter: one expression per key, null for an absent key (it
// matches everything). Lives for one walk.
struct FindFilter {
  std::array<std::unique_ptr<CslRegExp, RegExpFree>, kFilterKeyCount> re;

  // Whether the pattern of `key` matches `subject`.
  bool Matches(FilterKey key, const char* subject) const;
};

// Compiles the patterns of `filter`: 0, or 3 when a pattern is not a text,
// its expression would not fit kExpressionBuffer or does not compile.
int Compile(PDS* filter, FindFilter* out);

// The walk; `report` receives each address.
int Find(PDS* filter, int type,
         const std::function<void(const char* address)>& report);

}  // namespace kox::discovery

#endif  // KOX_SRC_DISCOVERY_DISCOVERY_H_
