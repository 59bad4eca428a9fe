#include "cfg/cfg_tree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cfg/cfg_handle.h"
#include "cfg/cfg_io.h"
#include "cfg/cfg_syntax.h"
#include "platform/fd_file.h"

namespace kox::cfg {
namespace {

// One read gives at most this many bytes minus one; longer lines are read
// in several pieces and joined before they are classified.
constexpr std::size_t kLineBuffer = 64000;

CfgSection* FindIn(CfgSection* chain, std::string_view name) {
  for (CfgSection* s = chain; s != nullptr; s = s->next)
    if (s->name == name) return s;
  return nullptr;
}

CfgSection** ChainOf(CfgHandle* handle, CfgSection* parent) {
  return parent != nullptr ? &parent->child : &handle->sections;
}

void AppendTag(std::string* line, long long level, std::string_view name,
               bool end) {
  line->assign(IndentWidth(level), ' ');
  line->append(end ? "</" : "<");
  line->append(name);
  line->append(">\n");
}

void AppendKey(std::string* line, long long level, const CfgKey& key) {
  line->assign(IndentWidth(level + 1), ' ');
  line->append(key.key);
  line->append(" = ");
  line->append(key.value);
  line->push_back('\n');
}

// Hands every line of the saved layout to put, in order; stops at the first
// line put refuses. false then.
template <typename Put>
bool EmitTree(const CfgHandle* handle, Put&& put) {
  std::string line;
  long long level = 0;
  const CfgSection* s = handle->sections;
  while (s != nullptr) {
    AppendTag(&line, level, s->name, false);
    if (!put(line)) return false;
    for (const CfgKey& key : s->keys) {
      AppendKey(&line, level, key);
      if (!put(line)) return false;
    }
    if (s->child != nullptr) {
      s = s->child;
      ++level;
      continue;
    }
    for (;;) {
      AppendTag(&line, level, s->name, true);
      if (!put(line)) return false;
      if (s->next != nullptr) {
        s = s->next;
        break;
      }
      s = s->parent;
      --level;
      if (s == nullptr) break;
    }
  }
  return true;
}

// Reads lines through the handle's reader into the tree (appending to what
// is there). 0, or 8 when memory runs out.
KoxStatus BuildTree(CfgHandle* handle, char* buffer) {
  cfgReader* reader = handle->reader;
  std::string line;
  CfgSection* open = nullptr;
  // tails[n]: the section last made at level n; it is the last child of
  // the open section when its parent is that section.
  std::vector<CfgSection*> tails;
  try {
    CfgSection* last = handle->sections;
    while (last != nullptr && last->next != nullptr) last = last->next;
    tails.push_back(last);
    for (;;) {
      line.clear();
      bool got = false;
      for (;;) {
        if (reader->read_line(reader, handle, buffer, kLineBuffer) != 0) break;
        got = true;
        std::size_t n = std::strlen(buffer);
        line.append(buffer, n);
        if (n < kLineBuffer - 1 || buffer[n - 1] == '\n') break;
      }
      if (!got) break;

      std::string_view name;
      std::string_view key;
      std::string_view value;
      if (IsStartTag(line, &name)) {
        std::size_t level = open != nullptr ? open->depth + 1 : 0;
        CfgSection* s = nullptr;
        try {
          s = new CfgSection();
          s->name.assign(name);
          if (tails.size() <= level) tails.resize(level + 1, nullptr);
        } catch (const std::bad_alloc&) {
          // Names the section that could not be made before giving up.
          delete s;
          std::printf("Failed to create section '%.*s'....\n",
                      static_cast<int>(name.size()), name.data());
          throw;
        }
        s->depth = static_cast<int>(level);
        s->parent = open;
        CfgSection* tail = tails[level];
        if (tail != nullptr && tail->parent == open)
          tail->next = s;
        else
          *ChainOf(handle, open) = s;
        tails[level] = s;
        open = s;
      } else if (IsEndTag(line)) {
        if (open != nullptr) open = open->parent;
      } else if (IsKeyLine(line, &key, &value)) {
        if (open != nullptr)
          open->keys.push_back(CfgKey{std::string(key), std::string(value)});
      }
    }
  } catch (const std::bad_alloc&) {
    // Reported as a status so that the caller still closes the reader.
    return 8;
  }
  return 0;
}

// Walks path as creation would, without creating: the deepest section
// reached (NULL when none) and whether every name was found.
CfgSection* Reach(CfgHandle* handle, std::string_view path, bool* complete) {
  CfgSection* reached = nullptr;
  CfgSection* chain = handle->sections;
  *complete = false;
  for (std::string_view name : PathNames(path)) {
    CfgSection* s = FindIn(chain, name);
    if (s == nullptr) return reached;
    reached = s;
    chain = s->child;
  }
  *complete = true;
  return reached;
}

// The section on path of a writable handle, or NULL.
CfgSection* WritableSection(CfgHandle* handle, const char* path) {
  return handle->read_only ? nullptr : _cfgDSSecFind(handle, path);
}

}  // namespace

KoxStatus _cfgDSReadFile(CfgHandle* handle) {
  if (handle == nullptr) return 3;
  cfgReader* reader = handle->reader;
  if (reader == nullptr) return handle->read_only ? 3 : 0;
  int opened = reader->open(reader, handle, handle->path);
  if (opened == 4) return handle->read_only ? 3 : 0;
  if (opened != 0) return opened;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kLineBuffer]);
  if (!buffer) {
    reader->close(reader, handle);
    return 8;
  }
  KoxStatus built = BuildTree(handle, buffer.get());
  int closed = reader->close(reader, handle);
  return built != 0 ? built : closed;
}

