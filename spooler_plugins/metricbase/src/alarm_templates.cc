/*
 * Builds alarm messages from configured templates. read_default_alarms loads templates from the
 * default_alarms sections of a config file into a map keyed by group, threshold type, tot, ttt and
 * clear, and fills the map of variable names. Each template field is typed as int, float or text
 * by its name, and its text is split once into splices: literals, [msg.path] message references,
 * [msg.mc.*] context references or ${name} variables. makealarm picks the template for a rule,
 * expands each field against the source message and the rule's alarm state, and writes it along
 * dotted paths into a constructed message, adding suppression keys and the message text. Shared
 * state sits in one function-static TemplateState, which prepare_templates and read_default_alarms
 * fill and release_templates empties; the alarm_def_map_* helpers keep maps from keys to copied
 * texts.
 */
#include "alarm_templates.h"

#include <strings.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "alarms.h"
#include "buckets.h"
#include "kox/cfg.h"
#include "kox/csl.h"
#include "kox/log.h"
#include "metric_context.h"
#include "qos_definitions.h"
#include "text_util.h"

namespace metricbase {
namespace {

// Group whose templates makealarm looks up; it is joined with the rule's threshold type, tot, ttt
// and clear flag into a template key.
constexpr char kStandardGroup[] = "standard_1";
// Matches "[msg.<path>]" with the path in capture group 1; only letters, digits, '.', '_' and '-'
// are allowed, so "[msg.a b]" stays literal text.
constexpr char kReferencePattern[] = "\\[msg\\.([0-9a-zA-Z._-]+)\\]";
// Matches "${<name>}" with the name in capture group 1, using the same character set as the
// reference pattern.
constexpr char kVariablePattern[] = "\\$\\{([0-9a-zA-Z._-]+)\\}";

// Process-wide template state. Each pointer is created lazily by prepare_templates,
// CompilePatterns, read_default_alarms or alarms_sent_counter; release_templates frees the
// templates, variables and both patterns and sets them back to null.
struct TemplateState {
  string_map* templates = nullptr;
  string_map* int_fields = nullptr;
  string_map* float_fields = nullptr;
  string_map* variables = nullptr;
  CslRegExp* reference = nullptr;
  CslRegExp* variable = nullptr;
  counter* alarms_sent = nullptr;
  // Runs when the plug-in library is released: what release_templates
  // keeps goes with it.
  ~TemplateState() {
    string_map_destroy(int_fields);
    string_map_destroy(float_fields);
    counter_destroy(&alarms_sent);
  }
};

// A function-local static, so it is built on the first call and its destructor runs when the
// library is released.
TemplateState& State() {
  static TemplateState state;  // lives with the plug-in
  return state;
}

// Field names that make_alarm_field types as PDS_I, so put_message_field writes them as integers.
constexpr const char* kIntFields[] = {
    "level",
    "pri",
    "udata.messageFormat",
    "udata.level",
    "udata.sampletime",
    "udata.values.flags",
    "udata.values.rate",
    "udata.values.sampletime",
    "udata.values.sampletype",
    "udata.values.alarm_level",
    "udata.values.tot_time_window",
    "udata.values.tot_sliding_window",
    "udata.values.ttt_value",
};
// Field names typed PDS_F; their text is read as a number and written as a float.
constexpr const char* kFloatFields[] = {
    "udata.values.metric_value",    "udata.values.value",
    "udata.values.threshold",       "udata.values.threshold_value",
    "udata.values.baseline",        "udata.values.tttValue",
    "udata.values.predictionValue", "udata.values.metric_baseline",
    "udata.values.qos_value",       "udata.values.max",
};

// Indices stored, boxed, as the values of the variable map; expand_message_variable switches on
// them.
enum Variable : int32_t {
  kMetricValue = 0,
  kQosName,
  kMetricName,
  kMetId,
  kComponentName,
  kDeviceName,
  kDeviceTarget,
  kProbeName,
  kThresholdType,
  kThresholdSign,
  kThresholdSymbol,
  kThresholdValue,
  kPolicyId,
  kAlarmLevel,
  kThresholdOperator,
  kAlarmSeverity,
  kAlarmName,
  kTotTimeWindow,
  kTotSlidingWindow,
  kTotTimeWindowUnit,
  kTotSlidingWindowUnit,
  kTttTime,
  kTttTimeUnit,
  kTttValue,
  kPredictionValue,
  kMetricUnitShort,
  kMetricUnit,
  kMetricUnitLong,
  kCiName,
  kCiType,
  kDescription,
  kCiMetType,
  kCiId,
  kMetricBaseline,
  kOrigin,
  kSubsys,
};

// Names accepted inside ${...}. "tot_slider_window" and "tot_slider_window_unit" are aliases that
// share an index with their "sliding" forms. read_default_alarms loads this table into a fresh map
// on each call.
constexpr std::pair<const char*, int32_t> kVariables[] = {
    {"metric_value", kMetricValue},
    {"qos_name", kQosName},
    {"metric_name", kMetricName},
    {"met_id", kMetId},
    {"component_name", kComponentName},
    {"device_name", kDeviceName},
    {"device_target", kDeviceTarget},
    {"probe_name", kProbeName},
    {"threshold_type", kThresholdType},
    {"threshold_sign", kThresholdSign},
    {"threshold_symbol", kThresholdSymbol},
    {"threshold_value", kThresholdValue},
    {"policy_id", kPolicyId},
    {"alarm_level", kAlarmLevel},
    {"threshold_operator", kThresholdOperator},
    {"alarm_severity", kAlarmSeverity},
    {"alarm_name", kAlarmName},
    {"tot_time_window", kTotTimeWindow},
    {"tot_sliding_window", kTotSlidingWindow},
    {"tot_slider_window", kTotSlidingWindow},
    {"tot_time_window_unit", kTotTimeWindowUnit},
    {"tot_sliding_window_unit", kTotSlidingWindowUnit},
    {"tot_slider_window_unit", kTotSlidingWindowUnit},
    {"ttt_time", kTttTime},
    {"ttt_time_unit", kTttTimeUnit},
    {"ttt_value", kTttValue},
    {"predictionValue", kPredictionValue},
    {"metric_unit_short", kMetricUnitShort},
    {"metric_unit", kMetricUnit},
    {"metric_unit_long", kMetricUnitLong},
    {"ci_name", kCiName},
    {"ci_type", kCiType},
    {"description", kDescription},
    {"ci_met_type", kCiMetType},
    {"ci_id", kCiId},
    {"metric_baseline", kMetricBaseline},
    {"origin", kOrigin},
    {"subsys", kSubsys},
};

// Builds a name set: each name is a key with a null value and is queried only through
// string_map_exists. If the create fails, the loop does nothing and null is returned.
string_map* NameSet(const char* const* names, size_t count) {
  string_map* map = string_map_create(nullptr);
  for (size_t i = 0; map != nullptr && i < count; ++i) {
    string_map_put(map, names[i], nullptr);
  }
  return map;
}

// Compiles each pattern only while its slot is null, so repeated calls reuse the compiled forms.
void CompilePatterns() {
  TemplateState& st = State();
  if (st.reference == nullptr)
    st.reference = cslRegExpCompile(kReferencePattern);
  if (st.variable == nullptr) st.variable = cslRegExpCompile(kVariablePattern);
}

// Deletes a splice chain iteratively, reading next before each delete.
void FreeSplices(splice* s) {
  while (s != nullptr) {
    splice* next = s->next;
    delete s;
    s = next;
  }
}

// A value as atoi reads it, without undefined overflow: blanks, a sign,
// the digits up to the first other character; clamped to int32.
int32_t ReadInt(const char* text) {
  // A null text is read as empty, which gives 0.
  std::string_view t = text == nullptr ? "" : text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t[0])))
    t.remove_prefix(1);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Stops once the magnitude passes INT32_MAX + 1. This keeps the int64 from overflowing on long
    // runs of digits and is still enough to clamp either sign: "-2147483649" stops at 2147483649,
    // is negated and clamps to INT32_MIN, while "-2147483648" lands exactly on INT32_MIN.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A value as atof reads it in the "C" locale; 0 when it holds none.
