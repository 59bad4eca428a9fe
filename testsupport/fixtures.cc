/*
 * Gives the path of a fixture file by joining its name onto the folder the build defines as
 * KOX_TESTSUPPORT_FIXTURES; compilation fails without that definition.
 */
#include "testsupport/fixtures.h"

#ifndef KOX_TESTSUPPORT_FIXTURES
#error "KOX_TESTSUPPORT_FIXTURES must name the folder of the fixture files"
#endif

namespace kox::test {

std::filesystem::path FixturePath(const std::string& name) {
  return std::filesystem::path(KOX_TESTSUPPORT_FIXTURES) / name;
}

}  // namespace kox::test
