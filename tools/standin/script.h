// The stand-in's script: reply values, extra bus names and fault rules.
//
// One statement per line; blanks separate tokens; a token may hold a quoted
// part "..." with the escapes \" \\ \n \r \t \xHH; '#' starts a comment.
//
//   set ROLE CMD VALUE...      add or replace values in CMD's reply data
//   unset ROLE CMD KEY...      leave keys out of CMD's reply data
//   name NAME PORT|ROLE [IP]   an extra name for "nametoip"/"iptoname"
//   on ROLE CMD WORD...        a rule for matching requests
//   hub ADDR VALUE...          a hub of the hub's "gethubs" list ("addr"
//                              ADDR, then the values); ADDR is also a name
//                              of the served hub for "nametoip"
//   robot HUB ADDR VALUE...    a robot of the "getrobots" list of the hub
//                              whose address is HUB (the request's "addr")
//   probe ROBOT VALUE...       a probe of the "probelist" of robot ROBOT
//   deliver NAME CMD COUNT VALUE...
//                              after the hub answers "subscribe" or "attach"
//                              for the queue or subject NAME with status 0,
//                              it sends COUNT messages made of the values as
//                              CMD requests on that connection, the next
//                              once the previous one is answered; a CMD
//                              ending in "_bulk" carries up to "bulk_size"
//                              messages, of this and the following deliver
//                              lines of NAME and CMD, as the PDS entries of
//                              its table "messages"
//
// ROLE is controller, spooler, hub or *; CMD is a command name or *.
// A command the role does not know answers status 11 unless a "set" or an
// "on" line names it (then status 0 with those values).
//
// VALUE is KEY=TEXT or KEY:T=... with T one of
//   s text (the default), i integer, f double (the text as given),
//   x raw bytes in hex (type 22), n a text of no value (size 0, no "="),
//   ti table of integers "1,2,3", ts table of texts "a,b", or a type code
//   (the text with its NUL under that code).
//
// Rule words. Selectors: n=K (the K-th frame of its connection), conn=C,
// times=N (the rule is used up after N matches), if:KEY=TEXT (the request
// header holds that text). Actions: status=N, +VALUE / -KEY (reply data
// for this rule only), noreply, delay=MS, seq=N, noseq, nomtype, nostatus,
// mtype=TEXT, cut=N (send only the first N bytes of the reply), close
// (orderly close after the reply or, with noreply, after the frame), reset
// (abortive close instead), badline (send an invalid frame line instead of
// the reply), raw=HEX (send these bytes instead of the reply).
// The first rule in script order that matches a request applies. A rule's
// status leaves the reply data as it is (a refused "post" still carries its
// "koxid" unless the rule says -koxid).
#ifndef KOX_TOOLS_STANDIN_SCRIPT_H_
#define KOX_TOOLS_STANDIN_SCRIPT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kox::standin {

// One reply data element: key, type code and encoded data bytes.
struct Value {
  std::string key;
  int type = 0;
  std::string data;
};

// Reply data: elements in order, replaced in place by key.
class Values {
 public:
  void Set(Value value);
  void SetText(std::string_view key, std::string_view text);
  void SetInt(std::string_view key, long long number);
  void Remove(std::string_view key);
  const Value* Find(std::string_view key) const;
  const std::vector<Value>& items() const { return items_; }
  std::string Encode() const;

 private:
  std::vector<Value> items_;
};

enum class CloseMode { kNone, kOrderly, kReset };

struct Rule {
  int line = 0;  // script line, for messages
  std::string role = "*";
  std::string cmd = "*";
  // Selectors.
  long long nth = 0;     // 0: any frame
  long long conn = 0;    // 0: any connection
  long long times = -1;  // < 0: unlimited; otherwise uses left
  std::vector<std::pair<std::string, std::string>> header_match;
  // Actions.
  std::optional<long long> status;
  std::vector<Value> add;
  std::vector<std::string> remove;
  bool no_reply = false;
  long long delay_ms = 0;
  std::optional<long long> seq;
  bool no_seq = false;
  bool no_mtype = false;
  bool no_status = false;
  std::optional<std::string> mtype;
  std::optional<long long> cut;
  CloseMode close = CloseMode::kNone;
  bool bad_line = false;
  std::optional<std::string> raw;
};

// Values set or left out for one command's reply.
struct CommandValues {
  std::string role;
  std::string cmd;
  std::vector<Value> set;
  std::vector<std::string> unset;
};

struct NameEntry {
  std::string name;
  std::string role;  // the port of this role, when set
  int port = 0;
  std::string ip;  // empty: the address the request came in on
};

// A hub, robot or probe of the hub's lists.
struct ListEntry {
  std::string owner;  // the hub of a robot, the robot of a probe
  std::string addr;   // of a hub or robot
  std::vector<Value> values;
};

// Messages the hub delivers to a subscriber.
struct Delivery {
  std::string name;  // queue or subject
  std::string cmd;
  long long count = 0;
  std::vector<Value> values;
};

struct Script {
  std::vector<Rule> rules;
  std::vector<CommandValues> values;
  std::vector<NameEntry> names;
  std::vector<ListEntry> hubs;
  std::vector<ListEntry> robots;
  std::vector<ListEntry> probes;
  std::vector<Delivery> deliveries;
};

// The longest delay a rule may ask for, in milliseconds.
inline constexpr long long kMaxDelayMs = 120000;

// Adds the statements of `text` (many lines) to *script. On failure *error
// says which line and why; statements before it stay added.
bool ParseScript(std::string_view text, Script* script, std::string* error);
// Adds one statement; `line` is used in messages.
bool ParseStatement(std::string_view text, int line, Script* script,
                    std::string* error);
// Splits a line into tokens (quotes and escapes resolved, comment dropped).
bool Tokenize(std::string_view text, std::vector<std::string>* tokens,
              std::string* error);
// Parses one VALUE token.
bool ParseValue(std::string_view token, Value* value, std::string* error);

bool IsRoleName(std::string_view name);

}  // namespace kox::standin

#endif  // KOX_TOOLS_STANDIN_SCRIPT_H_
