// Configuration fixtures: the files of testsupport/fixtures/, read as they
// are by the tests, the benchmarks and the demo (scripts/demo.sh).
//
//   metricbase.cfg  the baseline plug-in's configuration: the probe
//                   "koxqos" publishes QOS_CPU of every source with target
//                   "total" (QoS and baselines) and raises an alarm of
//                   severity 4, "CPU high", over 90, cleared by "CPU ok".
#ifndef KOX_TESTSUPPORT_FIXTURES_H_
#define KOX_TESTSUPPORT_FIXTURES_H_

#include <filesystem>
#include <string>

namespace kox::test {

// The path of the fixture file `name` in the source tree. Read it or copy
// it; a test that lets a program change its configuration copies it first.
std::filesystem::path FixturePath(const std::string& name);

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_FIXTURES_H_
