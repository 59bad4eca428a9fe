// Internals of configuration handles shared by the module's files.
#ifndef KOX_SRC_CFG_CFG_HANDLE_H_
#define KOX_SRC_CFG_CFG_HANDLE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kox/cfg.h"
#include "kox/status.h"

struct CfgKey;

namespace kox::cfg {

// Builds a handle over path with the given reader and writer (read-only
// exactly when writer is NULL) and reads the file into it. The handle owns
// both tables from the call on, also when it fails: NULL for a NULL path,
// no reader and no writer, no memory, or a failed read.
CfgHandle* _cfgNew(const char* path, cfgReader* reader, cfgWriter* writer);

// A handle over the file at path (not NULL), read whole; a writable one
// only when the file can be saved. NULL when that fails.
CfgHandle* OpenFile(const char* path, bool read_only);

// Releases a handle without saving.
void ReleaseHandle(CfgHandle* handle);

// Saves a dirty writable handle and releases it; false when the save
// failed (the handle is released all the same).
bool CloseFile(CfgHandle* handle);

// Saves a dirty writable handle (true when there was nothing to save);
// false for a read-only handle or a failed save.
bool SyncFile(CfgHandle* handle);

// Makes path (not NULL) the handle's path and saves to it; false for a
// read-only handle (whose path still changes) or a failed save.
bool SaveFileAs(CfgHandle* handle, const char* path);

// ---- Keys -------------------------------------------------------------------
// The functions below throw std::bad_alloc out of memory.

// The first key of that name in the section on path, or NULL (also for
// NULL arguments).
const CfgKey* FindKey(CfgHandle* handle, const char* section, const char* key);

// The key's value when present and not empty, or NULL.
const std::string* Present(CfgHandle* handle, const char* section,
                           const char* key);

// Whether value says yes ("yes", "true", "on", "enable", "1", any case).
bool IsYes(std::string_view value);

// Writes key = value into the section on path (creating it; a NULL key
// only creates it). false for NULL handle or section, a read-only handle,
// a key of kKeyLimit characters or more, or a failure.
bool WriteKey(CfgHandle* handle, const char* section, const char* key,
              const char* value);
// The number as text: integers in decimal, doubles with six decimals.
bool WriteInteger(CfgHandle* handle, const char* section, const char* key,
                  long value);
bool WriteDouble(CfgHandle* handle, const char* section, const char* key,
                 double value);

// With a handle and strings that are not NULL: false when the section or
// key is missing. Rename also fails for a read-only handle, a new name
// already there or too long.
bool DeleteKey(CfgHandle* handle, const char* section, const char* key);
bool RenameKey(CfgHandle* handle, const char* section, const char* old_key,
               const char* new_key);

// Replaces the section's keys with prefix_0, prefix_1, ... holding values
// in order (arguments not NULL); false when a name would be too long.
bool WriteList(CfgHandle* handle, const char* section, const char* prefix,
               CslTable values);

// The section's key names or values in order; NULL when the section is
// missing or has no keys.
CslTable KeyNames(CfgHandle* handle, const char* section);
CslTable KeyValues(CfgHandle* handle, const char* section);

// Copies the path-valued key into buffer (at most size - 1 characters).
// 0; 3 for NULL arguments or size 0; 4 when the key is missing or empty; 1
// (logged at level 0) when the value does not fit, or has 260 characters
// or more without the long-path prefix "\\?\".
int _cfgKeyReadPath(CfgHandle* handle, const char* section, const char* key,
                    char* buffer, std::size_t size);

// Numbers read the way the runtime's atol and atof read them (leading
// blanks skipped, reading stops at the first character that does not fit,
// 0 without a number), in the C locale; results beyond the range give its
// limit (atol) or an infinity or zero (atof).
long ReadLong(std::string_view text);
double ReadDouble(std::string_view text);

// Heap (malloc) copy of text, or NULL.
char* CopyText(std::string_view text);

// A new line table of the rows, or NULL when memory runs out.
CslTable MakeTable(const std::vector<std::string_view>& rows);

}  // namespace kox::cfg

#endif  // KOX_SRC_CFG_CFG_HANDLE_H_