double ReadDouble(const char* text) {
  // from_chars ignores the locale, which gives the "C" reading, but it rejects a leading '+', so
  // that sign is dropped first; " +2.5x" reads 2.5.
  std::string_view t = text == nullptr ? "" : text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t[0])))
    t.remove_prefix(1);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double value = 0.0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // No characters were consumed, as for "abc".
  if (end == t.data()) return 0.0;
  // A value out of double range also reads as 0.
  if (ec == std::errc::result_out_of_range) return 0.0;
  return value;
}

// Appends only what keeps out within kMaxFieldValue characters: with out three short of the limit,
// only the first three characters of piece are added, and later pieces add nothing.
void AppendCut(std::string& out, std::string_view piece) {
  if (out.size() >= kMaxFieldValue) return;
  out.append(piece.substr(0, kMaxFieldValue - out.size()));
}

// The text at the dotted path: every component but the last names a nested
// PDS (a missing one leaves the walk where it is), the last a text.
std::string ReferenceText(PDS* source, const std::string& path) {
  if (source == nullptr) return {};
  PDS* current = source;
  PDS* view = nullptr;  // the view handle in use, deleted as the walk goes
  std::string result;
  size_t start = 0;
  while (true) {
    // Splits off one component per loop: "udata.values.x" walks udata, then values, then reads the
    // text x from the innermost PDS found.
    size_t dot = path.find('.', start);
    std::string component = path.substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      char* text = nullptr;
      if (pdsGet_CPCH(current, component.c_str(), &text) == 0 &&
          text != nullptr)
        result = text;
      break;
    }
    PDS* nested = nullptr;
    if (pdsGet_CPDS(current, component.c_str(), &nested) == 0 &&
        nested != nullptr) {
      // Each nested handle replaces the one before, which is deleted first. The final one is
      // deleted after the loop, once result has copied the text read from it.
      if (view != nullptr) pdsDelete(view);
      view = nested;
      current = nested;
    }
    start = dot + 1;
  }
  if (view != nullptr) pdsDelete(view);
  return result;
}

