/*
 * Runs the kox_standin program as a child process for tests and reads back the frames it records.
 * The constructor makes a temporary folder, writes the script and starts the child with its
 * options. It then polls until a ports file appears, and sets the KOX_* environment from the ports
 * read there. The child appends one JSON object per line to the record file. Frames rereads that
 * whole file on each call, and a small JSON reader with ToElements turns each line into a
 * StandinFrame of header, data and inner elements. Stop, also run by the destructor, ends the
 * child.
 */
#include "testsupport/standin.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "testsupport/files.h"

#ifndef KOX_STANDIN_PATH
#error "KOX_STANDIN_PATH must name the kox_standin program"
#endif

namespace kox::test {

namespace {

// A small JSON reader, enough for the stand-in's record lines.
struct Json {
  // The kind is all that is kept for null and bool: a bool's value is not stored. Numbers hold
  // whole values only.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  long long number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::string> keys;  // an object's member names ...
  std::vector<Json> values;       // ... and their values

  // Linear search returning the first member with that name, so of duplicate keys the earlier one
  // wins; nullptr when absent.
  const Json* Get(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &values[i];
    }
    return nullptr;
  }
};

// Recursive-descent reader over a borrowed view, so the text must outlive the reader; pos_ only
// moves forward.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // True only when one value fills the whole text apart from surrounding blanks; any trailing text
  // fails the document.
  bool ReadDocument(Json* out) {
    if (!ReadValue(out, 0)) return false;
    SkipBlanks();
    return pos_ == text_.size();
  }

 private:
  // Nesting deeper than this many objects and arrays fails the read instead of deepening the
  // recursion.
  static constexpr int kMaxDepth = 64;

