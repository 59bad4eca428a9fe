#include "script.h"

#include <charconv>

#include "codec.h"

namespace kox::standin {

namespace {

// Accepts only a whole decimal integer: empty text, a leading '+', spaces, trailing characters
// such as "12x" and values beyond long long all fail.
bool ParseNumber(std::string_view text, long long* out) {
  if (text.empty()) return false;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The error quotes the whole word, e.g. "bad number in 'delay=-1'", since delay starts at 0.
bool ParseCount(std::string_view word, std::string_view value, long long min,
                long long max, long long* out, std::string* error) {
  if (!ParseNumber(value, out) || *out < min || *out > max) {
    *error = "bad number in '" + std::string(word) + "'";
    return false;
  }
  return true;
}

// Empty text gives no parts, but empty pieces between or after commas are kept: "a,,b" gives a,
// empty, b, and "a," gives a and an empty piece. At the last piece, comma - start with npos
// reaches past the end, so substr takes the rest.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Text values carry their terminating NUL as part of the element data.
std::string WithNul(std::string_view text) {
  std::string data(text);
  data.push_back('\0');
  return data;
}

bool ParseRuleWord(std::string_view word, Rule* rule, std::string* error) {
  std::size_t eq = word.find('=');
  std::string_view name = word.substr(0, eq);
  std::string_view arg =
      eq == std::string_view::npos ? std::string_view() : word.substr(eq + 1);
  bool has_arg = eq != std::string_view::npos;
  long long number = 0;

  // The prefix checks run before the '=' split, so "+k:i=5" is an added value rather than a
  // setting named "+k:i". A lone "+" or "-" falls through to the unknown-word error.
  if (word.size() > 1 && word[0] == '+') {
    Value value;
    if (!ParseValue(word.substr(1), &value, error)) return false;
    rule->add.push_back(std::move(value));
    return true;
  }
  if (word.size() > 1 && word[0] == '-') {
    rule->remove.emplace_back(word.substr(1));
    return true;
  }
  // "if:KEY=VALUE" adds a header condition. "if:=x" or "if:k" without '=' is not one and ends as
  // an unknown word.
  if (name.substr(0, 3) == "if:" && has_arg && name.size() > 3) {
    rule->header_match.emplace_back(name.substr(3), arg);
    return true;
  }
  if (!has_arg) {
    if (word == "noreply") {
      rule->no_reply = true;
    } else if (word == "noseq") {
      rule->no_seq = true;
    } else if (word == "nomtype") {
      rule->no_mtype = true;
    } else if (word == "nostatus") {
      rule->no_status = true;
    } else if (word == "close") {
      rule->close = CloseMode::kOrderly;
    } else if (word == "reset") {
      rule->close = CloseMode::kReset;
    } else if (word == "badline") {
      rule->bad_line = true;
    } else {
      *error = "unknown rule word '" + std::string(word) + "'";
      return false;
    }
    return true;
  }
  // The counters n, conn and times take 1..2^40, status and seq must fit a signed 32-bit int,
  // delay is bounded by kMaxDelayMs, and cut allows 0..2^31.
  if (name == "n") {
    if (!ParseCount(word, arg, 1, 1LL << 40, &rule->nth, error)) return false;
  } else if (name == "conn") {
    if (!ParseCount(word, arg, 1, 1LL << 40, &rule->conn, error)) return false;
  } else if (name == "times") {
    if (!ParseCount(word, arg, 1, 1LL << 40, &rule->times, error)) return false;
  } else if (name == "status") {
    if (!ParseCount(word, arg, -2147483647LL - 1, 2147483647LL, &number, error))
      return false;
    rule->status = number;
  } else if (name == "delay") {
    if (!ParseCount(word, arg, 0, kMaxDelayMs, &rule->delay_ms, error))
      return false;
  } else if (name == "seq") {
    if (!ParseCount(word, arg, -2147483647LL - 1, 2147483647LL, &number, error))
      return false;
    rule->seq = number;
  } else if (name == "mtype") {
    // mtype takes any text, even an empty one.
    rule->mtype = std::string(arg);
  } else if (name == "cut") {
    if (!ParseCount(word, arg, 0, 1LL << 31, &number, error)) return false;
    rule->cut = number;
  } else if (name == "raw") {
    std::string bytes;
    if (!FromHex(arg, &bytes)) {
      *error = "bad hex in '" + std::string(word) + "'";
      return false;
    }
    rule->raw = std::move(bytes);
  } else {
    *error = "unknown rule word '" + std::string(word) + "'";
    return false;
  }
  return true;
}

}  // namespace

// Replacing keeps the key's first position, so Encode emits keys in the order they were first set.
void Values::Set(Value value) {
  for (Value& item : items_) {
    if (item.key == value.key) {
      item = std::move(value);
      return;
    }
  }
  items_.push_back(std::move(value));
}

void Values::SetText(std::string_view key, std::string_view text) {
  Set(Value{std::string(key), kTypeText, WithNul(text)});
}

void Values::SetInt(std::string_view key, long long number) {
  Set(Value{std::string(key), kTypeInt, WithNul(std::to_string(number))});
}

// Only the first match is erased, which for items added through Set is the only one; an absent key
// is ignored.
void Values::Remove(std::string_view key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->key == key) {
      items_.erase(it);
      return;
    }
  }
}