// The text of an optional, or empty when it is unset; used for met_id and origin.
const char* Or(const std::optional<std::string>& text) {
  return text ? text->c_str() : "";
}

// Writes a top-level or dotted key as plain text.
void PutText(PDS* message, const char* key, const char* text) {
  put_message_field(message, key, text, PDS_PCH);
}

}  // namespace

// ---- Fields and templates ------------------------------------------------

alarm_field::~alarm_field() {
  // Frees this field's splices, then deletes every later field in the chain.
  FreeSplices(splices);
  // The fields after this one, without recursion.
  alarm_field* f = next;
  while (f != nullptr) {
    alarm_field* after = f->next;
    // Cleared before the delete so the successor's destructor does not walk the rest of the chain
    // again; the depth stays at one.
    f->next = nullptr;
    delete f;
    f = after;
  }
}

// Deleting the head field frees the whole field chain through alarm_field's destructor.
alarm_template::~alarm_template() { delete fields; }

// Key spelling for threshold types 0 to 4. It is used in template keys, in suppression keys and to
// match the thresh_type text read from config; any other value gives "UNKNOWN".
const char* thresh_type_key_name(int32_t thresh_type) {
  static constexpr const char* kNames[] = {"NONE", "STATIC", "DYN_SCALAR",
                                           "DYN_PCT", "DYN_STDDEV"};
  return thresh_type >= 0 && thresh_type <= 4 ? kNames[thresh_type] : "UNKNOWN";
}

// Can be called again: the patterns, the template map and both type-name sets are each created
// only if still null.
void prepare_templates() {
  TemplateState& st = State();
  CompilePatterns();
  if (st.templates == nullptr) st.templates = create_template_map();
  if (st.int_fields == nullptr)
    st.int_fields = NameSet(kIntFields, std::size(kIntFields));
  if (st.float_fields == nullptr)
    st.float_fields = NameSet(kFloatFields, std::size(kFloatFields));
}

// Rebuilds field->splices from field->text. An empty text leaves no splices, so alarm_field_value
// returns the text unchanged.
void parse_splices(alarm_field* field) {
  if (field == nullptr) return;
  FreeSplices(field->splices);
  field->splices = nullptr;
  if (field->text.empty()) return;
  TemplateState& st = State();
  if (st.reference == nullptr || st.variable == nullptr ||
      st.int_fields == nullptr)
    prepare_templates();
  // One pattern is used per field: if "${" appears anywhere, only ${name} variables are split out
  // and any [msg.x] stays literal. For example, "Value ${metric_value} on [msg.x]" gives literal
  // "Value ", variable "metric_value" and literal " on [msg.x]".
  bool variables = field->text.find("${") != std::string::npos;
  CslRegExp* pattern = variables ? st.variable : st.reference;
  // tail always points at the next link to fill, which keeps the splices in text order.
  splice** tail = &field->splices;
  // Appends one splice holding at most limit characters. If allocation fails, it logs and skips
  // that piece, and the field expands without it.
  auto add = [&tail](std::string_view text, int32_t kind, size_t limit) {
    auto* s = new (std::nothrow) splice;
    if (s == nullptr) {
      koxLog(3, "pluginMetrics: Not enough memory for ReplacementSplices!");
      return;
    }
    try {
      s->text = std::string(text.substr(0, limit));
    } catch (const std::bad_alloc&) {
      // The field keeps the splices made so far, as for a failed new.
      delete s;
      koxLog(3, "pluginMetrics: Not enough memory for ReplacementSplices!");
      return;
    }
    s->kind = kind;
    *tail = s;
    tail = &s->next;
  };
  std::string_view rest = field->text;
  const char* base = field->text.c_str();
  size_t pos = 0;
  while (pos < field->text.size()) {
    // Offsets are relative to base + pos: [0] and [1] bound the whole match, [2] and [3] bound
    // capture group 1.
    int offsets[30] = {};
    int rc = pattern != nullptr
                 ? cslRegExpExec(base + pos, pattern, offsets, 30)
                 : -1;
    // No match, a failed exec or a missing pattern turns the rest of the text into one literal. In
    // the example above, the first exec returns 6 and 21 for the match, so "Value " is added as a
    // literal and pos moves to 21.
    if (rc <= 0 || offsets[0] < 0 || offsets[3] < offsets[2]) {
      add(rest.substr(pos), kSpliceLiteral, kMaxLiteral);
      break;
    }
    if (offsets[0] > 0)
      add(rest.substr(pos, offsets[0]), kSpliceLiteral, kMaxLiteral);
    std::string_view name =
        rest.substr(pos + offsets[2], offsets[3] - offsets[2]);
    if (variables) {
      add(name, kSpliceVariable, kMaxSpliceName);
    } else if (name.substr(0, 3) == "mc.") {
      add(name.substr(3), kSpliceContextRef, kMaxSpliceName);
    } else {
      add(name, kSpliceMessageRef, kMaxSpliceName);
    }
    // Moves past the end of the match; both patterns need at least one name character, so every
    // match advances pos.
    pos += offsets[1];
  }
}

