/*
 * Reads the "spooler-metrics" tree of a configuration file into one process-wide map from probe
 * name to probe_config. Each probe_config holds metric definitions, and each definition holds
 * alarm rules and match filters. The map, the catch-all flag, the kept file path and the hooks all
 * live in one static ConfigState. create_probe_map must run before any read, because reading
 * without a map returns 1. reconfigure_probe drops one probe and reads it again from the path
 * given to set_metric_cfg_path. probe_map_to_PDS writes one probe as nested PDS tables: the probe,
 * then "metric_info" rows, then "alarm_info" rows.
 */
#include "probe_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kox/log.h"

namespace metricbase {
namespace {

// Prefix of every log line written while reading, passed to koxLog through "%s".
constexpr char kReadTag[] = "(Metric Plugin): Read probes from metric cfg";
// The probe name whose presence in the map sets probe_wildcard; see SyncWildcard.
constexpr char kCatchAllProbe[] = "valkrid";

// All shared state. probe_map owns its probe_configs through ReleaseProbeConfig, probe_wildcard is
// recomputed by SyncWildcard, and cfg_path is what reconfigure_probe reads from.
struct ConfigState {
  string_map* probe_map = nullptr;
  int32_t probe_wildcard = 0;
  std::string cfg_path;
  probe_config_hooks hooks{};
};

// A function-local static, built on the first call and used by every function here.
ConfigState& State() {
  static ConfigState state;  // lives as long as the plug-in
  return state;
}

// The value release callback given to string_map_create, so removing or destroying an entry
// deletes the probe_config and, through its unique_ptrs, its definitions, rules and filters.
void ReleaseProbeConfig(void* value) {
  delete static_cast<probe_config*>(value);
}

// Does nothing when no hook is set; it is called whenever configurations are about to be read or
// removed.
void ResetMatchedDefinitions() {
  if (State().hooks.reset_matched_definitions != nullptr)
    State().hooks.reset_matched_definitions();
}

// The catch-all configuration is in effect exactly when the map holds it.
void SyncWildcard() {
  ConfigState& st = State();
  // Any map status other than kMapOk counts as absent and gives 0.
  st.probe_wildcard =
      string_map_exists(st.probe_map, kCatchAllProbe) == kMapOk ? 1 : 0;
}

// Frees section and key tables with cslTblFree when a UniqueTable leaves scope, including during
// bad_alloc unwinding.
struct TableFreer {
  void operator()(char** table) const { cslTblFree(table); }
};
using UniqueTable = std::unique_ptr<char*, TableFreer>;

// Returns the full paths of the sections under path as a null-terminated table, or null; callers
// check both the table and each entry.
UniqueTable Sections(CfgHandle* handle, const std::string& path) {
  return UniqueTable(cfgSectionList(handle, path.c_str(), 0));
}

// For example, "spooler-metrics/policy_4/cdm" gives "cdm"; a path without a slash is returned
// whole.
std::string LastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    // Passes the char through unsigned char so bytes above 127 do not reach toupper as negative
    // values.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// The result views the caller's string, so the caller keeps that string alive while using it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text[0])))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// Reads one section's keys, logging the values that do not fit.
class KeyReader {
 public:
  // Every key is read from section_, which Bad also prints so that each logged value names its
  // section.
  KeyReader(CfgHandle* handle, std::string section)
      : handle_(handle), section_(std::move(section)) {}

  std::string Text(const char* key) const {
    // The value is a malloc'd copy, freed below; a missing key reads as "".
    char* value = cfgKeyRead(handle_, section_.c_str(), key);
    std::string out = value == nullptr ? "" : value;
    std::free(value);
    return out;
  }