const Value* Values::Find(std::string_view key) const {
  for (const Value& item : items_) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

std::string Values::Encode() const {
  std::string pds;
  for (const Value& item : items_) {
    AppendElement(&pds, item.key, item.type, item.data);
  }
  return pds;
}

bool IsRoleName(std::string_view name) {
  return name == "controller" || name == "spooler" || name == "hub";
}

// Whitespace separates tokens. A '#' where a token would start ends the line, while a '#' inside a
// token is kept. Quotes may open anywhere in a token and join with plain text: a"b c"d gives the
// single token "ab cd", and "" gives an empty token.
bool Tokenize(std::string_view text, std::vector<std::string>* tokens,
              std::string* error) {
  tokens->clear();
  std::size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string token;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' &&
           text[i] != '\r' && text[i] != '\n') {
      if (text[i] != '"') {
        token.push_back(text[i++]);
        continue;
      }
      ++i;  // opening quote
      bool closed = false;
      while (i < text.size()) {
        char q = text[i++];
        if (q == '"') {
          closed = true;
          break;
        }
        if (q != '\\') {
          token.push_back(q);
          continue;
        }
        // A backslash as the last character leaves the quote open, which is reported as an
        // unterminated quote.
        if (i >= text.size()) break;
        char e = text[i++];
        switch (e) {
          case 'n':
            token.push_back('\n');
            break;
          case 'r':
            token.push_back('\r');
            break;
          case 't':
            token.push_back('\t');
            break;
          case 'x': {
            int high = i < text.size() ? hex(text[i]) : -1;
            int low = i + 1 < text.size() ? hex(text[i + 1]) : -1;
            if (high < 0 || low < 0) {
              *error = "bad \\x escape";
              return false;
            }
            token.push_back(static_cast<char>(high * 16 + low));
            i += 2;
            break;
          }
          default:
            token.push_back(e);
        }
      }
      if (!closed) {
        *error = "unterminated quote";
        return false;
      }
    }
    tokens->push_back(std::move(token));
  }
  return true;
}

