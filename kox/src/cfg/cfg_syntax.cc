/*
 * Implements the format's line tests over string views, so nothing is copied and each view points
 * into the caller's text, which must outlive it. The tag tests start at SkipTagLead, and IsKeyLine
 * builds on SplitKeyLine, which uses IsComment and Trim. PathNames splits section paths and
 * IndentWidth sizes the blanks written per depth.
 */
#include "cfg/cfg_syntax.h"

namespace kox::cfg {

// Both ends are trimmed of IsBlank characters, so "  a b \n" gives "a b", and an all-blank text
// gives an empty view.
std::string_view Trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// This is wider than IsBlank: every byte up to 0x20 and also 0x7f is skipped.
std::size_t SkipTagLead(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && IsBlankOrControl(line[pos])) ++pos;
  return pos;
}

// The lt + 1 check keeps line[lt + 1] in range; "  <net>" gives lt 2, gt 6 and the name "net", and
// "<>" gives an empty name and still counts as a start tag.
bool IsStartTag(std::string_view line, std::string_view* name) {
  std::size_t lt = SkipTagLead(line);
  if (lt + 1 >= line.size() || line[lt] != '<' || line[lt + 1] == '/')
    return false;
  std::size_t gt = line.find('>', lt + 1);
  if (gt == std::string_view::npos) return false;
  if (name != nullptr) *name = line.substr(lt + 1, gt - lt - 1);
  return true;
}

bool IsEndTag(std::string_view line, std::string_view* name) {
  std::size_t lt = SkipTagLead(line);
  if (lt + 1 >= line.size() || line[lt] != '<' || line[lt + 1] != '/')
    return false;
  // The search starts after "</", so "</a>" names "a" and "</>" gives an empty name.
  std::size_t gt = line.find('>', lt + 2);
  if (gt == std::string_view::npos) return false;
  if (name != nullptr) *name = line.substr(lt + 2, gt - lt - 2);
  return true;
}

bool IsComment(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  return pos < line.size() && (line[pos] == '#' || line[pos] == ';');
}

bool SplitKeyLine(std::string_view line, std::string_view* key,
                  std::string_view* value) {
  // With the first '=', "a=b=c" splits into key "a" and value "b=c"; "=x" passes here with an
  // empty key, and only IsKeyLine rejects it.
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || IsComment(line)) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

bool IsKeyLine(std::string_view line, std::string_view* key,
               std::string_view* value) {
  return SplitKeyLine(line, key, value) && !key->empty() &&
         key->size() < kKeyLimit;
}

// "/a/b/" gives {"a","b"}, "a//b" gives {"a","","b"}, and "" or "/" gives one empty name.
std::vector<std::string_view> PathNames(std::string_view path) {
  std::vector<std::string_view> names;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    names.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) break;
  }
  return names;
}

// Depth 1000 is capped to 681, which gives 2043 blanks; zero or a negative depth gives none.
std::size_t IndentWidth(long long depth) {
  if (depth <= 0) return 0;
  if (depth > kMaxIndentLevels) depth = kMaxIndentLevels;
  return static_cast<std::size_t>(depth) * kIndentWidth;
}

}  // namespace kox::cfg
