// The line rules of the configuration file format, over string views.
//
// A line may still carry its newline; it counts as a blank. Every test here
// is the one the tree reader and the exported classifiers share.
#ifndef KOX_SRC_CFG_CFG_SYNTAX_H_
#define KOX_SRC_CFG_CFG_SYNTAX_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace kox::cfg {

// Keys must be shorter than this, or their line is not a key line.
inline constexpr std::size_t kKeyLimit = 2047;
// Indentation written per level, and the deepest level indented in full
// (681 levels fit 2047 characters).
inline constexpr int kIndentWidth = 3;
inline constexpr int kMaxIndentLevels = 681;

// Blank: space, tab, newline, carriage return, vertical tab, form feed.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// Blanks and control characters (what may precede a tag's '<').
inline bool IsBlankOrControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

std::string_view Trim(std::string_view text);

// Position of the first character that is neither blank nor control.
std::size_t SkipTagLead(std::string_view line);

// A start tag: '<', then a character other than '/', and a '>' after the
// '<'. The name is the text between '<' and the first '>'.
bool IsStartTag(std::string_view line, std::string_view* name = nullptr);

// An end tag: "</" and a '>' after it. The name is the text between "</"
// and the first '>' after it.
bool IsEndTag(std::string_view line, std::string_view* name = nullptr);

// A comment: the first non-blank character is '#' or ';'.
bool IsComment(std::string_view line);

// Splits a line that holds '=' and is not a comment into its key (text
// before the first '=') and value (text after it), both trimmed. false for
// other lines. Says nothing about whether the key is acceptable.
bool SplitKeyLine(std::string_view line, std::string_view* key,
                  std::string_view* value);

// A key line as the reader takes it: SplitKeyLine and a key that is not
// empty and shorter than kKeyLimit.
bool IsKeyLine(std::string_view line, std::string_view* key,
               std::string_view* value);

// The names of a section path: one optional leading '/', then the texts
// between the '/'s; a '/' at the end closes the path. "/" is one empty name.
std::vector<std::string_view> PathNames(std::string_view path);

// Blanks of indentation for a depth (capped at kMaxIndentLevels levels).
std::size_t IndentWidth(long long depth);

}  // namespace kox::cfg

#endif  // KOX_SRC_CFG_CFG_SYNTAX_H_