  // An empty or blank value gives def without a log. The value is parsed as long long so that
  // out-of-int32 numbers are rejected rather than truncated. For example, " +4 " gives 4, "5x"
  // logs and gives def, and "9" with range 0..5 logs and gives def.
  int32_t Int(const char* key, int32_t def, int32_t low, int32_t high) const {
    std::string raw = Text(key);
    std::string_view text = Trim(raw);
    if (text.empty()) return def;
    // from_chars takes no leading '+', so it is stripped here.
    if (text[0] == '+') text.remove_prefix(1);
    long long value = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole trimmed text must be consumed; digits beyond the long long range also set ec and
    // land here.
    if (ec != std::errc() || end != text.data() + text.size()) {
      Bad(key, raw, "is not a whole number",
          "default " + std::to_string(def) + " used");
      return def;
    }
    if (value < low || value > high) {
      Bad(key, raw,
          "is outside " + std::to_string(low) + ".." + std::to_string(high),
          "default " + std::to_string(def) + " used");
      return def;
    }
    return static_cast<int32_t>(value);
  }

  // Parses like Int, but as a double, without a range.
  double Number(const char* key, double def) const {
    std::string raw = Text(key);
    std::string_view text = Trim(raw);
    if (text.empty()) return def;
    if (text[0] == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars for double accepts "inf" and "nan", so isfinite rejects them here.
    if (ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
      Bad(key, raw, "is not a finite number",
          "default " + std::to_string(def) + " used");
      return def;
    }
    return value;
  }

  // The comparison ignores case and surrounding blanks, so " TRUE " gives 1; any other word, such
  // as "y", logs and gives def.
  int32_t YesNo(const char* key, int32_t def) const {
    std::string raw = Text(key);
    std::string text(Trim(raw));
    if (text.empty()) return def;
    for (char& c : text) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* yes : {"yes", "true", "on", "enable", "1"}) {
      if (text == yes) return 1;
    }
    for (const char* no : {"no", "false", "off", "disable", "0"}) {
      if (text == no) return 0;
    }
    Bad(key, raw, "is neither yes nor no",
        def != 0 ? "default yes used" : "default no used");
    return def;
  }

  // Logs a value that does not fit, and what was done instead.
  void Bad(const char* key, const std::string& value, const std::string& why,
           const std::string& instead) const {
    // Level 1; the logged value is the raw text as read, before trimming.
    koxLog(1, "%s - %s: %s = '%s' %s; %s", kReadTag, section_.c_str(), key,
           value.c_str(), why.c_str(), instead.c_str());
  }

  const std::string& section() const { return section_; }

