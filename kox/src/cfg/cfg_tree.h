// The section tree of a configuration handle: reading a file into it,
// writing it back, path lookup and creation, keys.
//
// The tree belongs to its handle and is never shown to callers; every name,
// key and value in it is owned by it. Walks over it are iterative, so that
// deeply nested files cannot exhaust the stack.
#ifndef KOX_SRC_CFG_CFG_TREE_H_
#define KOX_SRC_CFG_CFG_TREE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "kox/cfg.h"
#include "kox/csl.h"
#include "kox/status.h"

// One key line: key and value ("" for an empty value).
struct CfgKey {
  std::string key;
  std::string value;
};

// One section. Siblings (and top-level sections) are chained through next;
// keys and sections keep file order, duplicates included.
struct CfgSection {
  std::string name;  // as written between the brackets
  int depth = 0;     // 0 at top level, parent's depth + 1 below
  std::vector<CfgKey> keys;
  CfgSection* next = nullptr;
  CfgSection* child = nullptr;   // first sub-section
  CfgSection* parent = nullptr;  // NULL at top level
};

namespace kox::cfg {

// Reads the handle's path through its reader into its tree. 3 for NULL, or
// a read-only handle without reader or file; 0 (empty tree) for a missing
// file of a writable handle; 8 out of memory; 1 on a read error; the
// reader's open result otherwise. Lines of any length are read whole.
KoxStatus _cfgDSReadFile(CfgHandle* handle);

// Writes the whole tree to the handle's path through its writer. 3 for
// NULL, no writer or no path, or when the writer does not open; 6 or 8 from
// _cfgWriteCheck; 1 when a line or the close failed (the old file stays).
// 0 clears the dirty flag.
KoxStatus _cfgDSWriteFile(CfgHandle* handle);

// Releases every section and key; the tree becomes empty.
void _cfgDSFree(CfgHandle* handle);

// The first section on path, or NULL ("" and "/" name none). Throws
// std::bad_alloc out of memory.
CfgSection* _cfgDSSecFind(CfgHandle* handle, const char* path);

// The section on path, created with every missing enclosing section, each
// appended as the last of its level. "" gives the first top-level section
// (NULL for an empty tree); "/" a top-level section with an empty name.
// Throws std::bad_alloc out of memory (sections made so far stay).
CfgSection* _cfgDSSecCreate(CfgHandle* handle, const char* path);

// 0 after removing the section with its sub-sections and keys; 4 when not
// found; 3 for NULL.
KoxStatus _cfgDSSecDelete(CfgHandle* handle, const char* path);

// A new unlinked section with the name, depth and keys of section, keys of
// one name merged (first position, last value); NULL for NULL. Throws
// std::bad_alloc out of memory.
CfgSection* _cfgDSSecClone(const CfgSection* section);

// The first key of that name, or NULL (also for NULL arguments).
CfgKey* _cfgDSKeyFind(CfgSection* section, const char* key);

// Replaces the value of the first key of that name or appends the key (a
// NULL value is ""). 0; 3 for a NULL section or key. Throws
// std::bad_alloc out of memory.
KoxStatus _cfgDSKeyCreate(CfgSection* section, const char* key,
                          const char* value);

// 0 after removing the first key of that name; 4 when none; 3 for NULL.
KoxStatus _cfgDSKeyDelete(CfgSection* section, const char* key);

// Whether path can be saved: an existing file (a link may lead to it) must
// be a regular file that opens for reading and writing, for a missing one
// a save's temporary file must be creatable beside it (a link leading
// nowhere is refused). 0; 3 for NULL; 6 not writable; 8 out of memory.
KoxStatus _cfgWriteCheck(const char* path);

// Writes one tag line of section (its end tag with end) through the
// handle's writer: 0, or the writer's failure.
KoxStatus _cfgDSWriteTag(CfgHandle* handle, const CfgSection* section,
                         bool end);

// Frees a detached section with its sub-sections and keys (not its
// siblings).
void _cfgDSTreeFree(CfgSection* section);

// The section's full path ("/a/b") into buffer, cut to size - 1
// characters. false when it was cut or the arguments are unusable.
bool _cfgDSSecPath(const CfgSection* section, char* buffer, std::size_t size);

// ---- Helpers for the interface ---------------------------------------------

// The section's full path, "/" before every name.
std::string SectionPath(const CfgSection* section);

// The next section after section in pre-order inside root's subtree (the
// whole tree for NULL root); with descend false the sub-sections of
// section are skipped. NULL at the end.
CfgSection* NextInOrder(const CfgSection* section, const CfgSection* root,
                        bool descend = true);

// True when section is node or lies inside it.
bool IsWithin(const CfgSection* section, const CfgSection* node);

// Unlinks a section (with its subtree) from its parent or the top level.
void Unlink(CfgHandle* handle, CfgSection* section);

// Links a detached section (with its subtree) as the last child of parent
// (the last top-level section for NULL), or right behind after. The depths
// in its subtree follow its new place.
void LinkLast(CfgHandle* handle, CfgSection* parent, CfgSection* section);
void LinkAfter(CfgSection* after, CfgSection* section);

// Gives target (a section without sub-sections) copies of every
// sub-section of source, at all depths and in order, each made with
// _cfgDSSecClone. false out of memory (target keeps no partial copy).
bool CloneChildrenInto(const CfgSection* source, CfgSection* target);

// Sets depths below section from its own.
void FixDepths(CfgSection* section);

// ---- Operations behind the exported section functions -----------------------
// The handle is not NULL; strings are not NULL unless said. Each throws
// std::bad_alloc out of memory.

// The paths of the sub-sections of section (all top-level sections for
// NULL, "" or "/"), recursively in pre-order with recursive; NULL when
// there are none or section is missing.
CslTable SectionNames(CfgHandle* handle, const char* section, bool recursive);

// Each false for a read-only handle or a missing section; true marks the
// handle dirty. Delete removes the section with all below it; Rename fails
// when a sibling already has new_name; MoveLast makes it the last of its
// level; Copy copies source with all below it to target, a full path
// ("/a/b", which must not exist yet nor lie inside source) or a sibling's
// name placed right behind source.
bool DeleteSection(CfgHandle* handle, const char* path);
bool RenameSection(CfgHandle* handle, const char* path, const char* new_name);
bool MoveSectionLast(CfgHandle* handle, const char* path);
bool CopySection(CfgHandle* handle, const char* source, const char* target);

}  // namespace kox::cfg

#endif  // KOX_SRC_CFG_CFG_TREE_H_
