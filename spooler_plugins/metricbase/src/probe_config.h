// Probe and metric configuration: which probes' QoS messages the plug-in
// tracks, the metric definitions it matches them against and the alarm
// rules of each, read from the "spooler-metrics" tree of the plug-in's
// configuration file into `probe_map` (probe name -> probe_config).
//
// The "spooler-metrics" tree, by the full paths of its direct sections:
// - a path holding "policy_" is a policy: each of its sections is a probe
//   section (named by its last path component) whose sections are metric
//   definitions;
// - any other path not holding "probes" is a probe section whose sections
//   are groups, and the sections of a group are metric definitions;
// - a path holding "probes" is not read.
// A probe met in several places collects all its definitions in one
// probe_config. The probe named "valkrid" is the catch-all: after every read
// it is in effect (probe_wildcard() == 1) exactly when probe_map holds it.
//
// Bad values (a number that is not one, a severity outside 0..5, a
// threshold that is not finite, an unknown yes/no word, thresh type or
// operator, a time window that does not fit) are logged with their section
// and key; the key then reads as its default, and unknown thresh types (5)
// and operators (7) are kept (such rules never breach).
//
// Everything here runs under the plug-in's lock; the records are read by
// the pipeline under the same lock. Texts missing from the file read as "".
#ifndef METRICBASE_PROBE_CONFIG_H_
#define METRICBASE_PROBE_CONFIG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kox/cfg.h"
#include "kox/csl.h"
#include "kox/pds.h"
#include "typed_maps.h"

namespace metricbase {

struct alarm_field;  // an alarm message template (message variables)
struct alarm_state;  // the state of an open alarm
struct metric_definition;
struct probe_config;

// Thresh types and operators of alarm rules.
enum : int32_t {
  kThreshNone = 0,
  kThreshStatic = 1,
  kThreshDynScalar = 2,
  kThreshDynPct = 3,
  kThreshDynStddev = 4,
  kThreshUnknown = 5,
};
enum : int32_t {
  kOpLess = 0,
  kOpLessEqual = 1,
  kOpGreater = 2,
  kOpGreaterEqual = 3,
  kOpEqual = 4,
  kOpNotEqual = 5,
  kOpNa = 6,
  kOpUnknown = 7,
};

// What the upper parts of the plug-in plug into the configuration reader;
// every entry may be none (then nothing happens / no template is made).
struct probe_config_hooks {
  // Drops the cache of matched definitions and makes it empty again.
  void (*reset_matched_definitions)();
  // Makes the alarm field `path` from a message text, and frees one.
  alarm_field* (*make_alarm_field)(const char* path, const char* text);
  void (*free_alarm_field)(alarm_field* field);
  // Frees the state of an open alarm.
  void (*free_alarm_state)(alarm_state* state);
};
void set_probe_config_hooks(const probe_config_hooks& hooks);
// The hooks in use, so that one part can change its entry and keep the rest.
probe_config_hooks get_probe_config_hooks();

// One key test of a message.
struct match_filter {
  match_filter() = default;
  match_filter(const match_filter&) = delete;
  match_filter& operator=(const match_filter&) = delete;
  ~match_filter();

  std::string key;                     // without a leading "udata."
  std::optional<std::string> literal;  // the value when not a pattern
  CslRegExp* pattern = nullptr;        // compiled, when a pattern
  std::string raw_text;                // the value as written, for a pattern
  int32_t is_pattern = 0;
};

struct alarm_rule {
  alarm_rule() = default;
  alarm_rule(const alarm_rule&) = delete;
  alarm_rule& operator=(const alarm_rule&) = delete;
  ~alarm_rule();