 private:
  CfgHandle* handle_;
  std::string section_;
};

// Exact match, so the caller upper-cases first; an empty or unknown text gives kThreshUnknown.
int32_t LookUpThreshType(const std::string& text) {
  static constexpr std::pair<const char*, int32_t> kTypes[] = {
      {"NONE", kThreshNone},
      {"STATIC", kThreshStatic},
      {"DYN_SCALAR", kThreshDynScalar},
      {"DYN_PCT", kThreshDynPct},
      {"DYN_STDDEV", kThreshDynStddev}};
  for (const auto& [name, type] : kTypes) {
    if (text == name) return type;
  }
  return kThreshUnknown;
}

// Exact match on the upper-cased text; anything else gives kOpUnknown.
int32_t LookUpOperator(const std::string& text) {
  static constexpr std::pair<const char*, int32_t> kOperators[] = {
      {"L", kOpLess},    {"LE", kOpLessEqual},
      {"G", kOpGreater}, {"GE", kOpGreaterEqual},
      {"EQ", kOpEqual},  {"NE", kOpNotEqual},
      {"NA", kOpNa}};
  for (const auto& [name, op] : kOperators) {
    if (text == name) return op;
  }
  return kOpUnknown;
}

// The same two units that tot_seconds turns into seconds; the match is case-sensitive.
bool KnownWindowUnit(const std::string& units) {
  return units == "minutes" || units == "hours";
}

// Gives null for an empty text or a missing hook; otherwise the rule owns the field, and
// ~alarm_rule frees it.
alarm_field* MakeTemplate(const std::string& text) {
  const probe_config_hooks& hooks = State().hooks;
  if (text.empty() || hooks.make_alarm_field == nullptr) return nullptr;
  return hooks.make_alarm_field("udata.message", text.c_str());
}

// Finds or creates the probe_config for name, then appends every definition found under section.
// Because an existing config is reused, a probe met in several sections gathers all their
// definitions.
void AddProbeSection(CfgHandle* handle, const std::string& name,
                     const char* section) {
  ConfigState& st = State();
  void* found = nullptr;
  probe_config* config = nullptr;
  if (string_map_get(st.probe_map, name.c_str(), &found) == kMapOk &&
      found != nullptr) {
    config = static_cast<probe_config*>(found);
  } else {
    config = new probe_config;
    config->name = name;
    // When the map does not take the new config, it is deleted here because nothing else owns it.
    if (string_map_put(st.probe_map, name.c_str(), config) != kMapOk) {
      delete config;
      koxLog(0, "%s - no memory for probe '%s'", kReadTag, name.c_str());
      return;
    }
  }
  // Logged each time a catch-all section is added.
  if (name == kCatchAllProbe) {
    koxLog(3, "(Metric Config): Config not identifiable by probe id found");
  }
  UniqueTable definitions = Sections(handle, section);
  for (char** p = definitions.get(); p != nullptr && *p != nullptr; ++p) {
    std::unique_ptr<metric_definition> definition(
        read_metric_definition(handle, *p));
    if (definition == nullptr) continue;
    // A definition that publishes nothing is dropped; its unique_ptr deletes it when the loop
    // continues.
    if (definition->publish_qos == 0 && definition->publish_baseline == 0 &&
        definition->publish_alarm == 0)
      continue;  // publishes nothing: not kept
    // Back pointer to the owning probe; the definition itself is owned by config->definitions.
    definition->probe = config;
    config->definitions.push_back(std::move(definition));
  }
  koxLog(3, "(Metric Plugin): Configuration for probe '%s' added",
         name.c_str());
}

// ---- PDS form of the configuration ----------------------------------------

struct PdsDeleter {
  void operator()(PDS* pds) const { pdsDelete(pds); }
};
using UniquePds = std::unique_ptr<PDS, PdsDeleter>;

// Writes the rule's keys in a fixed order and stops at the first failed put, returning 1. The tot
// window keys are written only when tot is on, while "ttt" is always written.
int AlarmToPds(const alarm_rule& rule, PDS* pds) {
  koxLog(5, "Convert alarm info to pds");
  koxLog(5, "\tAlarm: ");
  bool ok = pdsPut_PCH(pds, "type", rule.thresh_type_text.c_str()) == 0 &&
            pdsPut_INT(pds, "severity", rule.severity) == 0 &&
            pdsPut_PCH(pds, "operator", rule.operator_text.c_str()) == 0 &&
            pdsPut_F(pds, "threshold", rule.threshold) == 0 &&
            pdsPut_PCH(pds, "subsys", rule.subsys.c_str()) == 0 &&
            pdsPut_PCH(pds, "message", rule.message.c_str()) == 0 &&
            pdsPut_PCH(pds, "clear_msg", rule.clear_message.c_str()) == 0 &&
            pdsPut_INT(pds, "tot", rule.tot) == 0;
  if (ok && rule.tot != 0) {
    ok = pdsPut_PCH(pds, "tot_time_frame", rule.tot_time_frame.c_str()) == 0 &&
         pdsPut_PCH(pds, "tot_time_frame_units",
                    rule.tot_time_frame_units.c_str()) == 0 &&
         pdsPut_INT(pds, "tot_small_window", rule.small_window) == 0 &&
         pdsPut_PCH(pds, "tot_slider", rule.tot_slider.c_str()) == 0 &&
         pdsPut_PCH(pds, "tot_slider_units", rule.tot_slider_units.c_str()) ==
             0 &&
         pdsPut_INT(pds, "tot_large_window", rule.large_window) == 0;
  }
  ok = ok && pdsPut_INT(pds, "ttt", rule.ttt) == 0;
  return ok ? 0 : 1;
}

// Writes the definition's keys, with the publish flags forced to 0 or 1, then one "alarm_info" row
// per rule in stored order, highest severity first. Each row is deleted by UniquePds at the end of
// its iteration, whether or not it was added.
int MetricToPds(const metric_definition& def, PDS* pds) {
  static constexpr char kTag[] = "metric info to PDS";
  bool ok =
      pdsPut_PCH(pds, "metric", def.qos_name.c_str()) == 0 &&
      pdsPut_PCH(pds, "qos_label", def.qos_label.c_str()) == 0 &&
      pdsPut_PCH(pds, "profile", def.profile.c_str()) == 0 &&
      pdsPut_PCH(pds, "policy", def.policy.c_str()) == 0 &&
      pdsPut_PCH(pds, "source", def.source.c_str()) == 0 &&
      pdsPut_PCH(pds, "target", def.target.c_str()) == 0 &&
      pdsPut_PCH(pds, "metric_type_id", def.metric_type_id.c_str()) == 0 &&
      pdsPut_PCH(pds, "ci_name", def.ci_name.c_str()) == 0 &&
      pdsPut_INT(pds, "precedence", def.precedence) == 0 &&
      pdsPut_INT(pds, "publish_qos", def.publish_qos != 0) == 0 &&
      pdsPut_INT(pds, "publish_baseline", def.publish_baseline != 0) == 0 &&
      pdsPut_INT(pds, "publish_alarm", def.publish_alarm != 0) == 0 &&
      pdsPut_INT(pds, "alarm_count",
                 static_cast<int32_t>(def.alarm_rules.size())) == 0;
  if (!ok) return 1;
  for (const auto& rule : def.alarm_rules) {
    UniquePds row(pdsCreate());
    if (row == nullptr) {
      koxLog(0, "%s - could not create PDS", kTag);
      return 1;
    }
    int rc = AlarmToPds(*rule, row.get());
    if (rc != 0) {
      koxLog(0, "%s - could not convert alarm info to PDS", kTag);
      return rc;
    }
    if (pdsPutTable(pds, PDS_PDS, "alarm_info", row.get()) != 0) return 1;
  }
  koxLog(5, "Convert metric info to pds complete");
  return 0;
}

int ProbeToPds(const probe_config* config, PDS* pds) {
  static constexpr char kTag[] = "probe info to PDS";
  // A null config gives 3; this is how probe_map_to_PDS reports an unknown probe.
  if (config == nullptr) return 3;
  koxLog(5, "Convert probe info to pds");
  koxLog(5, "Probe: %s", config->name.c_str());
  koxLog(5, "\tpath:\t%s", config->config_path.c_str());
  // probe_name and cfg_path come first, then one "metric_info" row per definition, built by
  // MetricToPds.
  if (pdsPut_PCH(pds, "probe_name", config->name.c_str()) != 0 ||
      pdsPut_PCH(pds, "cfg_path", config->config_path.c_str()) != 0)
    return 1;
  for (const auto& def : config->definitions) {
    UniquePds row(pdsCreate());
    if (row == nullptr) {
      koxLog(0, "%s - could not create PDS", kTag);
      return 1;
    }
    int rc = MetricToPds(*def, row.get());
    if (rc != 0) {
      koxLog(0, "%s - could not convert metric info to PDS", kTag);
      return rc;
    }
    if (pdsPutTable(pds, PDS_PDS, "metric_info", row.get()) != 0) return 1;
  }
  koxLog(5, "Convert probe info to pds complete");
  return 0;
}

}  // namespace

// ---- Records ----------------------------------------------------------------

match_filter::~match_filter() { std::free(pattern); }

// The templates are freed only when free_alarm_field is set, and the state only when
// free_alarm_state is set.
alarm_rule::~alarm_rule() {
  const probe_config_hooks& hooks = State().hooks;
  if (hooks.free_alarm_field != nullptr) {
    if (message_template != nullptr) hooks.free_alarm_field(message_template);
    if (clear_template != nullptr) hooks.free_alarm_field(clear_template);
  }
  if (state != nullptr && hooks.free_alarm_state != nullptr)
    hooks.free_alarm_state(state);
}

void set_probe_config_hooks(const probe_config_hooks& hooks) {
  // All four entries are replaced at once, so a caller that changes one entry first reads the rest
  // with get_probe_config_hooks.
  State().hooks = hooks;
}

probe_config_hooks get_probe_config_hooks() { return State().hooks; }

// Calling it again keeps the existing map; 8 means the map could not be made.
int create_probe_map() {
  ConfigState& st = State();
  if (st.probe_map == nullptr)
    st.probe_map = string_map_create(ReleaseProbeConfig);
  return st.probe_map == nullptr ? 8 : 0;
}

void destroy_probe_map() {
  ConfigState& st = State();
  // Each probe_config is deleted through ReleaseProbeConfig, which was registered when the map was
  // created.
  string_map_destroy(st.probe_map);
  st.probe_map = nullptr;
  st.probe_wildcard = 0;
}

string_map* probe_map() { return State().probe_map; }

void set_metric_cfg_path(const char* path) {
  // A null path is kept as "", which read_probes_from_metric_cfg then rejects with 3.
  State().cfg_path = path == nullptr ? "" : path;
}

int is_configured_probe(const char* name) {
  if (name == nullptr) return 0;
  return string_map_exists(State().probe_map, name) == kMapOk ? 1 : 0;
}

int32_t probe_wildcard() { return State().probe_wildcard; }

// Gives null for a null name or an absent probe; the map keeps ownership of the result.
probe_config* find_probe_config(const char* name) {
  void* value = nullptr;
  if (name == nullptr ||
      string_map_get(State().probe_map, name, &value) != kMapOk)
    return nullptr;
  return static_cast<probe_config*>(value);
}

// ---- Reading
// ------------------------------------------------------------------

int32_t tot_seconds(const char* number, const char* units) {
  if (number == nullptr || units == nullptr) return 0;
  // Units must match exactly; any other unit gives 0 without a log.
  int64_t factor = std::strcmp(units, "minutes") == 0 ? 60
                   : std::strcmp(units, "hours") == 0 ? 3600
                                                      : 0;
  if (factor == 0) return 0;
  // As atoi reads it (leading blanks, a sign, the digits up to the first
  // other character), but an overflow is seen rather than undefined.
  std::string_view text = number;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text[0])))
    text.remove_prefix(1);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t count = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), count);
  // A text without digits, such as "abc" or a lone "-", gives 0 without a log.
  if (end == text.data()) return 0;  // no digits: atoi gives 0
  // Digits beyond the int64 range, negative counts, and counts whose seconds exceed INT32_MAX give
  // 0. For example, "90" minutes gives 5400, "2h" hours reads 2 and gives 7200, and the largest
  // count accepted is 35791394 minutes or 596523 hours.
  if (ec != std::errc() || count < 0 || count > INT32_MAX / factor) {
    koxLog(1, "%s - time window '%s %s' is out of range; 0 used", kReadTag,
           number, units);
    return 0;
  }
  return static_cast<int32_t>(count * factor);
}

