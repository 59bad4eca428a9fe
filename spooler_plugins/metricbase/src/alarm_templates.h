// Alarm templates and message variables: how every alarm and clear message
// of the plug-in is built. A message starts as a new "alarm" message from
// the host's message constructor; a template of the configuration section
// "default_alarms" fills in fields; the plug-in adds identity and
// suppression keys; the rule's own message text, level and subsystem come
// last.
//
// Field texts may hold splices: message references "[msg.<path>]" (the
// text at the dotted path in the QoS message that caused the alarm;
// "[msg.mc.<x>]" is a metric-context reference) or variables "${<name>}"
// expanding to properties of the metric, the rule and the breach. A text
// that holds "${" uses variables only: "[msg." stays literal in it.
//
// Limits: a reference or variable name keeps its first 2047 characters, a
// literal piece its first 4095, and a field's value its first 4096. A
// variable that expands to nothing (also an unknown one) is written
// "#<name>".
//
// Numbers are written with a dot whatever the process locale, and numbers
// in field texts are read the same way. Everything here runs under the
// plug-in's lock.
#ifndef METRICBASE_ALARM_TEMPLATES_H_
#define METRICBASE_ALARM_TEMPLATES_H_

#include <cstdint>
#include <string>

#include "counter.h"
#include "kox/pds.h"
#include "probe_config.h"
#include "typed_maps.h"

namespace metricbase {

constexpr size_t kMaxSpliceName = 2047;
constexpr size_t kMaxLiteral = 4095;
constexpr size_t kMaxFieldValue = 4096;
constexpr size_t kMaxPathComponent = 2047;

enum : int32_t {
  kSpliceLiteral = 0,
  kSpliceMessageRef = 1,
  kSpliceContextRef = 2,
  kSpliceVariable = 3,
};

struct splice {
  std::string text;
  int32_t kind = kSpliceLiteral;
  splice* next = nullptr;  // owned
};

// One field of a template, or a rule's message or clear template (named
// "udata.message"). Owns its splices and the fields after it.
struct alarm_field {
  alarm_field() = default;
  alarm_field(const alarm_field&) = delete;
  alarm_field& operator=(const alarm_field&) = delete;
  ~alarm_field();

  std::string name;
  std::string text;
  int32_t type = PDS_PCH;  // PDS_I, PDS_F or PDS_PCH by the name
  splice* splices = nullptr;
  alarm_field* next = nullptr;
};

struct alarm_template {
  alarm_template() = default;
  alarm_template(const alarm_template&) = delete;
  alarm_template& operator=(const alarm_template&) = delete;
  ~alarm_template();

  std::string name;
  std::string key;
  std::string group;
  int32_t tot = 0;
  int32_t ttt = 0;
  int32_t clear = 0;
  int32_t thresh_type = kThreshNone;
  alarm_field* fields = nullptr;  // "AlarmRules", in key order
  int32_t reserved = 0;
};

// Compiles the two patterns and makes the template map and the field-type
// sets when missing.
void prepare_templates();
// Reads every subsection of "default_alarms" of the file into the template
// map (made when missing) and makes the variable map again: 0; 1 (logged)
// when the file cannot be read.
int read_default_alarms(const char* path);
// Parses the field's text into a new splice list (the old one is freed).
void parse_splices(alarm_field* field);
// New field with the type its name gives, parsed into splices; none when
// out of memory. make_alarm_field is the configuration reader's hook.
alarm_field* make_alarm_field(const char* name, const char* text);
void free_alarm_field(alarm_field* field);
// The field's value for the open alarm and the source message (may be
// none). `in_rule` makes a metric-context reference read "mc_na2" (a
// rule's template) instead of "mc_na".
std::string alarm_field_value(const alarm_field* field, alarm_rule* alarm,
                              PDS* source, bool in_rule);

// The alarm or clear message of the open alarm (a copy of a rule made when
// it first breached), or none; level 0 makes a clear.
PDS* makealarm(PDS* source, alarm_rule* alarm, int32_t level,
               int32_t rule_index);
// The text of the variable for the open alarm, "#<name>" when empty.
std::string expand_message_variable(const char* name, alarm_rule* alarm);
// Puts the text under the (plain or dotted) key as the type says; returns
// the message.
PDS* put_message_field(PDS* message, const char* key, const char* text,
                       int32_t type);
// Destroys the template map and the variable map and frees the patterns.
void release_templates();
// Messages built by makealarm (also the calls that built none). Made on
// first use; kept for the life of the process.
counter* alarms_sent_counter();

// Names of thresh types in template keys and suppression keys: NONE,
// STATIC, DYN_SCALAR, DYN_PCT, DYN_STDDEV ("UNKNOWN" for any other).
const char* thresh_type_key_name(int32_t thresh_type);

// ---- Template map helpers ------------------------------------------------

string_map* alarm_templates();
string_map* create_template_map();
void destroy_template_map(string_map* map);
// "<group>-<thresh type name>-<tot>-<ttt>-<clear>".
std::string template_key(const char* group, int32_t thresh_type, int32_t tot,
                         int32_t ttt, int32_t clear);
// Puts the template under its key (made when empty), replacing (and
// releasing) a template of that key: 0, else the map's code (the caller
// keeps the template then).
int add_template(string_map* map, alarm_template* tmpl);
alarm_template* find_template_by_key(string_map* map, const char* key);
alarm_template* find_template(string_map* map, const char* group,
                              int32_t thresh_type, int32_t tot, int32_t ttt,
                              int32_t clear);
void release_template(void* tmpl);
string_map* message_variables();
// Puts a boxed copy of the index under the name: the map's code.
int add_message_variable(string_map* map, const char* name, int32_t index);
// The text after the last "/" of the path (all of it without one).
const char* path_basename(const char* path);
// Frees a value boxed with malloc.
void release_boxed_value(void* value);

// ---- Alarm-definition texts (text -> copied text) ------------------------

string_map* alarm_def_map_create();
int alarm_def_map_put(string_map* map, const char* key, const char* text);
// The stored text, or none.
const char* alarm_def_map_get(string_map* map, const char* key);
int alarm_def_map_contains(string_map* map, const char* key);
// A new map holding copies of every entry, or none.
string_map* alarm_def_map_copy(string_map* map);
// Calls fn(key, text, user) for every entry.
void alarm_def_map_iterate(string_map* map,
                           void (*fn)(const char* key, const char* text,
                                      void* user),
                           void* user);
void alarm_def_map_destroy(string_map* map);
// Logs "Alarm def:" and one "\t'<key>' = '<text>'" line per entry.
void alarm_def_map_dump(string_map* map, int level);

}  // namespace metricbase

#endif  // METRICBASE_ALARM_TEMPLATES_H_