// Creates a field with copied name and text, typed by its name. The text is split into splices
// only when it holds a "[msg." or "${" marker.
alarm_field* make_alarm_field(const char* name, const char* text) {
  auto* field = new (std::nothrow) alarm_field;
  if (field == nullptr) return nullptr;
  try {
    field->name = name != nullptr ? name : "";
    field->text = text != nullptr ? text : "";
  } catch (const std::bad_alloc&) {
    // No field, as for the failed new above; callers skip it.
    delete field;
    return nullptr;
  }
  TemplateState& st = State();
  if (st.int_fields == nullptr || st.float_fields == nullptr)
    prepare_templates();
  // "udata.values.threshold" is in the float set, so its text is later written as a float; an
  // unlisted name such as "udata.message" stays text.
  if (string_map_exists(st.int_fields, field->name.c_str()) == kMapOk) {
    field->type = PDS_I;
  } else if (string_map_exists(st.float_fields, field->name.c_str()) ==
             kMapOk) {
    field->type = PDS_F;
  } else {
    field->type = PDS_PCH;
  }
  if (field->text.find("[msg.") != std::string::npos ||
      field->text.find("${") != std::string::npos)
    parse_splices(field);
  return field;
}

void free_alarm_field(alarm_field* field) { delete field; }

// Expands a field for one alarm. With splices present, each splice's output goes through
// AppendCut, so the result stays within kMaxFieldValue characters even when references are long.
std::string alarm_field_value(const alarm_field* field, alarm_rule* alarm,
                              PDS* source, bool in_rule) {
  if (field == nullptr) return {};
  if (field->splices == nullptr) return field->text;
  std::string out;
  for (const splice* s = field->splices; s != nullptr; s = s->next) {
    switch (s->kind) {
      case kSpliceLiteral:
        AppendCut(out, s->text);
        break;
      case kSpliceMessageRef:
        AppendCut(out, ReferenceText(source, s->text));
        break;
      case kSpliceContextRef:
        // Context references are not resolved: they expand to a marker, "mc_na2" for a rule's
        // message or clear text and "mc_na" for template fields.
        AppendCut(out, in_rule ? "mc_na2" : "mc_na");
        break;
      default:
        AppendCut(out, expand_message_variable(s->text.c_str(), alarm));
        break;
    }
  }
  return out;
}

// ---- Variables ------------------------------------------------------------

