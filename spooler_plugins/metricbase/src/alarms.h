// Alarm rules and their evaluation: each alarm rule of the definitions a
// QoS message matched compares the message's sample with a threshold, fixed
// or derived from the metric's baseline and standard deviation for the
// sample's hour of the week, either at once or as time over threshold
// across the stored samples of a time window. A breach opens an alarm (a
// copy of the rule kept in `open_alarms` until a later sample no longer
// breaches); every evaluation of a breached rule gives an alarm message and
// the end of a breach a clear message, both built by makealarm.
//
// Time over threshold: within the last max(large, small window) seconds
// before the sample, the samples over threshold must cover min(large,
// small) seconds, each counting until the next newer sample. Samples newer
// than the evaluated one (late arrivals) count nothing; the walk back goes
// from the sample's slot to the slots before it, the last slot of the ring
// coming before slot 0.
//
// Open alarms are rules with `open` 1 and a state; they own everything but
// their definition. Everything here runs under the plug-in's lock.
#ifndef METRICBASE_ALARMS_H_
#define METRICBASE_ALARMS_H_

#include <cstdint>
#include <string>

#include "buckets.h"
#include "kox/pds.h"
#include "probe_config.h"
#include "typed_maps.h"

namespace metricbase {

struct alarm_state {
  metric_context* metric = nullptr;  // not owned
  qos_sample* sample = nullptr;      // owned (malloc)
  double baseline = 0.0;
  double standard_deviation = 0.0;
  double threshold = 0.0;
  char* supp_key = nullptr;  // owned (malloc); set with the first alarm
};

// Installs the template hooks of the configuration reader (making and
// freeing a rule's templates, freeing an open alarm's state), keeping its
// other hooks.
void install_alarm_hooks();
void free_alarm_state(alarm_state* state);

// The body of the stage "evaluate_alarms": 0, or 3 without a context or
// matches list.
int evaluate_message_alarms(PDS* source, message_context* context,
                            PDS*** out_list, uint64_t* out_count);
// Runs the rules (highest severity first) against the context's sample: 0.
int evaluate_alarm_rules(const char* prefix, alarm_rule* const* rules,
                         uint64_t count, message_context* context, PDS* source,
                         PDS*** out_list, uint64_t* out_count);
// 1 breach, 0 none, -1 cannot be evaluated. Found values are written to
// the out parameters (each may be none).
int evaluate_threshold(const alarm_rule* rule, double x,
                       message_context* context, double* baseline,
                       double* stddev, double* threshold);
// The rule's severity when the time over threshold is reached, 0 when not,
// -1 when it cannot be evaluated.
int evaluate_tot(message_context* context, const alarm_rule* rule);
// "<met_id>_<thresh type text>_<severity>_<tot>_<ttt>_p<policy or x>",
// at most 1023 characters.
std::string open_alarm_key(const char* metric_name, const alarm_rule* rule);
// A new open alarm for the rule, or none when out of memory.
alarm_rule* make_open_alarm(const alarm_rule* rule, message_context* context,
                            double baseline, double stddev, double threshold);
void release_open_alarm(alarm_rule* alarm);
// Makes clears of every open alarm of the probe for the next housekeeping
// run and drops those alarms: 0.
int clear_probe_alarms(const char* probe);
// Hands out the pending clears (the out list becomes a new malloc'ed
// array) and empties the pending list: 0. Without pending clears the out
// parameters are left alone.
int take_pending_clears(PDS*** out_list, uint64_t* out_count);
// The open alarms (none before the first one).
string_map* open_alarms();
// Drops every open alarm and pending clear (the plug-in's teardown and
// tests).
void destroy_open_alarms();

// Display names of log lines: thresh types 0..4, severities 0..5 ("?"
// outside).
const char* thresh_type_display_name(int32_t thresh_type);
const char* severity_display_name(int32_t severity);

}  // namespace metricbase

#endif  // METRICBASE_ALARMS_H_