KoxStatus _cfgDSWriteFile(CfgHandle* handle) {
  if (handle == nullptr || handle->writer == nullptr || handle->path == nullptr)
    return 3;
  cfgWriter* writer = handle->writer;
  if (IsFileWriter(writer)) {
    KoxStatus check = _cfgWriteCheck(handle->path);
    if (check != 0) return check;
  }
  if (writer->open(writer, handle, handle->path) != 0) return 3;
  KoxStatus failure = 0;
  try {
    bool all = EmitTree(handle, [&](const std::string& line) {
      return writer->write(writer, handle, line.data(), line.size()) == 0;
    });
    if (!all) failure = 1;
  } catch (const std::bad_alloc&) {
    // The writer is still closed, as failed, so that the old file stays.
    failure = 8;
  }
  int closed = writer->close(writer, handle, failure == 0 ? 1 : 0);
  // A line that was not written fails the save even when the close itself
  // went well: the old file was kept.
  KoxStatus result = closed != 0 ? closed : failure;
  if (result == 0) handle->dirty = 0;
  return result;
}

void _cfgDSFree(CfgHandle* handle) {
  if (handle == nullptr) return;
  CfgSection* s = handle->sections;
  handle->sections = nullptr;
  while (s != nullptr) {
    CfgSection* next = s->next;
    _cfgDSTreeFree(s);
    s = next;
  }
}

CfgSection* _cfgDSSecFind(CfgHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr || *path == '\0') return nullptr;
  std::vector<std::string_view> names = PathNames(path);
  if (names.front().empty()) return nullptr;
  CfgSection* found = nullptr;
  CfgSection* chain = handle->sections;
  for (std::string_view name : names) {
    found = FindIn(chain, name);
    if (found == nullptr) return nullptr;
    chain = found->child;
  }
  return found;
}

CfgSection* _cfgDSSecCreate(CfgHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr) return nullptr;
  if (*path == '\0') return handle->sections;
  CfgSection* parent = nullptr;
  for (std::string_view name : PathNames(path)) {
    CfgSection* s = FindIn(*ChainOf(handle, parent), name);
    if (s == nullptr) {
      auto made = std::make_unique<CfgSection>();
      made->name.assign(name);
      s = made.release();
      LinkLast(handle, parent, s);
    }
    parent = s;
  }
  return parent;
}

KoxStatus _cfgDSSecDelete(CfgHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr) return 3;
  CfgSection* s = _cfgDSSecFind(handle, path);
  if (s == nullptr) return 4;
  Unlink(handle, s);
  _cfgDSTreeFree(s);
  return 0;
}

CfgSection* _cfgDSSecClone(const CfgSection* section) {
  if (section == nullptr) return nullptr;
  auto copy = std::make_unique<CfgSection>();
  copy->name = section->name;
  copy->depth = section->depth;
  std::unordered_map<std::string_view, std::size_t> first;
  for (const CfgKey& key : section->keys) {
    auto [it, fresh] = first.try_emplace(key.key, copy->keys.size());
    if (fresh)
      copy->keys.push_back(key);
    else
      copy->keys[it->second].value = key.value;
  }
  return copy.release();
}

CfgKey* _cfgDSKeyFind(CfgSection* section, const char* key) {
  if (section == nullptr || key == nullptr) return nullptr;
  for (CfgKey& k : section->keys)
    if (k.key == key) return &k;
  return nullptr;
}

KoxStatus _cfgDSKeyCreate(CfgSection* section, const char* key,
                          const char* value) {
  if (section == nullptr || key == nullptr) return 3;
  if (value == nullptr) value = "";
  CfgKey* found = _cfgDSKeyFind(section, key);
  if (found != nullptr)
    found->value = value;
  else
    section->keys.push_back(CfgKey{key, value});
  return 0;
}