std::string expand_message_variable(const char* name, alarm_rule* alarm) {
  // Resolves a ${name} variable against the rule, its state and the state's metric.
  std::string var = name != nullptr ? name : "";
  std::string out;
  void* boxed = nullptr;
  alarm_state* state = alarm != nullptr ? alarm->state : nullptr;
  metric_context* metric = state != nullptr ? state->metric : nullptr;
  // A known name needs a non-null rule state with a metric. Otherwise, or when the chosen value is
  // empty, the result is "#" followed by the name; "${probe_name}" always gives "#probe_name".
  if (metric != nullptr &&
      string_map_get(State().variables, var.c_str(), &boxed) == kMapOk &&
      boxed != nullptr) {
    const alarm_rule& rule = *alarm;
    const metric_definition* def = rule.definition;
    const qos_definition* qos_def = metric->definition;
    auto text_or_empty = [](const char* t) { return t != nullptr ? t : ""; };
    switch (*static_cast<int32_t*>(boxed)) {
      case kMetricValue:
        // Two decimals through fixed_text; with no sample, the value stays empty and falls back to
        // "#metric_value".
        if (state->sample != nullptr) out = fixed_text(state->sample->value, 2);
        break;
      case kQosName:
        out = metric->qos;
        break;
      case kMetricName:
        // Takes the metric's own label first, then the definition's label, then the definition's
        // qos name.
        if (metric->qos_label && !metric->qos_label->empty()) {
          out = *metric->qos_label;
        } else if (def != nullptr) {
          out = !def->qos_label.empty() ? def->qos_label : def->qos_name;
        }
        break;
      case kMetId:
        out = Or(metric->met_id);
        break;
      case kComponentName:
        out = metric->ci_name && !metric->ci_name->empty() ? *metric->ci_name
                                                           : metric->target;
        break;
      case kDeviceName:
        out = metric->source;
        break;
      case kDeviceTarget:
        out = metric->target;
        break;
      case kThresholdType:
        // Only types 0 to 4 have display names; any other type falls back to "#threshold_type".
        out = rule.thresh_type >= 0 && rule.thresh_type <= 4
                  ? thresh_type_display_name(rule.thresh_type)
                  : "";
        break;
      case kThresholdSign:
        // The sign of the rule's threshold, with a single space for zero.
        out = rule.threshold > 0 ? "+" : rule.threshold < 0 ? "-" : " ";
        break;
      case kThresholdSymbol:
        // Percentage thresholds show "+" and every other dynamic type shows "@". None and static
        // give an empty text, which falls back to "#threshold_symbol".
        out = rule.thresh_type == kThreshDynPct ? "+"
              : rule.thresh_type == kThreshNone ||
                      rule.thresh_type == kThreshStatic
                  ? ""
                  : "@";
        break;
      case kThresholdValue:
        out = fixed_text(state->threshold, 2);
        break;
      case kPolicyId:
        if (def != nullptr) out = def->policy;
        break;
      case kAlarmLevel:
        out = std::to_string(rule.severity);
        break;
      case kThresholdOperator: {
        static constexpr const char* kOps[] = {
            "<", "<=", ">", ">=", "==", "!=", "NA"};
        // rule.op indexes the operator table; an out-of-range value leaves the text empty.
        if (rule.op >= 0 && rule.op <= kOpNa) out = kOps[rule.op];
        break;
      }
      case kAlarmSeverity:
        if (rule.severity >= 0 && rule.severity <= 5)
          out = severity_display_name(rule.severity);
        break;
      case kTotTimeWindow:
        // The window values and units are filled only for time-over-threshold rules; with tot 0
        // these variables fall back to "#" and the name.
        if (rule.tot != 0) out = rule.tot_time_frame;
        break;
      case kTotSlidingWindow:
        if (rule.tot != 0) out = rule.tot_slider;
        break;
      case kTotTimeWindowUnit:
        if (rule.tot != 0) out = rule.tot_time_frame_units;
        break;
      case kTotSlidingWindowUnit:
        if (rule.tot != 0) out = rule.tot_slider_units;
        break;
      case kMetricUnitShort:
        out = text_or_empty(qos_definition_unit_short(qos_def));
        break;
      case kMetricUnit:
        out = text_or_empty(qos_definition_short_unit(qos_def));
        break;
      case kMetricUnitLong:
        out = text_or_empty(qos_definition_unit(qos_def));
        break;
      case kMetricBaseline:
        out = fixed_text(state->baseline, 2);
        break;
      case kOrigin:
        out = Or(metric->origin);
        break;
      case kSubsys:
        out = rule.subsys;
        break;
      default:  // probe_name, alarm_name, ttt_*, predictionValue, ci_*
        break;
    }
  }
  if (out.empty()) out = "#" + var;
  return out;
}

// ---- Message fields -------------------------------------------------------

PDS* put_message_field(PDS* message, const char* key, const char* text,
                       int32_t type) {
  // Writes text into message at a dotted key, creating nested PDS levels as needed. A null message
  // or key does nothing, and the message pointer is returned as it came in.
  if (message == nullptr || key == nullptr) return message;
  const char* dot = std::strchr(key, '.');
  if (dot == nullptr) {
    // The type picks the conversion: types above 27 are logged and written as text, 1 to 5 and 27
    // as a clamped int from ReadInt, 16 to 20 as a float, and all others as text.
    if (type > 27) {
      koxLog(0, "Type field out of bounds! Failed to resolve type!");
      pdsPut_PCH(message, key, text);
    } else if ((type >= 1 && type <= 5) || type == 27) {
      pdsPut_INT(message, key, ReadInt(text));
    } else if (type >= 16 && type <= 20) {
      // The value is narrowed through float before it is widened, so the stored double keeps only
      // float precision: "0.1" is stored as 0.100000001490116...
      pdsPut_F(message, key,
               static_cast<double>(static_cast<float>(ReadDouble(text))));
    } else {
      pdsPut_PCH(message, key, text);
    }
    return message;
  }
  // For "udata.values.rate", this takes "udata" (cut to kMaxPathComponent characters), reuses or
  // creates that nested PDS and recurses with "values.rate". It then puts the level back and
  // deletes this handle.
  std::string first(key, std::min<size_t>(dot - key, kMaxPathComponent));
  PDS* nested = nullptr;
  if (pdsGet_PDS(message, first.c_str(), &nested) != 0 || nested == nullptr)
    nested = pdsCreate();
  if (nested == nullptr) return message;
  put_message_field(nested, dot + 1, text, type);
  pdsPut_PDS(message, first.c_str(), nested);
  pdsDelete(nested);
  return message;
}

// ---- Messages -------------------------------------------------------------

counter* alarms_sent_counter() {
  // Created on first use and destroyed only by TemplateState's destructor, so the count spans
  // template reloads.
  TemplateState& st = State();
  if (st.alarms_sent == nullptr) st.alarms_sent = counter_create();
  return st.alarms_sent;
}