// Keys lose a leading "udata.", so "udata.host" is stored as "host". An empty value gives neither
// literal nor pattern, a lone "~" is the literal "~", and "~web*" is the pattern "web*".
match_filter* make_match_filter(const char* key, const char* value) {
  auto* filter = new (std::nothrow) match_filter;
  if (filter == nullptr) return nullptr;
  std::string_view k = key == nullptr ? "" : key;
  if (k.substr(0, 6) == "udata.") k.remove_prefix(6);
  filter->key = std::string(k);
  if (value == nullptr || value[0] == '\0') return filter;
  if (std::strlen(value) > 1 && value[0] == '~') {
    std::string pattern = value + 1;
    if (pattern == ".*" || pattern == ".+") pattern = "*";
    // A zero-filled buffer of twice the pattern length plus three, which cslPatternToRegExp writes
    // into.
    std::string expression(2 * pattern.size() + 3, '\0');
    cslPatternToRegExp(pattern.c_str(), expression.data());
    filter->pattern = cslRegExpCompile(expression.c_str());
    filter->raw_text = value;
    filter->is_pattern = 1;
    // A pattern that does not compile is logged, but the filter is still returned with is_pattern
    // 1 and a null pattern.
    if (filter->pattern == nullptr) {
      koxLog(1, "%s - filter %s: pattern '%s' does not compile", kReadTag,
             filter->key.c_str(), value);
    }
  } else {
    filter->literal = value;
  }
  return filter;
}

