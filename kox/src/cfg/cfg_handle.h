// Internals of configuration handles shared by the module's files.
#ifndef KOX_SRC_CFG_CFG_HANDLE_H_
#define KOX_SRC_CFG_CFG_HANDLE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kox/cfg.h"
#include "kox/status.h"

namespace kox::cfg {

// Builds a handle over path with the given reader and writer (read-only
// exactly when writer is NULL) and reads the file into it. The handle owns
// both tables from the call on, also when it fails: NULL for a NULL path,
// no reader and no writer, no memory, or a failed read.
CfgHandle* _cfgNew(const char* path, cfgReader* reader, cfgWriter* writer);

// Releases a handle without saving.
void ReleaseHandle(CfgHandle* handle);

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