// Builds one alarm message, or a clear message when level is 0, for a rule. Every call, the early
// return included, adds one to the alarms-sent counter.
PDS* makealarm(PDS* source, alarm_rule* alarm, int32_t level,
               int32_t rule_index) {
  if (alarm == nullptr || alarm->state == nullptr) {
    koxLog(1,
           "in makealarm - alarm or pds or mc or mc->threshold_config is NULL");
    counter_add(alarms_sent_counter(), 1);
    return nullptr;
  }
  alarm_state* state = alarm->state;
  baseline_message_constructor construct = baselines_state().constructor;
  PDS* message = construct != nullptr
                     ? construct(source, nullptr, nullptr, "alarm")
                     : nullptr;
  // A null message is logged but does not stop the call: each later put_message_field and PutText
  // returns early on it, and null is returned.
  if (message == nullptr) koxLog(0, "no constructed message returned");

  string_map* templates = State().templates;
  // Clear messages use clear = 1 in the key. A rule with thresh_type 3 (key name "DYN_PCT"), tot 1
  // and ttt 0 that raises an alarm looks up "standard_1-DYN_PCT-1-0-0". If that is absent, it
  // falls back to the kThreshStatic key with tot, ttt and clear all 0.
  alarm_template* tmpl =
      find_template(templates, kStandardGroup, alarm->thresh_type, alarm->tot,
                    alarm->ttt, level == 0 ? 1 : 0);
  if (tmpl == nullptr)
    tmpl = find_template(templates, kStandardGroup, kThreshStatic, 0, 0, 0);
  if (tmpl != nullptr) {
    for (const alarm_field* f = tmpl->fields; f != nullptr; f = f->next) {
      // Template fields expand with in_rule false, so any context reference gives "mc_na".
      std::string value = alarm_field_value(f, alarm, source, false);
      put_message_field(message, f->name.c_str(), value.c_str(), f->type);
    }
  }

  const char* policy =
      alarm->definition != nullptr ? alarm->definition->policy.c_str() : "";
  char* met_id = nullptr;
  // This branch runs only while the state has no stored suppression key and the source has a
  // met_id. The strdup below stores the key, so later alarms for the same state take the else
  // branch.
  if (state->supp_key == nullptr && source != nullptr &&
      pdsGet_CPCH(source, "met_id", &met_id) == 0 && met_id != nullptr) {
    // The first alarm of an open alarm names its suppression key.
    std::string id = met_id;  // the source's buffer may move below
    PutText(message, "met_id", id.c_str());
    // For met_id "M1", thresh_type 1, policy "P" and rule 2, the key is "M1-STATIC-P-2"; with an
    // empty policy it is "M1-STATIC-2".
    std::string supp = id + "-" + thresh_type_key_name(alarm->thresh_type) +
                       "-" +
                       (policy[0] != '\0' ? std::string(policy) + "-" : "") +
                       std::to_string(rule_index);
    PutText(message, "suppression", ("y+000000000#" + supp).c_str());
    PutText(message, "supp_key", supp.c_str());
    state->supp_key = strdup(supp.c_str());
  } else {
    // Later alarms carry the metric's ids and the stored key.
    if (state->metric != nullptr) {
      PutText(message, "prid", state->metric->prid.c_str());
      if (state->metric->met_id)
        PutText(message, "met_id", state->metric->met_id->c_str());
      if (state->metric->dev_id)
        PutText(message, "dev_id", state->metric->dev_id->c_str());
    }
    if (state->supp_key != nullptr)
      PutText(message, "supp_key", state->supp_key);
  }

  // Level 0 takes the clear text and writes udata.level 0. Any other level takes the message text
  // and writes the rule's severity, not the level argument, as udata.level.
  if (level == 0) {
    if (source != nullptr && alarm->clear_template != nullptr) {
      std::string value =
          alarm_field_value(alarm->clear_template, alarm, source, true);
      put_message_field(message, "udata.message", value.c_str(),
                        alarm->clear_template->type);
    }
    put_message_field(message, "udata.level", "0", PDS_I);
  } else {
    if (source != nullptr && alarm->message_template != nullptr) {
      std::string value =
          alarm_field_value(alarm->message_template, alarm, source, true);
      put_message_field(message, "udata.message", value.c_str(),
                        alarm->message_template->type);
    }
    put_message_field(message, "udata.level",
                      std::to_string(alarm->severity).c_str(), PDS_I);
  }
  // udata.subsys is written only when subsys is non-empty.
  if (!alarm->subsys.empty())
    put_message_field(message, "udata.subsys", alarm->subsys.c_str(), PDS_PCH);
  counter_add(alarms_sent_counter(), 1);
  return message;
}

// ---- Reading the templates -----------------------------------------------