KoxStatus _cfgDSKeyDelete(CfgSection* section, const char* key) {
  if (section == nullptr || key == nullptr) return 3;
  for (auto it = section->keys.begin(); it != section->keys.end(); ++it) {
    if (it->key == key) {
      section->keys.erase(it);
      return 0;
    }
  }
  return 4;
}

KoxStatus _cfgWriteCheck(const char* path) {
  if (path == nullptr) return 3;
  // An existing file (or what a link there leads to) must be a regular
  // file that opens for reading and writing; it is opened without waiting,
  // so that a FIFO or device is refused rather than blocking the caller.
  int existing = plat::FdOpenExisting(path, true, plat::AtLink::kFollow);
  if (existing >= 0) {
    plat::FdClose(existing);
    return 0;
  }
  if (errno != ENOENT) return 6;
  // A link that leads nowhere is no file to save into.
  if (plat::KindAt(path) != plat::FileKind::kNothing) return 6;
  // A save's temporary file must be possible beside it: one is made and
  // removed again (a status, never an exception, also out of memory:
  // closing a handle must release it even when the check cannot be made).
  plat::NewFile probe;
  if (!plat::NewFileStart(path, 0666, plat::NewRights::kFresh, &probe))
    return errno == ENOMEM ? 8 : 6;
  plat::NewFileDrop(&probe);
  return 0;
}

KoxStatus _cfgDSWriteTag(CfgHandle* handle, const CfgSection* section,
                         bool end) {
  if (handle == nullptr || section == nullptr || handle->writer == nullptr)
    return 3;
  try {
    std::string line;
    AppendTag(&line, section->depth, section->name, end);
    return handle->writer->write(handle->writer, handle, line.data(),
                                 line.size());
  } catch (const std::bad_alloc&) {
    return 8;  // a status like the writer's own failures
  }
}

void _cfgDSTreeFree(CfgSection* section) {
  if (section == nullptr) return;
  CfgSection* s = section;
  for (;;) {
    while (s->child != nullptr) s = s->child;
    if (s == section) break;
    CfgSection* parent = s->parent;
    parent->child = s->next;
    delete s;
    s = parent;
  }
  delete section;
}

bool _cfgDSSecPath(const CfgSection* section, char* buffer, std::size_t size) {
  if (section == nullptr || buffer == nullptr || size == 0) return false;
  try {
    std::string path = SectionPath(section);
    std::size_t n = std::min(path.size(), size - 1);
    std::memcpy(buffer, path.data(), n);
    buffer[n] = '\0';
    return n == path.size();
  } catch (const std::bad_alloc&) {
    // The buffer must never be left holding part of an old path.
    buffer[0] = '\0';
    return false;
  }
}

std::string SectionPath(const CfgSection* section) {
  std::size_t length = 0;
  for (const CfgSection* s = section; s != nullptr; s = s->parent)
    length += s->name.size() + 1;
  std::string path(length, '/');
  std::size_t end = length;
  for (const CfgSection* s = section; s != nullptr; s = s->parent) {
    end -= s->name.size();
    path.replace(end, s->name.size(), s->name);
    --end;  // the '/' before the name
  }
  return path;
}

CfgSection* NextInOrder(const CfgSection* section, const CfgSection* root,
                        bool descend) {
  if (section == nullptr) return nullptr;
  if (descend && section->child != nullptr) return section->child;
  const CfgSection* s = section;
  while (s != nullptr && s != root) {
    if (s->next != nullptr) return s->next;
    s = s->parent;
  }
  return nullptr;
}

bool IsWithin(const CfgSection* section, const CfgSection* node) {
  for (const CfgSection* s = section; s != nullptr; s = s->parent)
    if (s == node) return true;
  return false;
}

void Unlink(CfgHandle* handle, CfgSection* section) {
  CfgSection** link = ChainOf(handle, section->parent);
  while (*link != nullptr && *link != section) link = &(*link)->next;
  if (*link == section) *link = section->next;
  section->next = nullptr;
  section->parent = nullptr;
}

void FixDepths(CfgSection* section) {
  for (CfgSection* s = NextInOrder(section, section); s != nullptr;
       s = NextInOrder(s, section))
    s->depth = s->parent->depth + 1;
}

void LinkLast(CfgHandle* handle, CfgSection* parent, CfgSection* section) {
  section->parent = parent;
  section->next = nullptr;
  section->depth = parent != nullptr ? parent->depth + 1 : 0;
  CfgSection** link = ChainOf(handle, parent);
  while (*link != nullptr) link = &(*link)->next;
  *link = section;
  FixDepths(section);
}

