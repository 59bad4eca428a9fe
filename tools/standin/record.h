// One JSON line per received frame, the stand-in's record of what it got.
//
// Line layout:
//   {"conn":C,"role":"controller","n":N,"hlen":H,"dlen":D,
//    "header":[ELEMENT...],"data":[ELEMENT...]}
// ELEMENT:
//   {"key":"cmd","type":7,"size":5,"value":"post"}    a text with its NUL
//   {"key":"addr","type":7,"size":0,"hex":""}         anything else, in hex
//   {"key":"t","type":3,"size":42,"sizetext":"000000042","hex":"..",
//    "pds":[ELEMENT...]}                               nested element bytes
// "value" is used only for a data part that is one text ended by its only NUL
// (and valid UTF-8), so a text of no value (size 0, "hex":"") is told apart
// from an empty text (size 1, "value":""). Raw and nested types (21, 22, 24,
// 3, 8) always carry "hex". "sizetext" appears when the size was written with
// leading zeros; "key_hex" replaces "key" for a key that is not UTF-8.
// A part that does not parse adds "header_error"/"data_error" with the reason
// and "header_hex"/"data_hex" with all its bytes. A frame line that is not
// valid gives {"conn":C,"role":R,"n":N,"error":"...","bytes_hex":"..."}.
#ifndef KOX_TOOLS_STANDIN_RECORD_H_
#define KOX_TOOLS_STANDIN_RECORD_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kox::standin {

// The record line (with its trailing newline) of a complete frame; a
// non-empty `inner` (the deciphered payload of a request) is added as
// "inner":[ELEMENT...].
std::string RecordFrame(int conn, std::string_view role, std::size_t n,
                        std::string_view header, std::string_view data,
                        std::string_view inner = {});

// The record line of bytes that do not start a valid frame.
std::string RecordBadFrame(int conn, std::string_view role, std::size_t n,
                           std::string_view error, std::string_view bytes);

// Appends `text` as a JSON string literal (text must be valid UTF-8).
void AppendJsonString(std::string* out, std::string_view text);

bool IsValidUtf8(std::string_view text);

}  // namespace kox::standin

#endif  // KOX_TOOLS_STANDIN_RECORD_H_