// Reads every key of the rule. Unknown thresh types and operators are logged and kept, severity
// falls back to 0 outside 0..5, and threshold falls back to -1.1. The unique_ptr frees a partly
// built rule when bad_alloc is thrown.
alarm_rule* read_alarm_rule(CfgHandle* handle, const char* section) {
  if (handle == nullptr || section == nullptr) return nullptr;
  try {
    KeyReader keys(handle, section);
    auto rule = std::make_unique<alarm_rule>();
    rule->profile = keys.Text("vrg_profileid");
    rule->thresh_type_text = Upper(keys.Text("thresh_type"));
    rule->thresh_type = LookUpThreshType(rule->thresh_type_text);
    if (rule->thresh_type == kThreshUnknown &&
        !rule->thresh_type_text.empty()) {
      keys.Bad("thresh_type", rule->thresh_type_text, "is no known thresh type",
               "the rule never breaches");
    }
    rule->threshold = keys.Number("threshold", -1.1);
    rule->severity = keys.Int("severity", 0, 0, 5);
    rule->operator_text = Upper(keys.Text("operator"));
    rule->op = LookUpOperator(rule->operator_text);
    if (rule->op == kOpUnknown && !rule->operator_text.empty()) {
      keys.Bad("operator", rule->operator_text, "is no known operator",
               "the rule never breaches");
    }
    rule->tot = keys.YesNo("tot", 0);
    rule->tot_slider = keys.Text("tot_slider");
    rule->tot_slider_units = keys.Text("tot_slider_units");
    rule->tot_time_frame = keys.Text("tot_time_frame");
    rule->tot_time_frame_units = keys.Text("tot_time_frame_units");
    rule->ttt = keys.YesNo("ttt", 0);
    rule->message = keys.Text("custom_message");
    rule->clear_message = keys.Text("custom_clear_message");
    rule->message_template = MakeTemplate(rule->message);
    rule->clear_template = MakeTemplate(rule->clear_message);
    if (rule->tot != 0) {
      // Unknown window units are logged here, and tot_seconds then gives 0 seconds for them.
      for (const auto* units :
           {&rule->tot_slider_units, &rule->tot_time_frame_units}) {
        if (!units->empty() && !KnownWindowUnit(*units)) {
          keys.Bad(units == &rule->tot_slider_units ? "tot_slider_units"
                                                    : "tot_time_frame_units",
                   *units, "is neither minutes nor hours", "0 seconds used");
        }
      }
      // The slider gives large_window and the time frame gives small_window; for example, slider
      // "2" with "hours" gives 7200.
      rule->large_window =
          tot_seconds(rule->tot_slider.c_str(), rule->tot_slider_units.c_str());
      rule->small_window = tot_seconds(rule->tot_time_frame.c_str(),
                                       rule->tot_time_frame_units.c_str());
      if (rule->large_window == 0 && rule->small_window == 0) {
        koxLog(1,
               "%s - %s: tot is on but both time windows are 0 seconds; the "
               "rule alarms on every sample",
               kReadTag, section);
      }
    }
    return rule.release();
  } catch (const std::bad_alloc&) {
    // This rule is left out; the rest of the configuration is still read.
    koxLog(0, "%s - no memory for the alarm rule %s", kReadTag, section);
    return nullptr;
  }
}