bool ParseValue(std::string_view token, Value* value, std::string* error) {
  std::size_t eq = token.find('=');
  std::string_view head = token.substr(0, eq);
  std::string_view text =
      eq == std::string_view::npos ? std::string_view() : token.substr(eq + 1);
  // The kind follows the first ':' in the part before the first '='. With no ':' the kind is s, a
  // text.
  std::size_t colon = head.find(':');
  std::string_view key = head.substr(0, colon);
  std::string_view kind =
      colon == std::string_view::npos ? "s" : head.substr(colon + 1);
  if (key.empty()) {
    *error = "value without key: '" + std::string(token) + "'";
    return false;
  }
  value->key = std::string(key);
  // Kind n is a text with no data at all, not even a NUL. This differs from an empty text, whose
  // data is a single NUL.
  if (kind == "n") {
    if (eq != std::string_view::npos) {
      *error = "a value of kind n takes no '=': '" + std::string(token) + "'";
      return false;
    }
    value->type = kTypeText;
    value->data.clear();
    return true;
  }
  if (eq == std::string_view::npos) {
    *error = "value without '=': '" + std::string(token) + "'";
    return false;
  }
  long long number = 0;
  if (kind == "s") {
    value->type = kTypeText;
    value->data = WithNul(text);
  } else if (kind == "i") {
    // Must fit a signed 32-bit int, and is stored in canonical form: "count:i=007" becomes "7"
    // plus NUL.
    if (!ParseNumber(text, &number) || number < -2147483647LL - 1 ||
        number > 2147483647LL) {
      *error = "bad integer in '" + std::string(token) + "'";
      return false;
    }
    value->type = kTypeInt;
    value->data = WithNul(std::to_string(number));
  } else if (kind == "f") {
    // The text is not checked as a number; it is stored as given.
    value->type = kTypeDouble;
    value->data = WithNul(text);
  } else if (kind == "x") {
    value->type = kTypeVoid;
    if (!FromHex(text, &value->data)) {
      *error = "bad hex in '" + std::string(token) + "'";
      return false;
    }
  } else if (kind == "ti" || kind == "ts") {
    // Tables become PDS elements keyed "0", "1", and so on. ti checks that each part is an integer
    // but stores the part's own text, and an empty TEXT gives an empty table.
    bool ints = kind == "ti";
    value->type = ints ? kTypeIntTable : kTypeTextTable;
    value->data.clear();
    int index = 0;
    for (std::string_view part : SplitCommas(text)) {
      if (ints && !ParseNumber(part, &number)) {
        *error = "bad integer in '" + std::string(token) + "'";
        return false;
      }
      AppendElement(&value->data, std::to_string(index++),
                    ints ? kTypeInt : kTypeText, WithNul(part));
    }
  } else if (ParseNumber(kind, &number) && number >= 0 && number < 1000) {
    // A numeric kind from 0 to 999 sets the element type directly, with the text plus NUL as data.
    value->type = static_cast<int>(number);
    value->data = WithNul(text);
  } else {
    *error = "unknown value kind in '" + std::string(token) + "'";
    return false;
  }
  return true;
}