  void SkipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
            text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Eat(char c) {
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches at pos_ exactly, without skipping blanks first; substr clips at the end, so a short
  // remainder simply fails to match.
  bool Word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool ReadValue(Json* out, int depth) {
    if (depth > kMaxDepth) return false;
    SkipBlanks();
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      out->kind = Json::Kind::kObject;
      // An empty object is accepted. Otherwise each member is key, colon, value with commas
      // between, and a trailing comma fails because ReadString then meets the closing brace.
      if (Eat('}')) return true;
      do {
        std::string key;
        SkipBlanks();
        if (!ReadString(&key) || !Eat(':')) return false;
        Json value;
        if (!ReadValue(&value, depth + 1)) return false;
        out->keys.push_back(std::move(key));
        out->values.push_back(std::move(value));
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++pos_;
      out->kind = Json::Kind::kArray;
      if (Eat(']')) return true;
      do {
        Json value;
        if (!ReadValue(&value, depth + 1)) return false;
        out->items.push_back(std::move(value));
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') {
      out->kind = Json::Kind::kString;
      return ReadString(&out->text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      out->kind = Json::Kind::kNumber;
      // Only whole numbers are read. from_chars stops at a '.' or exponent, which the caller then
      // finds where it expects a comma or the end, so 1.5 fails the read. Values outside the long
      // long range fail too.
      auto [ptr, ec] = std::from_chars(
          text_.data() + pos_, text_.data() + text_.size(), out->number);
      if (ec != std::errc()) return false;
      pos_ = static_cast<std::size_t>(ptr - text_.data());
      return true;
    }
    if (Word("true") || Word("false")) {
      out->kind = Json::Kind::kBool;
      return true;
    }
    // With a freshly made Json, null leaves the kind at kNull; any other word fails.
    return Word("null");
  }

  // Encodes one code point as UTF-8, e.g. 0xE9 becomes the two bytes 0xC3 0xA9.
  static void PutUtf8(std::string* out, unsigned int code) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Exactly four hex digits are required, and from_chars must consume all four, so 12G4 fails
  // rather than reading 12.
  bool ReadHex4(unsigned int* code) {
    if (text_.size() - pos_ < 4) return false;
    auto [ptr, ec] = std::from_chars(text_.data() + pos_,
                                     text_.data() + pos_ + 4, *code, 16);
    if (ec != std::errc() || ptr != text_.data() + pos_ + 4) return false;
    pos_ += 4;
    return true;
  }

  // Expects pos_ on the opening quote and appends the decoded characters to out. Raw control
  // characters are copied as they are, and a string with no closing quote fails.
  bool ReadString(std::string* out) {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          unsigned int code = 0;
          if (!ReadHex4(&code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF && Word("\\u")) {
            unsigned int low = 0;
            if (!ReadHex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          PutUtf8(out, code);
          break;
        }
        // Any other escape letter fails the string.
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Decodes pairs of hex digits into bytes, e.g. 4a00 gives 'J' and a NUL. An odd length or a
// non-hex digit fails, and out then holds the bytes decoded so far.
bool FromHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned int byte = 0;
    auto [ptr, ec] =
        std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    if (ec != std::errc() || ptr != hex.data() + i + 2) return false;
    out->push_back(static_cast<char>(byte));
  }
  return true;
}

// Declared ahead because an element's pds member holds a nested list, so the two functions recurse
// into each other.
bool ToElements(const Json* list, std::vector<StandinElement>* out,
                std::string* error);

// Fills element from one record item. key wins over key_hex when both are present, and size is
// checked against the data bytes actually decoded.
bool ToElement(const Json& item, StandinElement* element, std::string* error) {
  const Json* key = item.Get("key");
  const Json* key_hex = item.Get("key_hex");
  const Json* type = item.Get("type");
  const Json* size = item.Get("size");
  if ((key == nullptr && key_hex == nullptr) || type == nullptr ||
      size == nullptr) {
    *error = "element without key, type or size";
    return false;
  }
  if (key != nullptr) {
    element->key = key->text;
  } else if (!FromHex(key_hex->text, &element->key)) {
    *error = "bad key_hex";
    return false;
  }
  element->type = static_cast<int>(type->number);
  element->size = size->number;
  if (const Json* size_text = item.Get("sizetext"))
    element->size_text = size_text->text;
  // A text value gets its terminating NUL back, so value abc must come with size 4. Hex data is
  // taken byte for byte, and with neither present the data is empty, so size must be 0.
  if (const Json* value = item.Get("value")) {
    element->data = value->text;
    element->data.push_back('\0');
  } else if (const Json* hex = item.Get("hex")) {
    if (!FromHex(hex->text, &element->data)) {
      *error = "bad hex";
      return false;
    }
  }
  if (static_cast<long long>(element->data.size()) != element->size) {
    *error = "data does not match size of '" + element->key + "'";
    return false;
  }
  // Nested elements are read only after this element's own checks pass.
  if (const Json* nested = item.Get("pds"))
    return ToElements(nested, &element->nested, error);
  return true;
}

// Replaces out. A missing list gives an empty result, and so does a non-array, since it has no
// items. Stops at the first bad item, leaving the earlier elements in out.
bool ToElements(const Json* list, std::vector<StandinElement>* out,
                std::string* error) {
  out->clear();
  if (list == nullptr) return true;
  for (const Json& item : list->items) {
    StandinElement element;
    if (!ToElement(item, &element, error)) return false;
    out->push_back(std::move(element));
  }
  return true;
}

// Returns the first element with the key, or nullptr; a later duplicate is never returned.
const StandinElement* FindElement(const std::vector<StandinElement>& elements,
                                  std::string_view key) {
  for (const StandinElement& element : elements) {
    if (element.key == key) return &element;
  }
  return nullptr;
}

}  // namespace

// With no NUL, find gives npos and substr keeps all the data.
std::string StandinElement::Text() const {
  return data.substr(0, data.find('\0'));
}

const StandinElement* StandinFrame::Header(std::string_view key) const {
  return FindElement(header, key);
}

const StandinElement* StandinFrame::Data(std::string_view key) const {
  return FindElement(data, key);
}

std::string StandinFrame::HeaderText(std::string_view key) const {
  const StandinElement* element = Header(key);
  return element != nullptr ? element->Text() : std::string();
}

std::string StandinFrame::DataText(std::string_view key) const {
  const StandinElement* element = Data(key);
  return element != nullptr ? element->Text() : std::string();
}

std::string StandinFrame::InnerText(std::string_view key) const {
  const StandinElement* element = FindElement(inner, key);
  return element != nullptr ? element->Text() : std::string();
}

// frame is reset only after the line parses as an object. Missing conn, role or n keep their
// defaults, and a value of another kind reads as 0 or empty. The three error fields are joined
// with "; " in the fixed order error, header_error, data_error.
bool ParseStandinRecord(std::string_view line, StandinFrame* frame,
                        std::string* error) {
  Json doc;
  if (!JsonReader(line).ReadDocument(&doc) || doc.kind != Json::Kind::kObject) {
    *error = "not a JSON object";
    return false;
  }
  *frame = StandinFrame();
  if (const Json* conn = doc.Get("conn"))
    frame->conn = static_cast<int>(conn->number);
  if (const Json* role = doc.Get("role")) frame->role = role->text;
  if (const Json* n = doc.Get("n")) frame->n = static_cast<int>(n->number);
  for (const char* key : {"error", "header_error", "data_error"}) {
    if (const Json* why = doc.Get(key)) {
      if (!frame->error.empty()) frame->error += "; ";
      frame->error += why->text;
    }
  }
  // The && chain reads header, data and inner in that order; the first failure skips the rest,
  // which stay empty from the reset.
  return ToElements(doc.Get("header"), &frame->header, error) &&
         ToElements(doc.Get("data"), &frame->data, error) &&
         ToElements(doc.Get("inner"), &frame->inner, error);
}

std::string Standin::BinaryPath() { return KOX_STANDIN_PATH; }

// Failures are kept in error_ rather than thrown, so callers must check ok(). On failure the
// environment is not touched, and an error creating root goes unreported.
Standin::Standin(StandinOptions options) {
  if (dir_.path().empty()) {
    error_ = "no temporary folder";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(root(), ec);
  // A child that started but never reported its ports is stopped right away.
  if (!Launch(options)) {
    Stop();
    return;
  }
  // A port variable is set only for a role that is served, so a disabled spooler leaves
  // KOX_SPOOLER_PORT as it was.
  if (options.set_env) {
    if (controller_port() != 0)
      env_.Set("KOX_CONTROLLER_PORT", std::to_string(controller_port()));
    if (spooler_port() != 0)
      env_.Set("KOX_SPOOLER_PORT", std::to_string(spooler_port()));
    env_.Set("KOX_ROOT", root().string());
    env_.Unset("QUARLO_LOCAL_IP");
  }
}

Standin::~Standin() { Stop(); }

bool Standin::Launch(const StandinOptions& options) {
  // Both files sit in the temporary folder beside root, not inside it, so they do not appear under
  // KOX_ROOT.
  std::filesystem::path script = dir_.path() / "script";
  std::filesystem::path ports = dir_.path() / "ports";
  {
    // The inner scope closes and flushes the script before the child can read it.
    std::ofstream out(script, std::ios::binary);
    for (const std::string& line : options.script) out << line << '\n';
    if (!out) {
      error_ = "cannot write " + script.string();
      return false;
    }
  }
  std::vector<std::string> args = {BinaryPath(), "--quiet"};
  // Each role is asked for port 0; the ports the child listens on are read back from the ports
  // file.
  if (options.controller) args.insert(args.end(), {"--controller", "0"});
  if (options.spooler) args.insert(args.end(), {"--spooler", "0"});
  if (options.hub) args.insert(args.end(), {"--hub", "0"});
  if (options.ipv6) args.push_back("--ipv6");
  char idle[32];
  // The idle time is written with three decimals, e.g. 120 becomes 120.000.
  std::snprintf(idle, sizeof idle, "%.3f", options.idle_seconds);
  if (options.record)
    args.insert(args.end(), {"--record", record_path().string()});
  args.insert(args.end(), {"--ports-file", ports.string(), "--workdir",
                           root().string(), "--script", script.string(),
                           "--idle", idle});
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  if (!child_.Start(args)) {
    error_ = "fork failed";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 2 ms for up to 10 seconds. WaitExit(0) returns -2 while the child runs, so any
  // other value means it ended before listening.
  while (!std::filesystem::exists(ports)) {
    if (child_.WaitExit(std::chrono::milliseconds(0)) != -2) {
      error_ = "kox_standin exited with " + std::to_string(child_.exit_code()) +
               " before listening (" + BinaryPath() + ")";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "kox_standin did not report its ports in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::istringstream lines(ReadFile(ports.string()));
  std::string role, address;
  int port_number = 0;
  // Each line gives role, address and port, and reading stops at the first line that does not fit.
  // A role listed twice keeps its first port.
  while (lines >> role >> address >> port_number) {
    if (port(role) == 0) ports_.emplace_back(role, port_number);
  }
  return true;
}

int Standin::port(std::string_view role) const {
  for (const auto& [name, number] : ports_) {
    if (name == role) return number;
  }
  return 0;
}

// Rereads the whole record file on every call, so the cost grows with the number of frames.
std::vector<StandinFrame> Standin::Frames() const {
  std::vector<StandinFrame> frames;
  std::string text = ReadFile(record_path().string());
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    StandinFrame frame;
    std::string error;
    if (ParseStandinRecord(std::string_view(text).substr(start, end - start),
                           &frame, &error)) {
      frames.push_back(std::move(frame));
    } else {
      frame.error = "unreadable record: " + error;
      frames.push_back(std::move(frame));
    }
    start = end + 1;
  }
  return frames;
}

std::vector<StandinFrame> Standin::FramesOf(std::string_view role) const {
  std::vector<StandinFrame> frames = Frames();
  std::erase_if(frames, [&](const StandinFrame& f) { return f.role != role; });
  return frames;
}

std::vector<StandinFrame> Standin::WaitFrames(
    std::size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<StandinFrame> frames = Frames();
    // Counts frames of every role, unreadable ones included. At the deadline it returns what
    // exists, possibly fewer than count, so callers should check the size before indexing.
    if (frames.size() >= count || std::chrono::steady_clock::now() >= deadline)
      return frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int Standin::WaitExit(std::chrono::milliseconds timeout) {
  return child_.WaitExit(timeout);
}

// Sends SIGTERM and waits up to 5 seconds; both the destructor and a failed launch come here.
int Standin::Stop() { return child_.Stop(SIGTERM, std::chrono::seconds(5)); }

}  // namespace kox::test