// Reads the definition's keys, then its alarm rules from "<section>/alarms", its source and target
// matchers, and its filters from "<section>/match_filters". Any allocation failure ends in the
// catch below, and make_unique frees whatever was built.
metric_definition* read_metric_definition(CfgHandle* handle,
                                          const char* section) {
  if (handle == nullptr || section == nullptr) return nullptr;
  try {
    KeyReader keys(handle, section);
    auto def = std::make_unique<metric_definition>();
    def->profile = keys.Text("vrg_profileid");
    def->policy = keys.Text("policy_id");
    def->qos_name = keys.Text("qos_name");
    def->qos_label = keys.Text("qos_label");
    def->source = keys.Text("qos_source");
    def->target = keys.Text("qos_target");
    def->metric_type_id = keys.Text("metric_type_id");
    def->ci_name = keys.Text("ci_name");
    def->precedence = keys.Int("metric_precedence", -1, INT32_MIN, INT32_MAX);
    def->publish_qos = keys.YesNo("publish_qos", 0);
    def->publish_baseline = keys.YesNo("publish_baseline", 0);
    def->publish_alarm = keys.YesNo("alarm", 0);
    // The policy wins over the profile; when both are empty, label stays empty (nullopt).
    if (!def->policy.empty()) {
      def->label = "policy " + def->policy;
    } else if (!def->profile.empty()) {
      def->label = "profile " + def->profile;
    }
    std::string subsys = keys.Text("subsys");

    UniqueTable rules = Sections(handle, std::string(section) + "/alarms");
    for (char** p = rules.get(); p != nullptr && *p != nullptr; ++p) {
      std::unique_ptr<alarm_rule> rule(read_alarm_rule(handle, *p));
      if (rule == nullptr) continue;
      // Each rule gets a back pointer to its definition and a copy of the definition's subsys.
      rule->definition = def.get();
      rule->subsys = subsys;
      def->alarm_rules.push_back(std::move(rule));
    }
    // A stable sort keeps file order among equal severities: severities 3, 5, 3 become 5, then the
    // first 3, then the second 3.
    std::stable_sort(
        def->alarm_rules.begin(), def->alarm_rules.end(),
        [](const auto& a, const auto& b) { return a->severity > b->severity; });

    def->source_matcher.reset(make_match_filter("source", def->source.c_str()));
    def->target_matcher.reset(make_match_filter("target", def->target.c_str()));
    // Matchers are always made, even for an empty source or target, so null here can only mean no
    // memory.
    if (def->source_matcher == nullptr || def->target_matcher == nullptr)
      throw std::bad_alloc();
    std::string filters = std::string(section) + "/match_filters";
    UniqueTable names(cfgKeyList(handle, filters.c_str()));
    UniqueTable values(cfgListRead(handle, filters.c_str()));
    // Names and values are paired by index, and the walk stops at the first null entry in either
    // table.
    for (int i = 0; names != nullptr && values != nullptr &&
                    names.get()[i] != nullptr && values.get()[i] != nullptr;
         ++i) {
      std::unique_ptr<match_filter> filter(
          make_match_filter(names.get()[i], values.get()[i]));
      if (filter == nullptr) throw std::bad_alloc();
      def->filters.push_back(std::move(filter));
    }
    return def.release();
  } catch (const std::bad_alloc&) {
    // This definition is left out; the rest is still read.
    koxLog(0, "%s - no memory for the metric definition %s", kReadTag, section);
    return nullptr;
  }
}

