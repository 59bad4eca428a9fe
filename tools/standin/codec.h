// The stand-in's own codec for PDS element bytes and the bus frame.
//
// Written apart from the library on purpose: the stand-in checks what the
// library puts on the wire, so it must not share the library's parser. It is
// strict where the library is lenient (a frame line must be exactly
// "quarlo/1.0 <digits> <digits>\r\n", every element must lie inside its
// buffer), so that a sloppy writer shows up as a recorded error.
#ifndef KOX_TOOLS_STANDIN_CODEC_H_
#define KOX_TOOLS_STANDIN_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kox::standin {

// Type codes that the stand-in writes or looks into.
inline constexpr int kTypeInt = 1;
inline constexpr int kTypeIntTable = 3;
inline constexpr int kTypeText = 7;
inline constexpr int kTypeTextTable = 8;
inline constexpr int kTypeDouble = 16;
inline constexpr int kTypePds = 21;
inline constexpr int kTypeVoid = 22;
inline constexpr int kTypePdsTable = 24;

// True for the types whose data is itself element bytes.
bool IsNestedType(int type);
// True for the table types, whose size text is written with nine digits.
bool IsTableType(int type);

// One parsed element; the views point into the parsed buffer.
struct Element {
  std::string_view key;
  int type = 0;
  std::int64_t size = 0;
  std::string_view size_text;  // as written, e.g. "000000042"
  std::string_view data;       // exactly `size` bytes
};

// Parses a whole PDS byte string. Returns true when every byte belongs to a
// well-formed element; otherwise false with a short reason in *error and the
// elements parsed before the fault in *out.
bool ParsePds(std::string_view bytes, std::vector<Element>* out,
              std::string* error);

// Appends one element. The size text is "%09ld" for table types and "%ld"
// otherwise.
void AppendElement(std::string* pds, std::string_view key, int type,
                   std::string_view data);
// Typed helpers over AppendElement. A text is stored with its NUL.
void AppendText(std::string* pds, std::string_view key, std::string_view text);
void AppendInt(std::string* pds, std::string_view key, std::int64_t value);

// Reads an element's data as text (the bytes before its NUL) or integer.
std::string_view DataText(const Element& element);
bool DataInt(const Element& element, std::int64_t* value);

// Frame line.
inline constexpr std::string_view kFrameToken = "quarlo/1.0";
// The longest frame line the stand-in accepts (token, two 10-digit lengths).
inline constexpr std::size_t kMaxFrameLine = 40;

enum class LineResult { kNeedMore, kBad, kOk };

struct FrameLine {
  LineResult result = LineResult::kNeedMore;
  std::size_t line_length = 0;  // bytes up to and including LF
  std::uint64_t header_length = 0;
  std::uint64_t data_length = 0;
  std::string error;  // for kBad
};

// Checks the frame line at the start of `bytes`.
FrameLine ParseFrameLine(std::string_view bytes);

// Builds a whole frame from header and data bytes.
std::string EncodeFrame(std::string_view header, std::string_view data);

// Lower-case hexadecimal text of bytes, and back (false on a bad digit).
std::string ToHex(std::string_view bytes);
bool FromHex(std::string_view hex, std::string* out);

}  // namespace kox::standin

#endif  // KOX_TOOLS_STANDIN_CODEC_H_
