/*
 * Evaluates the alarm rules of the definitions a message matched and turns breaches and their ends
 * into alarm and clear messages. evaluate_message_alarms hands each alarm-publishing definition's
 * rules to evaluate_alarm_rules, which scores each rule with evaluate_threshold or evaluate_tot
 * and looks up the rule's open alarm under open_alarm_key. A new breach stores an alarm from
 * make_open_alarm in the open-alarm map, and makealarm builds the message that goes onto the
 * caller's list. The map and the list of pending clears live in one function-local state;
 * clear_probe_alarms fills that list, take_pending_clears drains it, and destroy_open_alarms frees
 * both.
 */
#include "alarms.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "alarm_templates.h"
#include "kox/log.h"
#include "matching.h"
#include "metric_context.h"
#include "pipekit/pipekit.h"
#include "text_util.h"

namespace metricbase {
namespace {

// A message whose sample value truncates to this number gives neither alarms nor clears;
// evaluate_message_alarms returns 0 at once.
constexpr int32_t kNullSample = -987654321;
// Longer keys are cut to this length, so two keys that share their first 1023 characters name the
// same open alarm.
constexpr size_t kMaxOpenAlarmKey = 1023;
constexpr size_t kMaxLogPrefix = 127;

// Both members stay null until first needed: the map is made by the first stored alarm, the list
// by the first clear_probe_alarms call. destroy_open_alarms sets both back to null.
struct AlarmState {
  string_map* open_alarms = nullptr;
  std::vector<PDS*>* pending_clears = nullptr;
};

AlarmState& State() {
  static AlarmState state;  // lives with the plug-in
  return state;
}

// The map's release callback, so removing or destroying an entry deletes its open alarm; the map
// owns its values.
void ReleaseOpenAlarmValue(void* value) {
  release_open_alarm(static_cast<alarm_rule*>(value));
}

string_map* OpenAlarmsMade() {
  AlarmState& st = State();
  if (st.open_alarms == nullptr)
    st.open_alarms = string_map_create(ReleaseOpenAlarmValue);
  return st.open_alarms;
}

alarm_rule* FindOpenAlarm(const std::string& key) {
  void* value = nullptr;
  if (string_map_get(State().open_alarms, key.c_str(), &value) != kMapOk)
    return nullptr;
  return static_cast<alarm_rule*>(value);
}

// Appends the message to the list (an array from malloc); a message that
// cannot be appended is deleted. None is not appended.
void AppendMessage(PDS*** list, uint64_t* count, PDS* message) {
  if (message == nullptr) return;
  if (list == nullptr || count == nullptr) {
    pdsDelete(message);
    return;
  }
  // pds_list_add grows the caller's malloc'ed array and count. On failure the message is deleted
  // because no one else holds it.
  if (pds_list_add(list, count, message) != KOX_OK) {
    koxLog(0, "(Metric Plugin): no memory for an alarm message");
    pdsDelete(message);
  }
}

bool IsTotRule(const alarm_rule& rule) { return rule.tot != 0; }

std::string Number3(double value) { return fixed_text(value, 3); }

}  // namespace

const char* thresh_type_display_name(int32_t thresh_type) {
  static constexpr const char* kNames[] = {"NA", "Static", "Dynamic Scalar",
                                           "Dynamic %", "Dynamic Std Dev"};
  return thresh_type >= 0 && thresh_type <= 4 ? kNames[thresh_type] : "?";
}

const char* severity_display_name(int32_t severity) {
  static constexpr const char* kNames[] = {"clear", "information", "warning",
                                           "minor", "major",       "critical"};
  return severity >= 0 && severity <= 5 ? kNames[severity] : "?";
}

// ---- Open alarms ----------------------------------------------------------

void free_alarm_state(alarm_state* state) {
  if (state == nullptr) return;
  std::free(state->supp_key);
  std::free(state->sample);
  // The state comes from new in make_open_alarm, while its two pointers come from malloc-family
  // calls, hence free for them and delete for the state.
  delete state;
}

void install_alarm_hooks() {
  // The current hooks are read first and only three are replaced, so hooks set elsewhere survive.
  probe_config_hooks hooks = get_probe_config_hooks();
  hooks.make_alarm_field = make_alarm_field;
  hooks.free_alarm_field = free_alarm_field;
  hooks.free_alarm_state = free_alarm_state;
  set_probe_config_hooks(hooks);
}

string_map* open_alarms() { return State().open_alarms; }

std::string open_alarm_key(const char* metric_name, const alarm_rule* rule) {
  if (rule == nullptr) return {};
  // Rules without a definition or policy all use "x". For example metric "m1", type text "T",
  // severity 4, tot 1, ttt 0 and no policy give "m1_T_4_1_0_px".
  const char* policy =
      rule->definition != nullptr && !rule->definition->policy.empty()
          ? rule->definition->policy.c_str()
          : "x";
  std::string key = std::string(metric_name != nullptr ? metric_name : "") +
                    "_" + rule->thresh_type_text + "_" +
                    std::to_string(rule->severity) + "_" +
                    std::to_string(rule->tot) + "_" +
                    std::to_string(rule->ttt) + "_p" + policy;
  if (key.size() > kMaxOpenAlarmKey) key.resize(kMaxOpenAlarmKey);
  return key;
}

alarm_rule* make_open_alarm(const alarm_rule* rule, message_context* context,
                            double baseline, double stddev, double threshold) {
  if (rule == nullptr) return nullptr;
  try {
    // The unique_ptr frees a partly built alarm when a later allocation throws; release() hands
    // ownership to the caller only at the end.
    auto alarm = std::make_unique<alarm_rule>();
    alarm->open = 1;
    if (rule->definition != nullptr && rule->definition->probe != nullptr)
      alarm->probe_name = rule->definition->probe->name;
    alarm->profile = rule->profile;
    alarm->thresh_type_text = rule->thresh_type_text;
    alarm->thresh_type = rule->thresh_type;
    alarm->threshold = rule->threshold;
    alarm->severity = rule->severity;
    alarm->operator_text = rule->operator_text;
    alarm->op = rule->op;
    alarm->subsys = rule->subsys;
    alarm->tot = rule->tot;
    alarm->tot_slider = rule->tot_slider;
    alarm->tot_slider_units = rule->tot_slider_units;
    alarm->tot_time_frame = rule->tot_time_frame;
    alarm->tot_time_frame_units = rule->tot_time_frame_units;
    alarm->ttt = rule->ttt;
    alarm->message = rule->message;
    alarm->clear_message = rule->clear_message;
    // A template is parsed only from non-empty text, and make_alarm_field may return none, so
    // either template pointer can stay null.
    if (!alarm->message.empty())
      alarm->message_template =
          make_alarm_field("udata.message", alarm->message.c_str());
    if (!alarm->clear_message.empty())
      alarm->clear_template =
          make_alarm_field("udata.message", alarm->clear_message.c_str());
    alarm->definition = rule->definition;
    auto* state = new alarm_state;
    alarm->state = state;
    state->metric = context != nullptr ? context->metric : nullptr;
    // calloc leaves the sample zeroed when there is no context; if calloc fails the alarm is still
    // made, with no sample.
    state->sample =
        static_cast<qos_sample*>(std::calloc(1, sizeof(qos_sample)));
    if (state->sample != nullptr && context != nullptr) {
      state->sample->value = message_sample_value(context);
      state->sample->time = message_sample_time(context);
    }
    state->baseline = baseline;
    state->standard_deviation = stddev;
    state->threshold = threshold;
    return alarm.release();
  } catch (const std::bad_alloc&) {
    // This alarm is lost, not the message's other alarms or the row.
    koxLog(0, "(Metric Plugin): no memory for an open alarm");
    return nullptr;
  }
}

void release_open_alarm(alarm_rule* alarm) {
  // The rule's destructor frees its templates and its state through the
  // configuration reader's hooks.
  delete alarm;
}

// ---- Evaluation -----------------------------------------------------------

int evaluate_threshold(const alarm_rule* rule, double x,
                       message_context* context, double* baseline,
                       double* stddev, double* threshold) {
  if (rule == nullptr || context == nullptr) return -1;
  double b = 0.0;
  double s = 0.0;
  // Baseline and stddev are written out as soon as they are found, even when the result below is
  // -1; the threshold out value is written only after a known type has all it needs.
  bool has_b = message_sample_baseline(context, &b) == 0;
  if (has_b && baseline != nullptr) *baseline = b;
  bool has_s = message_sample_stddev(context, &s) == 0;
  if (has_s && stddev != nullptr) *stddev = s;
  double thr = rule->threshold;
  double t = 0.0;
  // With threshold 10 and baseline 50, scalar gives 60. Threshold 120 as percent gives 120/100*50
  // = 60. With stddev 5, threshold 2 gives 5*2+50 = 60.
  switch (rule->thresh_type) {
    case kThreshStatic:
      t = thr;
      break;
    case kThreshDynScalar:
      if (!has_b) return -1;
      t = b + thr;
      break;
    case kThreshDynPct:
      if (!has_b) return -1;
      t = thr / 100 * b;
      break;
    case kThreshDynStddev:
      if (!has_b || !has_s) return -1;
      t = s * thr + b;
      break;
    default:
      return -1;
  }
  int result = 0;
  switch (rule->op) {
    case kOpLess:
      result = x < t;
      break;
    case kOpLessEqual:
      result = x <= t;
      break;
    case kOpGreater:
      result = x > t;
      break;
    case kOpGreaterEqual:
      result = x >= t;
      break;
    case kOpEqual:
      result = x == t;
      break;
    case kOpNotEqual:
      // Written as !(x == t), so a NaN on either side counts as not equal, while every other
      // operator yields 0 for NaN.
      result = !(x == t);
      break;
    default:
      result = 0;
      break;
  }
  if (threshold != nullptr) *threshold = t;
  return result;
}

int evaluate_tot(message_context* context, const alarm_rule* rule) {
  if (rule == nullptr || context == nullptr || rule->tot == 0) return -1;
  int64_t t = message_sample_time(context);
  // With large 600 and small 300 the walk looks back 600 seconds and needs 300 seconds over
  // threshold. A negative minimum is raised to 0.
  int64_t window = std::max(rule->large_window, rule->small_window);
  uint32_t needed = static_cast<uint32_t>(
      std::max(0, std::min(rule->large_window, rule->small_window)));
  int64_t cutoff = t - window;
  metric_context* metric = context->metric;
  if (metric == nullptr || metric->buckets == nullptr) return -1;
  int32_t week =
      get_week_of_sample(metric->first_sample_time, static_cast<int32_t>(t));
  // The starting slot combines the sample's week in the ring with its hour of the week; the walk
  // then moves one slot back per visit.
  int32_t key = (week % kWeeksHeld) * kHoursInWeek +
                get_hour_of_week_from_long(static_cast<int32_t>(t));
  uint64_t sum = 0;
  int64_t newer = t;
  bool done = false;
  // Each slot of the ring is visited at most once.
  for (int32_t visited = 0; !done && visited < kSlots; ++visited) {
    sample_bucket* bucket = nullptr;
    // A missing slot anywhere in the walk makes the whole result -1, even when some time was
    // already summed.
    if (key < 0 ||
        int_bucket_map_get(metric->buckets, key, &bucket) != kMapOk ||
        bucket == nullptr)
      return -1;
    if (bucket->items == nullptr || bucket->count == 0) {
      koxLog(0, "No sample buckets for this qos");
    }
    // Items are read from last to first. Each stored sample is compared with the threshold built
    // from the current message's baseline and stddev, not its own.
    for (uint64_t i = bucket->count; i > 0 && !done && bucket->items; --i) {
      const qos_sample& item = bucket->items[i - 1];
      if (item.time > t) continue;  // a later sample: counts nothing
      if (item.time < cutoff) {
        done = true;
        break;
      }
      if (evaluate_threshold(rule, item.value, context, nullptr, nullptr,
                             nullptr) == 1) {
        // Each breaching sample counts until the next newer one seen. Samples at 1000, 900 and 700
        // (t 1000) add 0, 100 and 200, reaching 300.
        if (newer > item.time) sum += static_cast<uint64_t>(newer - item.time);
        if (sum >= needed) done = true;
      }
      if (item.time < newer) newer = item.time;
    }
    // Slot 0 follows the last slot of the ring.
    key = key == 0 ? kSlots - 1 : key - 1;
  }
  return sum >= needed ? rule->severity : 0;
}

int evaluate_alarm_rules(const char* prefix, alarm_rule* const* rules,
                         uint64_t count, message_context* context, PDS* source,
                         PDS*** out_list, uint64_t* out_count) {
  if (rules == nullptr || context == nullptr) return 0;
  const char* pre = prefix != nullptr ? prefix : "";
  const char* name = context->metric != nullptr ? context->metric->name() : "";
  // One flag per thresh type 0..4, kept apart for tot and plain rules. Once a rule of a type
  // breaches, later rules of that type and kind are skipped.
  bool raised[5] = {};
  bool tot_raised[5] = {};
  bool clear_pending[5] = {};
  bool tot_clear_pending[5] = {};
  double x = message_sample_value(context);

  for (uint64_t i = 0; i < count; ++i) {
    alarm_rule* rule = rules[i];
    if (rule == nullptr) continue;
    int32_t type = rule->thresh_type;
    if (type < 0 || type > 4) continue;  // never raises, takes no flag
    double baseline = 0.0;
    double stddev = 0.0;
    double threshold = 0.0;
    bool tot = IsTotRule(*rule);
    int r = 0;
    if (tot) {
      // A tot rule of a type already raised by tot is skipped.
      if (tot_raised[type]) continue;
      r = evaluate_tot(context, rule);
    } else {
      if (raised[type]) continue;
      r = evaluate_threshold(rule, x, context, &baseline, &stddev, &threshold);
    }
    std::string key = open_alarm_key(name, rule);
    alarm_rule* open = FindOpenAlarm(key);
    // Only a clean 0 marks a clear; -1 (cannot be evaluated) leaves the open alarm alone and only
    // logs.
    if (r == 0 && open != nullptr) {
      (tot ? tot_clear_pending : clear_pending)[type] = true;
      continue;
    }
    // The level passed on is r: 1 for a plain rule, the rule's severity for a tot rule. Tot rules
    // log threshold 0 because evaluate_tot writes none.
    if (r >= 1 && r <= 99) {
      bool still = open != nullptr;
      bool kept = still;
      if (open == nullptr) {
        open = make_open_alarm(rule, context, baseline, stddev, threshold);
        // An alarm that cannot be kept still gives its message.
        kept = open != nullptr &&
               string_map_put(OpenAlarmsMade(), key.c_str(), open) == kMapOk;
      }
      koxLog(5,
             "(Metric Plugin): %s%s %s alarm%s %striggered [value %s threshold "
             "%s]",
             pre, thresh_type_display_name(type),
             severity_display_name(rule->severity), tot ? " (tot)" : "",
             still ? "still " : "", Number3(x).c_str(),
             Number3(threshold).c_str());
      AppendMessage(out_list, out_count,
                    makealarm(source, open, r, static_cast<int32_t>(i)));
      // An alarm not stored in the map is freed once its message is built; release_open_alarm on
      // none deletes nothing.
      if (!kept) release_open_alarm(open);
      (tot ? tot_raised : raised)[type] = true;
      continue;
    }
    koxLog(5,
           "(Metric Plugin): %s%s %s alarm%s not triggered [value %s threshold "
           "%s]",
           pre, thresh_type_display_name(type),
           severity_display_name(rule->severity), tot ? " (tot)" : "",
           Number3(x).c_str(), Number3(threshold).c_str());
  }

  for (uint64_t i = 0; i < count; ++i) {
    alarm_rule* rule = rules[i];
    if (rule == nullptr) continue;
    int32_t type = rule->thresh_type;
    if (type < 0 || type > 4) continue;
    bool pending =
        IsTotRule(*rule) ? tot_clear_pending[type] : clear_pending[type];
    // A plain breach of the type blocks clears of that type for plain and tot rules alike. A rule
    // can be cleared even when its own evaluation was skipped or returned -1, if the flag of its
    // type is set and it has an open alarm.
    if (!pending || raised[type]) continue;
    std::string key = open_alarm_key(name, rule);
    alarm_rule* open = FindOpenAlarm(key);
    if (open == nullptr) continue;  // the flag waits for a rule it clears
    // The clear is built before the removal, because removal deletes the alarm through the map's
    // callback.
    AppendMessage(out_list, out_count,
                  makealarm(source, open, 0, static_cast<int32_t>(i)));
    string_map_remove(State().open_alarms, key.c_str());
    // Only the plain flag is reset: one plain open alarm of a type is cleared per message, while
    // every tot open alarm of a flagged type is.
    clear_pending[type] = false;
  }
  return 0;
}

int evaluate_message_alarms(PDS* source, message_context* context,
                            PDS*** out_list, uint64_t* out_count) {
  if (context == nullptr || context->matches == nullptr) return 3;
  double value = message_sample_value(context);
  if (std::trunc(value) == kNullSample) return 0;
  if (context->metric == nullptr) {
    // Without a metric there is no name to key open alarms by.
    koxLog(5, "(Metric Plugin): no metric for the message; no alarms");
    return 0;
  }
  const definition_list* matches = context->matches;
  // The log prefix is built only when level 5 lines would be written.
  bool detailed = koxLogGetLevel() >= 5;
  for (uint64_t d = 0; d < matches->count; ++d) {
    metric_definition* def = matches->items[d];
    if (def == nullptr || def->publish_alarm == 0 || def->alarm_rules.empty())
      continue;
    std::string prefix;
    if (detailed) {
      prefix = std::string(context->metric->name()) + " '" +
               (def->label ? *def->label : std::string("unknown")) + "' ";
      if (prefix.size() > kMaxLogPrefix) prefix.resize(kMaxLogPrefix);
    }
    std::vector<alarm_rule*> rules;
    rules.reserve(def->alarm_rules.size());
    // The rules stay owned by the definition; the vector only lends their pointers.
    for (const auto& rule : def->alarm_rules) rules.push_back(rule.get());
    evaluate_alarm_rules(prefix.c_str(), rules.data(), rules.size(), context,
                         source, out_list, out_count);
  }
  return 0;
}

// ---- Clears of a probe ----------------------------------------------------

int clear_probe_alarms(const char* probe) {
  AlarmState& st = State();
  if (st.pending_clears == nullptr) {
    // The list is made even when no alarm is open, so take_pending_clears finds it.
    st.pending_clears = new std::vector<PDS*>;
    st.pending_clears->reserve(5);
  }
  if (st.open_alarms == nullptr) return 0;
  std::vector<std::string> noted;
  string_map_iter* it = string_map_iter_new(st.open_alarms);
  const char* key = nullptr;
  void* value = nullptr;
  while (it != nullptr && string_map_iter_at_end(it) == 0) {
    if (string_map_iter_next(it, &key, &value) == 0) break;
    auto* alarm = static_cast<alarm_rule*>(value);
    // Alarms without a probe name, or any alarm when no probe is given, are kept.
    if (alarm == nullptr || !alarm->probe_name || probe == nullptr ||
        *alarm->probe_name != probe)
      continue;
    koxLog(5, "(Metric Plugin): generating clear for alarm %s", key);
    PDS* message = makealarm(nullptr, alarm, 0, 0);
    if (message != nullptr) st.pending_clears->push_back(message);
    // The key is noted even when makealarm gave none, so such an alarm is dropped without a clear.
    noted.emplace_back(key);
  }
  string_map_iter_free(it);
  // Keys are copied and removed only after the walk, so the map does not change while its iterator
  // is in use; each removal deletes the alarm.
  for (const std::string& k : noted) {
    koxLog(5, "(Metric Plugin): scrubbing alarm %s", k.c_str());
    string_map_remove(st.open_alarms, k.c_str());
  }
  return 0;
}

int take_pending_clears(PDS*** out_list, uint64_t* out_count) {
  AlarmState& st = State();
  if (st.pending_clears == nullptr || st.pending_clears->empty()) return 0;
  if (out_list == nullptr || out_count == nullptr) return 0;
  size_t n = st.pending_clears->size();
  // The caller's out pointers are replaced, not appended to, and the caller owns the array and its
  // messages.
  auto* array = static_cast<PDS**>(std::malloc(n * sizeof(PDS*)));
  if (array == nullptr) {
    koxLog(0, "(Metric Plugin): no memory for %d pending clears",
           static_cast<int>(n));
    // The messages stay in the pending list, so a later call can hand them out.
    return 0;  // kept for the next run
  }
  for (size_t i = 0; i < n; ++i) array[i] = (*st.pending_clears)[i];
  st.pending_clears->clear();
  st.pending_clears->shrink_to_fit();
  *out_list = array;
  *out_count = n;
  return 0;
}

void destroy_open_alarms() {
  AlarmState& st = State();
  // Destroying the map deletes every open alarm through its callback. Pending clears no one took
  // are deleted with the list.
  string_map_destroy(st.open_alarms);
  st.open_alarms = nullptr;
  if (st.pending_clears != nullptr) {
    for (PDS* message : *st.pending_clears) pdsDelete(message);
    delete st.pending_clears;
    st.pending_clears = nullptr;
  }
}

}  // namespace metricbase