int read_default_alarms(const char* path) {
  // Returns 1 only when the file cannot be opened. Running out of memory stops the reading but
  // still returns 0.
  CfgHandle* handle = path != nullptr ? cfgOpen(path, 1) : nullptr;
  if (handle == nullptr) {
    koxLog(0, "(Metric Plugin): Unable to read %s. Alarms may be mallformed!!",
           path != nullptr ? path : "(null)");
    return 1;
  }
  // The variable map is rebuilt on each call, so a reload drops earlier entries before the table
  // is loaded again.
  prepare_templates();
  TemplateState& st = State();
  string_map_destroy(st.variables);
  st.variables = string_map_create(release_boxed_value);
  for (const auto& [name, index] : kVariables)
    add_message_variable(st.variables, name, index);

  char** sections = cfgSectionList(handle, "default_alarms", 0);
  for (char** s = sections; s != nullptr && *s != nullptr; ++s) {
    // Sections whose last path component is empty are skipped.
    if (path_basename(*s)[0] == '\0') continue;
    auto* tmpl = new (std::nothrow) alarm_template;
    if (tmpl == nullptr) {
      koxLog(1, "pluginMetrics: Not enough memory for default alarm list!");
      break;
    }
    // Reads one key of this section as a string, empty when the key is absent, and frees the
    // config's copy.
    auto text = [handle, s](const char* key) -> std::string {
      char* value = cfgKeyRead(handle, *s, key);
      std::string out = value != nullptr ? value : "";
      std::free(value);
      return out;
    };
    try {
      char* type_text = cfgKeyRead(handle, *s, "thresh_type");
      // A thresh_type text is upper-cased and matched against each type from kThreshNone to
      // kThreshDynStddev, so "dyn_pct" matches "DYN_PCT". Unmatched text gives kThreshUnknown; an
      // absent key leaves the template's default.
      if (type_text != nullptr) {
        std::string upper = type_text;
        std::free(type_text);
        for (char& c : upper)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        tmpl->thresh_type = kThreshUnknown;
        for (int32_t t = kThreshNone; t <= kThreshDynStddev; ++t) {
          if (upper == thresh_type_key_name(t)) tmpl->thresh_type = t;
        }
      }
      tmpl->name = text("name");
      tmpl->group = text("group");
      tmpl->tot = cfgKeyReadInt(handle, *s, "tot", 0);
      tmpl->ttt = cfgKeyReadInt(handle, *s, "ttt", 0);
      tmpl->clear = cfgKeyReadInt(handle, *s, "clear", 0);
      // Fields come from the "<section>/alarm_fields" subsection, in list order, with values[i]
      // taken as the value of keys[i].
      std::string fields_section = std::string(*s) + "/alarm_fields";
      char** keys = cfgKeyList(handle, fields_section.c_str());
      char** values = cfgListRead(handle, fields_section.c_str());
      alarm_field** tail = &tmpl->fields;
      for (int i = 0; keys != nullptr && keys[i] != nullptr; ++i) {
        // vrg_profileid is dropped in any letter case.
        if (strcasecmp(keys[i], "vrg_profileid") == 0) continue;
        const char* value = values != nullptr ? values[i] : nullptr;
        alarm_field* field = make_alarm_field(keys[i], value);
        if (field == nullptr) {
          koxLog(3, "pluginMetrics: Not enough memory for AlarmRules!");
          continue;
        }
        *tail = field;
        tail = &field->next;
      }
      cslTblFree(keys);
      cslTblFree(values);
    } catch (const std::bad_alloc&) {
      // The templates read so far stay; reading stops here.
      koxLog(1, "pluginMetrics: Not enough memory for default alarm list!");
      delete tmpl;
      break;
    }
    // On success the map owns the template and frees it through release_template; a refused
    // template is deleted here.
    if (add_template(st.templates, tmpl) != kMapOk) delete tmpl;
  }
  cslTblFree(sections);
  cfgClose(handle);
  return 0;
}

// Frees the template map, the variable map and both compiled patterns, and sets each to null so
// prepare_templates rebuilds them. The type-name sets and the counter stay.
void release_templates() {
  TemplateState& st = State();
  destroy_template_map(st.templates);
  st.templates = nullptr;
  string_map_destroy(st.variables);
  st.variables = nullptr;
  std::free(st.reference);
  std::free(st.variable);
  st.reference = nullptr;
  st.variable = nullptr;
}

// ---- Template map helpers -------------------------------------------------

string_map* alarm_templates() { return State().templates; }
// Null until read_default_alarms fills it, and null again after release_templates.
string_map* message_variables() { return State().variables; }

// The template map's value destructor.
void release_template(void* tmpl) { delete static_cast<alarm_template*>(tmpl); }

string_map* create_template_map() {
  return string_map_create(release_template);
}

void destroy_template_map(string_map* map) { string_map_destroy(map); }

// Builds the key "<group>-<TYPE>-<tot>-<ttt>-<clear>"; a null group gives a key that starts with
// "-".
std::string template_key(const char* group, int32_t thresh_type, int32_t tot,
                         int32_t ttt, int32_t clear) {
  return std::string(group != nullptr ? group : "") + "-" +
         thresh_type_key_name(thresh_type) + "-" + std::to_string(tot) + "-" +
         std::to_string(ttt) + "-" + std::to_string(clear);
}

