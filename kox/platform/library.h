// Platform stand-in: shared libraries loaded at run time (plug-ins).
#ifndef KOX_PLATFORM_LIBRARY_H_
#define KOX_PLATFORM_LIBRARY_H_

#include <cstddef>

namespace kox::plat {

// Handle of a loaded library; nullptr stands for none.
using LibraryHandle = void*;

// Loads the library at `path` as given (no suffix is added, no search
// beyond the system's own rules for a name without a slash), resolving
// every symbol at once and keeping its symbols to itself. nullptr on
// failure; LastLibraryError then says why.
LibraryHandle LoadLibrary(const char* path);

// The address of the exported symbol `name` of the library (or of a
// library it depends on), or nullptr (LastLibraryError says why).
void* FindSymbol(LibraryHandle library, const char* name);

// Releases a handle of LoadLibrary; true when released. Every pointer
// taken from the library may be invalid afterwards.
bool FreeLibrary(LibraryHandle library);

// Copies the text of the calling thread's last failed call above into
// `buffer` (cut to `size` - 1 characters and terminated); the empty text
// when none failed. Nothing for a NULL buffer or size 0.
void LastLibraryError(char* buffer, std::size_t size);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_LIBRARY_H_
