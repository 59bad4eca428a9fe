// The library's test-alarm marker, for the project's own alarm sender,
// which links kox_static into itself. Not part of the public interface and
// not exported from kox_shared.
#ifndef KOX_INTERNAL_TEST_ALARM_H_
#define KOX_INTERNAL_TEST_ALARM_H_

namespace kox {

// Marks the next configuration-item post of the process as a test alarm:
// its header carries "prid" "TestAlarmProbe" unless the process holds a
// probe id. The post clears the mark.
void _ciSetTestAlarm();

}  // namespace kox

#endif  // KOX_INTERNAL_TEST_ALARM_H_