void LinkAfter(CfgSection* after, CfgSection* section) {
  section->parent = after->parent;
  section->next = after->next;
  section->depth = after->depth;
  after->next = section;
  FixDepths(section);
}

bool CloneChildrenInto(const CfgSection* source, CfgSection* target) {
  struct Frame {
    const CfgSection* source;
    CfgSection* copy;
    CfgSection* last_child;
  };
  try {
    std::vector<Frame> open{{source, target, nullptr}};
    for (const CfgSection* s = source->child; s != nullptr;
         s = NextInOrder(s, source)) {
      while (open.back().source != s->parent) open.pop_back();
      CfgSection* copy = _cfgDSSecClone(s);
      Frame& up = open.back();
      copy->parent = up.copy;
      copy->depth = up.copy->depth + 1;
      if (up.last_child != nullptr)
        up.last_child->next = copy;
      else
        up.copy->child = copy;
      up.last_child = copy;
      open.push_back(Frame{s, copy, nullptr});
    }
  } catch (const std::bad_alloc&) {
    // Undoes the partial copy: target keeps no half-made sub-sections.
    CfgSection* s = target->child;
    target->child = nullptr;
    while (s != nullptr) {
      CfgSection* next = s->next;
      _cfgDSTreeFree(s);
      s = next;
    }
    return false;
  }
  return true;
}

CslTable SectionNames(CfgHandle* handle, const char* section, bool recursive) {
  const CfgSection* start = nullptr;
  bool top = section == nullptr || section[0] == '\0' ||
             std::strcmp(section, "/") == 0;
  if (!top) {
    start = _cfgDSSecFind(handle, section);
    if (start == nullptr) return nullptr;
  }
  std::string path = top ? std::string() : SectionPath(start);
  std::vector<std::string> rows;
  std::vector<std::size_t> marks;  // path lengths of the open levels
  const CfgSection* s = top ? handle->sections : start->child;
  while (s != nullptr) {
    std::size_t mark = path.size();
    path.push_back('/');
    path.append(s->name);
    rows.push_back(path);
    if (recursive && s->child != nullptr) {
      marks.push_back(mark);
      s = s->child;
      continue;
    }
    path.resize(mark);
    while (s != nullptr && s->next == nullptr) {
      if (marks.empty()) {
        s = nullptr;
      } else {
        s = s->parent;
        path.resize(marks.back());
        marks.pop_back();
      }
    }
    if (s != nullptr) s = s->next;
  }
  if (rows.empty()) return nullptr;
  std::vector<std::string_view> views(rows.begin(), rows.end());
  return MakeTable(views);
}

bool DeleteSection(CfgHandle* handle, const char* path) {
  if (handle->read_only || _cfgDSSecDelete(handle, path) != 0) return false;
  handle->dirty = 1;
  return true;
}

bool RenameSection(CfgHandle* handle, const char* path, const char* new_name) {
  CfgSection* s = WritableSection(handle, path);
  if (s == nullptr) return false;
  CfgSection* sibling =
      s->parent != nullptr ? s->parent->child : handle->sections;
  for (; sibling != nullptr; sibling = sibling->next)
    if (sibling->name == new_name) return false;
  s->name = new_name;
  handle->dirty = 1;
  return true;
}

bool MoveSectionLast(CfgHandle* handle, const char* path) {
  CfgSection* s = WritableSection(handle, path);
  if (s == nullptr) return false;
  if (s->next == nullptr) return true;
  CfgSection* parent = s->parent;
  Unlink(handle, s);
  LinkLast(handle, parent, s);
  handle->dirty = 1;
  return true;
}

bool CopySection(CfgHandle* handle, const char* source, const char* target) {
  CfgSection* from = WritableSection(handle, source);
  if (from == nullptr) return false;
  if (target[0] == '/') {
    bool exists = false;
    CfgSection* reached = Reach(handle, target, &exists);
    // The copy must not land inside its own source: it would take part in
    // what it copies.
    if (exists || (reached != nullptr && IsWithin(reached, from))) return false;
    CfgSection* to = _cfgDSSecCreate(handle, target);
    if (to == nullptr) return false;
    handle->dirty = 1;
    std::unique_ptr<CfgSection> keys(_cfgDSSecClone(from));
    to->keys = std::move(keys->keys);
    return CloneChildrenInto(from, to);
  }
  std::unique_ptr<CfgSection> copy(_cfgDSSecClone(from));
  copy->name = target;
  if (!CloneChildrenInto(from, copy.get())) return false;
  LinkAfter(from, copy.release());
  handle->dirty = 1;
  return true;
}

}  // namespace kox::cfg
