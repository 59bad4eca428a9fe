/*
 * Tests alarm evaluation: static and baseline-relative thresholds, raising, repeating and clearing
 * alarms, the map of open alarms, probe-wide clears held until housekeeping takes them, and
 * time-over-threshold (tot) checks over stored sample buckets. Each AlarmTest case adds rules,
 * feeds samples through Evaluate at chosen times, then checks the flattened outgoing messages, the
 * open-alarm map and the log. TotTest stores a sample history into the context's buckets and calls
 * evaluate_tot directly with a one-sample record.
 */
#include "alarms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "alarm_support.h"
#include "kox/log.h"
#include "probe_config.h"

namespace metricbase {
namespace {

using test::AlarmTest;
using test::kHour;
using test::kSunday;
using test::kWeek;
using test::Rule;
using Lines = std::vector<std::string>;
using Messages = std::vector<Lines>;

const int32_t kT = kSunday + 30 * kHour;  // Monday 06:00
const int32_t kTot = kT + 1800;           // windows within one hour

TEST_F(AlarmTest, StaticBreachRepeatAndClear) {
  AddRule({.message = "CPU ${metric_value} over ${threshold_value}",
           .clear = "CPU ok at ${metric_value}"});
  // The default rule's threshold is 80 and its severity 5, as the log line and message levels
  // show, so 70 sends nothing.
  EXPECT_EQ(Evaluate(kT, 70), Messages{});
  EXPECT_TRUE(
      Logged("(Metric Plugin): MCPU 'policy P1' Static critical alarm "
             "not triggered [value 70.000 threshold 80.000]"));

  // The first breach carries the suppression line and renders both values with two decimals in the
  // rule's message.
  EXPECT_EQ(Evaluate(kT + 60, 90),
            (Messages{{"subject=7:alarm", "met_id=7:MCPU",
                       "suppression=7:y+000000000#MCPU-STATIC-P1-0",
                       "supp_key=7:MCPU-STATIC-P1-0",
                       "udata.message=7:CPU 90.00 over 80.00",
                       "udata.level=1:5", "udata.subsys=7:1.1.1"}}));
  EXPECT_TRUE(
      Logged("Static critical alarm triggered [value 90.000 threshold "
             "80.000]"));
  // The open-alarm key joins met_id, threshold type, severity, tot flag, a zero and "p" plus the
  // policy, as OpenAlarmKey traces.
  ASSERT_EQ(string_map_size(open_alarms()), 1u);
  EXPECT_EQ(string_map_exists(open_alarms(), "MCPU_STATIC_5_0_0_pP1"), kMapOk);

  // A repeat is built from the breach that opened the alarm.
  const Lines repeat = {"subject=7:alarm",
                        "prid=7:cpuprobe",
                        "met_id=7:MCPU",
                        "dev_id=7:DEV1",
                        "supp_key=7:MCPU-STATIC-P1-0",
                        "udata.message=7:CPU 90.00 over 80.00",
                        "udata.level=1:5",
                        "udata.subsys=7:1.1.1"};
  // The repeat drops the suppression line, adds prid and dev_id, and keeps the text of the opening
  // breach (90.00), not the current 95.
  EXPECT_EQ(Evaluate(kT + 120, 95), Messages{repeat});
  EXPECT_TRUE(
      Logged("Static critical alarm still triggered [value 95.000 "
             "threshold 80.000]"));

  // The clear has level 0, and its text also substitutes the opening breach's value 90.00 rather
  // than the current 60.
  EXPECT_EQ(Evaluate(kT + 180, 60),
            (Messages{{"subject=7:alarm", "prid=7:cpuprobe", "met_id=7:MCPU",
                       "dev_id=7:DEV1", "supp_key=7:MCPU-STATIC-P1-0",
                       "udata.message=7:CPU ok at 90.00", "udata.level=1:0",
                       "udata.subsys=7:1.1.1"}}));
  EXPECT_EQ(string_map_size(open_alarms()), 0u);
  // With no alarm open, a further sample below the threshold sends nothing.
  EXPECT_EQ(Evaluate(kT + 240, 50), Messages{});
  EXPECT_EQ(counter_get(alarms_sent_counter()) > 0, true);
}

TEST_F(AlarmTest, HighestSeverityOfATypeOnlyAndOneClearPerEvaluation) {
  AddRule({.threshold = 90, .severity = 5});
  AddRule({.threshold = 80, .severity = 3});
  auto levels = [](const Messages& messages) {
    std::vector<std::string> out;
    for (const Lines& m : messages) {
      for (const std::string& line : m) {
        if (line.rfind("udata.level=", 0) == 0) out.push_back(line.substr(12));
      }
    }
    return out;
  };
  // At 95 both rules breach, but only the severity-5 alarm is sent.
  EXPECT_EQ(levels(Evaluate(kT, 95)), std::vector<std::string>{"1:5"});
  EXPECT_FALSE(Logged("minor"));  // the lower rule was not evaluated
  // The severity-3 rule opens its alarm; the raise holds back the clear.
  EXPECT_EQ(levels(Evaluate(kT + 60, 85)), std::vector<std::string>{"1:3"});
  // Both alarms are now open under keys that differ by severity.
  EXPECT_EQ(string_map_size(open_alarms()), 2u);
  // One clear per type and evaluation.
  EXPECT_EQ(levels(Evaluate(kT + 120, 70)), std::vector<std::string>{"1:0"});
  // The first clear closed the severity-5 alarm; the severity-3 one waits for the next evaluation.
  EXPECT_EQ(string_map_exists(open_alarms(), "MCPU_STATIC_3_0_0_pP1"), kMapOk);
  EXPECT_EQ(levels(Evaluate(kT + 180, 70)), std::vector<std::string>{"1:0"});
  EXPECT_EQ(string_map_size(open_alarms()), 0u);
}

TEST_F(AlarmTest, ThresholdsByTypeAndOperator) {
  struct Case {
    Rule rule;
    // Baseline 50 and deviation 5 give the derived thresholds: DYN_PCT 120 gives 50*1.2=60,
    // DYN_SCALAR 10 gives 50+10=60, DYN_STDDEV 2 gives 50+2*5=60. The default operator is strictly
    // greater, so 61 breaches and 60 does not; NaN against NE breaches because NaN != 5; NA and an
    // unknown operator give 0; dynamic types without a baseline, and NONE or unknown types, give
    // -1.
    bool baseline;  // baseline 50 and deviation 5 for the hour
    double x;
    int result;
    double threshold;  // NAN: not written
  };
  const Case cases[] = {
      {{.type = "DYN_PCT", .threshold = 120}, true, 61, 1, 60},
      {{.type = "DYN_PCT", .threshold = 120}, true, 60, 0, 60},
      {{.type = "DYN_SCALAR", .threshold = 10, .op = "GE"}, true, 60, 1, 60},
      {{.type = "DYN_STDDEV", .threshold = 2, .op = "L"}, true, 59, 1, 60},
      {{.type = "DYN_STDDEV", .threshold = 2}, false, 99, -1, NAN},
      {{.type = "DYN_PCT", .threshold = 2}, false, 99, -1, NAN},
      {{.type = "STATIC", .threshold = 5, .op = "LE"}, false, 5, 1, 5},
      {{.type = "STATIC", .threshold = 5, .op = "EQ"}, false, 5, 1, 5},
      {{.type = "STATIC", .threshold = 5, .op = "NE"}, false, NAN, 1, 5},
      {{.type = "STATIC", .threshold = 5, .op = "NA"}, false, 6, 0, 5},
      {{.type = "STATIC", .threshold = 5, .op = "X"}, false, 6, 0, 5},
      {{.type = "NONE"}, false, 99, -1, NAN},
      {{.type = "BOGUS"}, false, 99, -1, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule.type) + " " + c.rule.op + " " +
                 std::to_string(c.x));
    // Both maps are emptied each pass so a baseline set for one case cannot leak into the next.
    int_double_map_clear(context_->baselines);
    int_double_map_clear(context_->standard_deviations);
    if (c.baseline) SetBaseline(kT, 50, 5);
    alarm_rule* rule = AddRule(c.rule);
    qos_sample sample{c.x, kT, 0};
    message_context record{context_, nullptr, &sample, &list_, 0};
    // The sentinels show which outputs evaluate_threshold wrote; baseline and deviation stay -1
    // when the hour has none.
    double b = -1, s = -1, t = NAN;
    EXPECT_EQ(evaluate_threshold(rule, c.x, &record, &b, &s, &t), c.result);
    if (std::isnan(c.threshold)) {
      EXPECT_TRUE(std::isnan(t));
    } else {
      EXPECT_EQ(t, c.threshold);
    }
    EXPECT_EQ(b, c.baseline ? 50 : -1);
    EXPECT_EQ(s, c.baseline ? 5 : -1);
    record.sample = nullptr;
  }
  // A null rule returns -1 before any of the null pointers is used.
  EXPECT_EQ(evaluate_threshold(nullptr, 1, nullptr, nullptr, nullptr, nullptr),
            -1);
}

TEST_F(AlarmTest, DeviationRuleAlarmsAndClearsAgainstTheBaseline) {
  AddRule({.type = "DYN_STDDEV",
           .threshold = 2,
           .severity = 4,
           .message = "${metric_value} ${threshold_symbol}${threshold_value} "
                      "base ${metric_baseline}"});
  // Without a baseline for the hour the rule cannot breach and logs its threshold as 0.000.
  EXPECT_EQ(Evaluate(kT, 99), Messages{});  // no baseline for the hour
  EXPECT_TRUE(
      Logged("Dynamic Std Dev major alarm not triggered [value 99.000 "
             "threshold 0.000]"));
  // Threshold becomes 50 + 2*5 = 60, so 60.5 raises and 55 clears.
  SetBaseline(kT, 50, 5);
  EXPECT_EQ(Evaluate(kT + 60, 60.5),
            (Messages{{"subject=7:alarm", "met_id=7:MCPU",
                       "suppression=7:y+000000000#MCPU-DYN_STDDEV-P1-0",
                       "supp_key=7:MCPU-DYN_STDDEV-P1-0",
                       "udata.message=7:60.50 @60.00 base 50.00",
                       "udata.level=1:4", "udata.subsys=7:1.1.1"}}));
  // The rule has no clear text, so the clear carries no udata.message line.
  EXPECT_EQ(Evaluate(kT + 120, 55),
            (Messages{{"subject=7:alarm", "prid=7:cpuprobe", "met_id=7:MCPU",
                       "dev_id=7:DEV1", "supp_key=7:MCPU-DYN_STDDEV-P1-0",
                       "udata.level=1:0", "udata.subsys=7:1.1.1"}}));
}

TEST_F(AlarmTest, NullSampleAndMissingContext) {
  AddRule({.threshold = -1e12});
  EXPECT_EQ(Evaluate(kT, -987654321.4), Messages{});
  EXPECT_EQ(string_map_size(open_alarms()), 0u);
  // A null record and a record without matches both return 3.
  EXPECT_EQ(evaluate_message_alarms(nullptr, nullptr, &out_, &count_), 3);
  message_context no_matches{context_, nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(evaluate_message_alarms(nullptr, &no_matches, &out_, &count_), 3);
  // Matched without a metric: nothing to key alarms by, nothing made.
  qos_sample sample{5, kT, 0};
  message_context no_metric{nullptr, nullptr, &sample, &list_, 0};
  // A matched record without a metric returns 0 and appends no message.
  EXPECT_EQ(evaluate_message_alarms(nullptr, &no_metric, &out_, &count_), 0);
  EXPECT_EQ(count_, 0u);
}

TEST_F(AlarmTest, ClearsOfAProbeWaitForHousekeeping) {
  PDS** list = nullptr;
  uint64_t count = 7;
  // With nothing open, clearing and taking return 0 and leave both outputs as they were, so count
  // stays 7.
  EXPECT_EQ(clear_probe_alarms("cpuprobe"), 0);  // no open alarms
  EXPECT_EQ(take_pending_clears(&list, &count), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 7u);

  AddRule({.message = "busy", .clear = "fine"});
  ASSERT_EQ(Evaluate(kT, 90).size(), 1u);
  // The probe name must match whole: neither a longer name nor a prefix closes the alarm.
  EXPECT_EQ(clear_probe_alarms("cpuprobex"), 0);
  EXPECT_EQ(clear_probe_alarms("cd"), 0);
  EXPECT_EQ(string_map_size(open_alarms()), 1u);
  EXPECT_EQ(clear_probe_alarms("cpuprobe"), 0);
  EXPECT_EQ(string_map_size(open_alarms()), 0u);
  EXPECT_TRUE(
      Logged("(Metric Plugin): generating clear for alarm "
             "MCPU_STATIC_5_0_0_pP1"));
  EXPECT_TRUE(Logged("(Metric Plugin): scrubbing alarm MCPU_STATIC_5_0_0_pP1"));
  // The clear waits in a pending list; the caller takes ownership of the array and each message,
  // freed below.
  ASSERT_EQ(take_pending_clears(&list, &count), 0);
  ASSERT_EQ(count, 1u);
  // No source message: no rule text.
  EXPECT_EQ(test::Flatten(list[0]),
            (Lines{"subject=7:alarm", "prid=7:cpuprobe", "met_id=7:MCPU",
                   "dev_id=7:DEV1", "supp_key=7:MCPU-STATIC-P1-0",
                   "udata.level=1:0", "udata.subsys=7:1.1.1"}));
  pdsDelete(list[0]);
  std::free(list);
  list = nullptr;
  // A second take finds the list empty and writes nothing.
  EXPECT_EQ(take_pending_clears(&list, &count), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(Evaluate(kT + 60, 10), Messages{});  // nothing left to clear
}

TEST_F(AlarmTest, LongLogPrefixIsCut) {
  definition_->label = "policy " + std::string(300, 'p');
  AddRule({});
  EXPECT_EQ(Evaluate(kT, 1), Messages{});
  // The log prefix, met_id plus quote plus label, is cut to 127 characters and runs straight into
  // the alarm text.
  std::string prefix = ("MCPU '" + *definition_->label).substr(0, 127);
  EXPECT_TRUE(Logged("(Metric Plugin): " + prefix +
                     "Static critical alarm not triggered"));
}

TEST(OpenAlarmKey, FormAndLimit) {
  metric_definition def;
  alarm_rule rule;
  rule.thresh_type_text = "DYN_PCT";
  rule.severity = 3;
  rule.tot = 1;
  rule.definition = &def;
  EXPECT_EQ(open_alarm_key("M", &rule), "M_DYN_PCT_3_1_0_px");
  def.policy = "42";
  EXPECT_EQ(open_alarm_key("M", &rule), "M_DYN_PCT_3_1_0_p42");
  // An overlong met_id yields a key capped at 1023 characters.
  EXPECT_EQ(open_alarm_key(std::string(2000, 'm').c_str(), &rule).size(),
            1023u);
}

// ---- Time over threshold --------------------------------------------------

class TotTest : public AlarmTest {
 protected:
  // Samples 120 s apart ending at kTot, the oldest before the window;
  // the `over` newest above 80.
  void History(int over) {
    // Seven samples from kTot-720 to kTot; with over=4 the samples at kTot-360 through kTot are
    // 90, spanning 360 s.
    for (int i = 6; i >= 0; --i) Store(kTot - 120 * i, i < over ? 90 : 10);
  }
  void Clear() {
    // The cached bucket is forgotten before the map is emptied, so the next store looks its slot
    // up again.
    context_->forget_last_bucket();
    int_bucket_map_clear(context_->buckets);
  }
  int Tot(alarm_rule* rule, int32_t t = kTot) {
    qos_sample sample{0, t, 0};
    message_context record{context_, nullptr, &sample, &list_, 0};
    return evaluate_tot(&record, rule);
  }
};

TEST_F(TotTest, WindowReachedOrNot) {
  alarm_rule* rule = AddRule(
      {.severity = 4, .tot = 1, .large_window = 600, .small_window = 300});
  History(4);  // 360 s over threshold
  // 360 s over 80 reaches the 300 s small window, so the rule's severity 4 comes back.
  EXPECT_EQ(Tot(rule), 4);
  Clear();
  History(3);  // 240 s
  // 240 s falls short of 300 s, giving 0.
  EXPECT_EQ(Tot(rule), 0);
  // With severity 0 even 600 s over threshold returns 0.
  rule->severity = 0;
  Clear();
  History(6);
  EXPECT_EQ(Tot(rule), 0);
  // An hour later there is no bucket to walk, giving -1.
  EXPECT_EQ(Tot(rule, kTot + kHour), -1);  // no bucket for that hour
}

// Mend: a sample newer than the evaluated one (the evaluated one arrived
// late) adds no span; before, its negative span wrapped to a huge sum.
TEST_F(TotTest, LaterSamplesCountNothing) {
  alarm_rule* rule = AddRule(
      {.severity = 4, .tot = 1, .large_window = 600, .small_window = 300});
  Store(kTot - 900, 10);
  Store(kTot + 500, 90);
  // The evaluated sample is stored last though it is older than the one at kTot+500.
  Store(kTot, 90);  // the late one, evaluated now
  EXPECT_EQ(Tot(rule), 0);
}

// Mend: the walk back from slot 0 goes on at slot 671.
TEST_F(TotTest, WalkWrapsFromSlotZeroToTheLastSlot) {
  // kSunday falls in week 4, whose hour 0 shares slot 0 with week 0, while the samples just before
  // it land in week 3, hour 167, slot 3*168+167=671.
  context_->first_sample_time = kSunday - 4 * kWeek;  // kSunday: week 4
  alarm_rule* rule = AddRule(
      {.severity = 4, .tot = 1, .large_window = 600, .small_window = 300});
  for (int32_t t : {kSunday - 360, kSunday - 240, kSunday - 120}) Store(t, 90);
  Store(kSunday + 60, 90);
  ASSERT_NE(int_bucket_map_exists(context_->buckets, 671), 2);
  ASSERT_NE(int_bucket_map_exists(context_->buckets, 0), 2);
  // The walk spans kSunday-360 to kSunday+60, 420 s, across the slot wrap.
  EXPECT_EQ(Tot(rule, kSunday + 60), 4);  // 420 s over threshold
}

// Mend: a tot rule whose type was raised by tot in this evaluation is
// skipped, not judged on the current sample alone.
TEST_F(TotTest, SecondTotRuleOfARaisedTypeIsSkipped) {
  AddRule({.threshold = 80,
           .severity = 5,
           .tot = 1,
           .large_window = 600,
           .small_window = 300});
  AddRule({.threshold = 50,
           .severity = 3,
           .tot = 1,
           .large_window = 600,
           .small_window = 300});
  History(4);
  // Stored at kTot+1, 95 extends the over-threshold run past 300 s for both rules.
  Messages messages = Evaluate(kTot + 1, 95, /*store=*/true);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(
      std::find(messages[0].begin(), messages[0].end(), "udata.level=1:5"),
      messages[0].end());
  EXPECT_EQ(string_map_size(open_alarms()), 1u);
  // A tot breach logs its threshold as 0.000.
  EXPECT_TRUE(
      Logged("Static critical alarm (tot) triggered [value 95.000 "
             "threshold 0.000]"));
  // The severity-3 tot rule was never judged, so no minor tot line appears.
  EXPECT_FALSE(Logged("minor alarm (tot)"));
}

// Kept: both windows 0 alarm on every sample; the reader warns.
TEST_F(TotTest, ZeroWindowsAlarmOnEverySample) {
  alarm_rule* rule = AddRule({.severity = 2, .tot = 1});
  Store(kTot - 60, 1);
  Store(kTot, 1);  // below the threshold
  // With both windows 0 the rule returns its severity 2 even though both samples are below
  // threshold.
  EXPECT_EQ(Tot(rule), 2);

  std::string cfg = Path("zero.cfg");
  kox::test::WriteFile(cfg,
                       "<spooler-metrics>\n<net>\n<g>\n<cpu>\n"
                       "qos_name = QOS_CPU_USAGE\n<alarms>\n<a>\n"
                       "thresh_type = static\nthreshold = 1\nseverity = 2\n"
                       "operator = G\ntot = yes\n</a>\n</alarms>\n</cpu>\n"
                       "</g>\n</net>\n</spooler-metrics>\n");
  // The reader accepts such a rule and only logs a warning.
  ASSERT_EQ(read_probes_from_metric_cfg(cfg.c_str(), nullptr), 0);
  EXPECT_TRUE(
      Logged("tot is on but both time windows are 0 seconds; the rule "
             "alarms on every sample"));
}

}  // namespace
}  // namespace metricbase
