// Test support: metric definitions under every on/off of their three
// switches, as a configuration of the plug-in.
#ifndef METRICBASE_TESTS_SWITCHES_H_
#define METRICBASE_TESTS_SWITCHES_H_

#include <string>
#include <vector>

namespace metricbase::test {

// The three switches of a metric definition.
struct Switches {
  bool publish_qos;
  bool publish_baseline;
  bool alarm;

  // The source only this combination's definition matches: "s" and the
  // switches as digits, "s101" for publish_qos and alarm on.
  std::string Source() const {
    return std::string("s") + (publish_qos ? '1' : '0') +
           (publish_baseline ? '1' : '0') + (alarm ? '1' : '0');
  }
};

// Every combination of the switches, all off first.
inline std::vector<Switches> AllSwitches() {
  std::vector<Switches> all;
  for (int bits = 0; bits < 8; ++bits) {
    all.push_back({(bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0});
  }
  return all;
}

// The probe with one definition of QOS_CPU per combination of the
// switches, each for the source of its combination, with the static rule
// "over 90"; its alarm texts are "<source> high" and "<source> ok".
inline std::string SwitchesConfig(const std::string& probe) {
  auto yes_no = [](bool on) { return on ? "yes" : "no"; };
  std::string definitions;
  for (const Switches& s : AllSwitches()) {
    const std::string source = s.Source();
    definitions += "         <" + source + ">\n" +
                   "            qos_name = QOS_CPU\n" +
                   "            qos_source = " + source + "\n" +
                   "            qos_target = total\n" +
                   "            publish_qos = " + yes_no(s.publish_qos) + "\n" +
                   "            publish_baseline = " +
                   yes_no(s.publish_baseline) + "\n" +
                   "            alarm = " + yes_no(s.alarm) + "\n" +
                   "            <alarms>\n" +
                   "               <high>\n" +
                   "                  thresh_type = static\n" +
                   "                  threshold = 90\n" +
                   "                  severity = 4\n" +
                   "                  operator = G\n" +
                   "                  custom_message = " + source + " high\n" +
                   "                  custom_clear_message = " + source +
                   " ok\n" +
                   "               </high>\n" +
                   "            </alarms>\n" +
                   "         </" + source + ">\n";
  }
  return "<setup>\n</setup>\n<default_alarms>\n</default_alarms>\n"
         "<spooler-metrics>\n   <policy_1>\n      <" +
         probe + ">\n" + definitions + "      </" + probe +
         ">\n   </policy_1>\n</spooler-metrics>\n";
}

}  // namespace metricbase::test

#endif  // METRICBASE_TESTS_SWITCHES_H_
