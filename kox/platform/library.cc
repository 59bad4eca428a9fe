// Platform stand-in: run-time loading of shared libraries.
#include "platform/library.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace kox::plat {
namespace {

// dlerror hands out its text once and only to the thread that failed; keep
// it so that a caller can ask after logging something else.
thread_local std::string last_error;

void NoteError(const char* fallback) {
  const char* text = ::dlerror();
  last_error = text != nullptr ? text : fallback;
}

}  // namespace

LibraryHandle LoadLibrary(const char* path) {
  if (path == nullptr) {
    last_error = "no library path";
    return nullptr;
  }
  ::dlerror();
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) NoteError("library could not be loaded");
  return handle;
}

void* FindSymbol(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) {
    last_error = "no library or symbol name";
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(library, name);
  if (address == nullptr) NoteError("symbol not found");
  return address;
}

bool FreeLibrary(LibraryHandle library) {
  if (library == nullptr) {
    last_error = "no library";
    return false;
  }
  ::dlerror();
  if (::dlclose(library) == 0) return true;
  NoteError("library could not be released");
  return false;
}

void LastLibraryError(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  std::size_t n = last_error.size() < size - 1 ? last_error.size() : size - 1;
  std::memcpy(buffer, last_error.data(), n);
  buffer[n] = '\0';
}

}  // namespace kox::plat