  int32_t open = 0;
  std::optional<std::string> probe_name;
  std::string profile;           // "vrg_profileid"
  std::string thresh_type_text;  // "thresh_type", upper-cased
  int32_t thresh_type = kThreshUnknown;
  double threshold = -1.1;
  int32_t severity = 0;       // 0 clear ... 5 critical
  std::string operator_text;  // "operator", upper-cased
  int32_t op = kOpUnknown;
  std::string subsys;  // the owning definition's "subsys"
  int32_t tot = 0;
  std::string tot_slider;
  std::string tot_slider_units;
  std::string tot_time_frame;
  std::string tot_time_frame_units;
  int32_t large_window = 0;  // seconds, only with tot
  int32_t small_window = 0;  // seconds, only with tot
  int32_t ttt = 0;
  std::string message;                      // "custom_message"
  std::string clear_message;                // "custom_clear_message"
  alarm_field* message_template = nullptr;  // owned
  alarm_field* clear_template = nullptr;    // owned
  metric_definition* definition = nullptr;  // owner, not owned
  alarm_state* state = nullptr;             // owned (open alarms)
};

struct metric_definition {
  std::string profile;               // "vrg_profileid"
  std::string policy;                // "policy_id"
  std::optional<std::string> label;  // "policy X", else "profile X"
  std::string qos_name;
  std::string qos_label;
  std::string source;  // "qos_source"
  std::string target;  // "qos_target"
  std::string metric_type_id;
  std::string ci_name;
  int32_t precedence = -1;
  int32_t publish_qos = 0;
  int32_t publish_baseline = 0;
  int32_t publish_alarm = 0;  // "alarm"
  // Sorted by severity, highest first.
  std::vector<std::unique_ptr<alarm_rule>> alarm_rules;
  std::unique_ptr<match_filter> source_matcher;
  std::unique_ptr<match_filter> target_matcher;
  // One per key of "match_filters", in key order.
  std::vector<std::unique_ptr<match_filter>> filters;
  probe_config* probe = nullptr;  // owner, not owned
};

struct probe_config {
  std::string name;
  std::string config_path;  // left empty by the reader
  std::vector<std::unique_ptr<metric_definition>> definitions;
};

// Makes probe_map (empty) unless it exists; 0, or 8 without memory.
int create_probe_map();
// Destroys probe_map with every configuration and forgets it.
void destroy_probe_map();
string_map* probe_map();
// The path reconfigure_probe reads from (kept by the plug-in's set-up).
void set_metric_cfg_path(const char* path);

// Reads the "spooler-metrics" tree of the file into probe_map (only the
// sections of `probe` when given): 0; 1 when probe_map does not exist or
// the file cannot be opened (logged); 3 for a missing or empty path.
int read_probes_from_metric_cfg(const char* path, const char* probe);
// Drops the probe's configuration and reads it again from the kept path:
// 0, or 3 without a probe or probe_map.
int reconfigure_probe(const char* probe);
// New records from one section (caller owns them), or none when out of
// memory.
metric_definition* read_metric_definition(CfgHandle* handle,
                                          const char* section);
alarm_rule* read_alarm_rule(CfgHandle* handle, const char* section);
// A value longer than one character that starts with "~" is a wildcard
// pattern (".*" and ".+" standing for "*"); an empty value gives neither
// literal nor pattern.
match_filter* make_match_filter(const char* key, const char* value);
// The number (read as atoi does) in seconds: "minutes" x 60, "hours"
// x 3600, any other unit 0. A result that is negative or does not fit an
// int32 is 0 (logged).
int32_t tot_seconds(const char* number, const char* units);
// The reply of "metric_plugin_get_config": 0 with *out a new PDS; 3 for a
// missing or unknown probe or no probe_map; 8 when no PDS can be made; else
// the conversion's status.
int probe_map_to_PDS(const char* probe, PDS** out);

// 1 when probe_map holds the name, else 0.
int is_configured_probe(const char* name);
// 1 while the catch-all configuration is in effect.
int32_t probe_wildcard();
probe_config* find_probe_config(const char* name);

}  // namespace metricbase

#endif  // METRICBASE_PROBE_CONFIG_H_
