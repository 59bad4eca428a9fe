// Line readers and writers of configuration handles.
//
// The section tree never touches a file itself: it reads lines through a
// cfgReader and writes them through a cfgWriter, small operation tables
// that the handle owns. The file variants are the ones cfgOpen makes; the
// memory variants serve and collect text in memory.
#ifndef KOX_SRC_CFG_CFG_IO_H_
#define KOX_SRC_CFG_CFG_IO_H_

#include <cstddef>

#include "kox/cfg.h"

// Four operations in this order; each variant keeps its state behind them.
struct cfgReader {
  // 0; 4 when the file does not exist; 1 for any other failure; 3 for NULL
  // arguments. 0 at once when already open.
  int (*open)(cfgReader* reader, CfgHandle* handle, const char* path);
  // 0; 1 after a read error or a failed close; 3 for a NULL reader.
  int (*close)(cfgReader* reader, CfgHandle* handle);
  // 0 with the next piece of a line in buffer: at most size - 1 characters,
  // the newline included when it fits; a line ends at its newline (or at
  // the end of the text) and a piece of size - 1 characters without one is
  // continued by the next call. A line holding a NUL byte ends there (its
  // newline is kept). 4 at the end of the text; 3 for NULL arguments, a
  // size below 2 or nothing open.
  int (*read_line)(cfgReader* reader, CfgHandle* handle, char* buffer,
                   std::size_t size);
  // 0 after closing what is open and releasing the table; 3 for NULL.
  int (*release)(cfgReader* reader);
};

struct cfgWriter {
  // 0; 1 when the file cannot be created; 8 when the temporary name cannot
  // be built; 3 for NULL arguments. 0 at once when already open.
  int (*open)(cfgWriter* writer, CfgHandle* handle, const char* path);
  // Ends the save: with ok non-zero the text becomes the file, otherwise it
  // is dropped. 0; 1 after a write error or a failed close, flush or
  // replacement (nothing replaced then); 9 when the memory writer has no
  // room for the final NUL; 3 for a NULL writer.
  int (*close)(cfgWriter* writer, CfgHandle* handle, int ok);
  // 0 when the whole block was written; 1 otherwise (also for length 0);
  // 3 for NULL arguments or nothing open.
  int (*write)(cfgWriter* writer, CfgHandle* handle, const char* bytes,
               std::size_t length);
  // 0 after dropping what is open (nothing replaced) and releasing
  // everything; 3 for NULL.
  int (*release)(cfgWriter* writer);
};

namespace kox::cfg {

// File reader. With a path it is opened at once (NULL when that fails).
cfgReader* _cfgReaderFileNew(const char* path);

// File writer: every save writes a temporary file of its own beside path
// (plat::NewFile: with the old file's owner, group and rights), puts it on
// disk and then puts it in place of path in one step; the old file is
// never removed first. With a path it is opened at once (NULL when that
// fails).
cfgWriter* _cfgWriterFileNew(const char* path);

// Memory reader over a copy of text (NULL: no text). NULL out of memory.
cfgReader* _cfgReaderMemoryNew(const char* text);

// Memory writer appending to the caller's buffer of size bytes (which then
// never grows), or with a NULL buffer to one of its own that starts at 4096
// bytes and grows as needed. Each open starts the text afresh; close ends
// it with a NUL.
cfgWriter* _cfgWriterMemoryNew(char* buffer, std::size_t size);

// True for a writer made by _cfgWriterFileNew.
bool IsFileWriter(const cfgWriter* writer);

// The memory writer's text (NUL-terminated after a close), or NULL.
const char* _cfgWriterMemoryBuffer(cfgWriter* writer);

}  // namespace kox::cfg

#endif  // KOX_SRC_CFG_CFG_IO_H_