// Fills tmpl->key once, from the template's own fields, when it is empty, then stores the template
// under it.
int add_template(string_map* map, alarm_template* tmpl) {
  if (map == nullptr || tmpl == nullptr) return kMapBadArgument;
  try {
    if (tmpl->key.empty())
      tmpl->key = template_key(tmpl->group.c_str(), tmpl->thresh_type,
                               tmpl->tot, tmpl->ttt, tmpl->clear);
  } catch (const std::bad_alloc&) {
    // The map's own status; the caller deletes the template.
    return kMapFailed;
  }
  return string_map_put(map, tmpl->key.c_str(), tmpl);
}

alarm_template* find_template_by_key(string_map* map, const char* key) {
  void* value = nullptr;
  if (string_map_get(map, key, &value) != kMapOk) return nullptr;
  return static_cast<alarm_template*>(value);
}

alarm_template* find_template(string_map* map, const char* group,
                              int32_t thresh_type, int32_t tot, int32_t ttt,
                              int32_t clear) {
  if (map == nullptr) return nullptr;
  std::string key = template_key(group, thresh_type, tot, ttt, clear);
  return find_template_by_key(map, key.c_str());
}

// Boxes the index on the heap so the map's release_boxed_value can free it; the box is freed here
// if the put fails.
int add_message_variable(string_map* map, const char* name, int32_t index) {
  if (map == nullptr || name == nullptr) return kMapBadArgument;
  auto* boxed = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
  if (boxed == nullptr) return kMapFailed;
  *boxed = index;
  int rc = string_map_put(map, name, boxed);
  if (rc != kMapOk) std::free(boxed);
  return rc;
}

// The part after the last '/', or the whole path when there is none; a trailing '/' or a null path
// gives an empty text.
const char* path_basename(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void release_boxed_value(void* value) { std::free(value); }

// ---- Alarm-definition texts ----------------------------------------------

string_map* alarm_def_map_create() {
  return string_map_create(release_boxed_value);
}

// Stores a strdup'd copy of text, with null stored as empty. The copy is freed here on a failed
// put and otherwise by the map.
int alarm_def_map_put(string_map* map, const char* key, const char* text) {
  if (map == nullptr || key == nullptr) return kMapBadArgument;
  char* copy = strdup(text != nullptr ? text : "");
  if (copy == nullptr) return kMapFailed;
  int rc = string_map_put(map, key, copy);
  if (rc != kMapOk) std::free(copy);
  return rc;
}

// Returns the map's own stored copy, or null when the key is missing.
const char* alarm_def_map_get(string_map* map, const char* key) {
  void* value = nullptr;
  if (string_map_get(map, key, &value) != kMapOk) return nullptr;
  return static_cast<const char*>(value);
}

int alarm_def_map_contains(string_map* map, const char* key) {
  return string_map_exists(map, key) == kMapOk ? 1 : 0;
}

void alarm_def_map_iterate(string_map* map,
                           void (*fn)(const char* key, const char* text,
                                      void* user),
                           void* user) {
  // Calls fn for each entry until the iterator reports the end or a step fails.
  if (map == nullptr || fn == nullptr) return;
  string_map_iter* it = string_map_iter_new(map);
  const char* key = nullptr;
  void* value = nullptr;
  while (it != nullptr && string_map_iter_at_end(it) == 0) {
    if (string_map_iter_next(it, &key, &value) == 0) break;
    fn(key, static_cast<const char*>(value), user);
  }
  string_map_iter_free(it);
}

string_map* alarm_def_map_copy(string_map* map) {
  if (map == nullptr) return nullptr;
  string_map* copy = alarm_def_map_create();
  if (copy == nullptr) return nullptr;
  struct Copy {
    string_map* to;
    bool ok;
  } c{copy, true};
  // Any failed put marks the copy bad; the partial copy is then destroyed and null is returned.
  alarm_def_map_iterate(
      map,
      [](const char* key, const char* text, void* user) {
        auto* c = static_cast<Copy*>(user);
        if (alarm_def_map_put(c->to, key, text) != kMapOk) c->ok = false;
      },
      &c);
  if (!c.ok) {
    string_map_destroy(copy);
    return nullptr;
  }
  return copy;
}

void alarm_def_map_destroy(string_map* map) { string_map_destroy(map); }

// Logs each entry as "'key' = 'text'" at the given level, which reaches the callback through user.
void alarm_def_map_dump(string_map* map, int level) {
  koxLog(level, "Alarm def:");
  alarm_def_map_iterate(
      map,
      [](const char* key, const char* text, void* user) {
        koxLog(*static_cast<int*>(user), "\t'%s' = '%s'", key, text);
      },
      &level);
}

}  // namespace metricbase