bool ParseStatement(std::string_view text, int line, Script* script,
                    std::string* error) {
  std::vector<std::string> tokens;
  std::string reason;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(line) + ": " + why;
    return false;
  };
  if (!Tokenize(text, &tokens, &reason)) return fail(reason);
  if (tokens.empty()) return true;
  const std::string& verb = tokens[0];
  auto role_ok = [](const std::string& role) {
    return role == "*" || IsRoleName(role);
  };

  if (verb == "set" || verb == "unset") {
    // At least one value must follow ROLE and CMD. unset keeps its words as bare keys without
    // parsing them.
    if (tokens.size() < 4) return fail(verb + " needs ROLE CMD and values");
    if (!role_ok(tokens[1])) return fail("unknown role '" + tokens[1] + "'");
    CommandValues values;
    values.role = tokens[1];
    values.cmd = tokens[2];
    for (std::size_t i = 3; i < tokens.size(); ++i) {
      if (verb == "unset") {
        values.unset.push_back(tokens[i]);
        continue;
      }
      Value value;
      if (!ParseValue(tokens[i], &value, &reason)) return fail(reason);
      values.set.push_back(std::move(value));
    }
    script->values.push_back(std::move(values));
    return true;
  }
  if (verb == "name") {
    if (tokens.size() < 3 || tokens.size() > 4)
      return fail("name needs NAME PORT|ROLE [IP]");
    NameEntry entry;
    entry.name = tokens[1];
    long long port = 0;
    // A role name is tried before a number, so "name NAME ROLE" binds the name to that role's
    // port, which is resolved at lookup time.
    if (IsRoleName(tokens[2])) {
      entry.role = tokens[2];
    } else if (ParseNumber(tokens[2], &port) && port > 0 && port < 65536) {
      entry.port = static_cast<int>(port);
    } else {
      return fail("bad port or role '" + tokens[2] + "'");
    }
    if (tokens.size() == 4) entry.ip = tokens[3];
    script->names.push_back(std::move(entry));
    return true;
  }
  if (verb == "on") {
    if (tokens.size() < 3) return fail("on needs ROLE CMD");
    if (!role_ok(tokens[1])) return fail("unknown role '" + tokens[1] + "'");
    Rule rule;
    // The rule keeps its script line number.
    rule.line = line;
    rule.role = tokens[1];
    rule.cmd = tokens[2];
    for (std::size_t i = 3; i < tokens.size(); ++i) {
      if (!ParseRuleWord(tokens[i], &rule, &reason)) return fail(reason);
    }
    script->rules.push_back(std::move(rule));
    return true;
  }
  if (verb == "hub" || verb == "robot" || verb == "probe") {
    // Values start after the address words: "hub ADDR" and "probe ROBOT" take one word, "robot HUB
    // ADDR" takes two.
    std::size_t first_value = verb == "robot" ? 3 : 2;
    if (tokens.size() < first_value)
      return fail(verb == "robot"
                      ? "robot needs HUB ADDR"
                      : verb + " needs " + (verb == "hub" ? "ADDR" : "ROBOT"));
    ListEntry entry;
    if (verb == "hub") {
      entry.addr = tokens[1];
      // The hub answers under each of its listed addresses.
      NameEntry name;
      name.name = tokens[1];
      name.role = "hub";
      script->names.push_back(std::move(name));
    } else if (verb == "robot") {
      entry.owner = tokens[1];
      entry.addr = tokens[2];
    } else {
      entry.owner = tokens[1];
    }
    for (std::size_t i = first_value; i < tokens.size(); ++i) {
      Value value;
      if (!ParseValue(tokens[i], &value, &reason)) return fail(reason);
      entry.values.push_back(std::move(value));
    }
    (verb == "hub"     ? script->hubs
     : verb == "robot" ? script->robots
                       : script->probes)
        .push_back(std::move(entry));
    return true;
  }
  if (verb == "deliver") {
    if (tokens.size() < 4) return fail("deliver needs NAME CMD COUNT");
    Delivery delivery;
    delivery.name = tokens[1];
    delivery.cmd = tokens[2];
    // COUNT must be from 1 to 2^40.
    if (!ParseCount("COUNT", tokens[3], 1, 1LL << 40, &delivery.count, &reason))
      return fail(reason);
    for (std::size_t i = 4; i < tokens.size(); ++i) {
      Value value;
      if (!ParseValue(tokens[i], &value, &reason)) return fail(reason);
      delivery.values.push_back(std::move(value));
    }
    script->deliveries.push_back(std::move(delivery));
    return true;
  }
  return fail("unknown statement '" + verb + "'");
}

bool ParseScript(std::string_view text, Script* script, std::string* error) {
  int line = 0;
  std::size_t start = 0;
  // The <= runs one step past a trailing newline, so text ending in '\n', or empty text, yields a
  // last empty line, which becomes no statement. A '\r' before a newline is whitespace to
  // Tokenize.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++line;
    if (!ParseStatement(text.substr(start, end - start), line, script, error))
      return false;
    start = end + 1;
  }
  return true;
}

}  // namespace kox::standin