int read_probes_from_metric_cfg(const char* path, const char* probe) {
  // Clears the flag and the matched-definitions cache before anything else. Reading adds to the
  // existing map and never clears it, so reconfigure_probe removes a probe before reading it
  // again.
  if (path == nullptr || path[0] == '\0') return 3;
  ConfigState& st = State();
  st.probe_wildcard = 0;
  ResetMatchedDefinitions();
  // With no map the read ends with 1, so create_probe_map must run first.
  if (st.probe_map == nullptr) {
    koxLog(0, "%s - cannot create probe map", kReadTag);
    return 1;
  }
  CfgHandle* handle = cfgOpen(path, 1);
  if (handle == nullptr) {
    koxLog(0, "%s - error, could not open metric cfg at '%s'", kReadTag, path);
    // The flag is recomputed from whatever the map already holds, even though nothing was read.
    SyncWildcard();
    return 1;
  }
  try {
    UniqueTable top = Sections(handle, "spooler-metrics");
    // An empty tree is only logged at level 5, and the function still returns 0.
    if (top == nullptr || top.get()[0] == nullptr) {
      koxLog(5, "%s - no in line metrics configuration found", kReadTag);
    }
    // A null probe reads every probe.
    auto wanted = [probe](const std::string& name) {
      return probe == nullptr || name == probe;
    };
    for (char** s = top.get(); s != nullptr && *s != nullptr; ++s) {
      UniqueTable children = Sections(handle, *s);
      // Sections are classified by substrings of their full paths. "policy_" is tested first, so a
      // path holding both "policy_" and "probes" is read as a policy.
      if (std::strstr(*s, "policy_") != nullptr) {
        // A policy: its sections are probe sections of definitions.
        for (char** p = children.get(); p != nullptr && *p != nullptr; ++p) {
          std::string name = LastComponent(*p);
          if (wanted(name)) AddProbeSection(handle, name, *p);
        }
      } else if (std::strstr(*s, "probes") == nullptr) {
        // A probe section: its sections are groups of definitions.
        std::string name = LastComponent(*s);
        if (!wanted(name)) continue;
        for (char** g = children.get(); g != nullptr && *g != nullptr; ++g) {
          AddProbeSection(handle, name, *g);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // What was read stays in use, and the file is still closed below.
    koxLog(0, "%s - no memory; the configuration is incomplete", kReadTag);
  }
  // Reached on success and after bad_alloc alike, so the handle is always closed and the flag
  // always recomputed.
  cfgClose(handle);
  koxLog(5,
         "%s - successfully read profile and policy configuration for probes",
         kReadTag);
  SyncWildcard();
  return 0;
}

int reconfigure_probe(const char* probe) {
  ConfigState& st = State();
  if (probe == nullptr || st.probe_map == nullptr) return 3;
  // Removing the entry deletes its probe_config through ReleaseProbeConfig; the cache hook runs
  // both before and after the removal.
  if (string_map_exists(st.probe_map, probe) == kMapOk) {
    koxLog(3,
           "(Metric Plugin): There is existing configuration for probe %s, "
           "clean up",
           probe);
    ResetMatchedDefinitions();
    string_map_remove(st.probe_map, probe);
    ResetMatchedDefinitions();
  }
  // Only the sections of this probe are read; the read's status is not passed on, so the function
  // returns 0.
  read_probes_from_metric_cfg(st.cfg_path.c_str(), probe);
  SyncWildcard();
  return 0;
}

// Checks its inputs with status 3, builds one PDS and hands it to *out only when the conversion
// succeeds. On failure, UniquePds deletes the PDS and *out is left untouched.
int probe_map_to_PDS(const char* probe, PDS** out) {
  static constexpr char kTag[] = "probe_map_to_PDS";
  ConfigState& st = State();
  if (probe == nullptr) {
    koxLog(0, "%s - invalid input - empty name", kTag);
    return 3;
  }
  if (st.probe_map == nullptr) {
    koxLog(0, "%s - invalid input - empty probe map", kTag);
    return 3;
  }
  if (out == nullptr) return 3;
  koxLog(0, "%s - get probe map info for probe = %s", kTag, probe);
  UniquePds pds(pdsCreate());
  if (pds == nullptr) {
    koxLog(0, "%s - pds create failed", kTag);
    return 8;
  }
  // An unknown probe makes find_probe_config give null, which ProbeToPds turns into 3.
  int rc = ProbeToPds(find_probe_config(probe), pds.get());
  if (rc != 0) {
    koxLog(0, "%s - probe to PDS failed with rc = %d", kTag, rc);
    return rc;
  }
  koxLog(0, "%s - get probe map info for probe = %s succeeded, rc = %d", kTag,
         probe, rc);
  *out = pds.release();
  return 0;
}

}  // namespace metricbase
