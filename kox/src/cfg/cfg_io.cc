// The file and memory readers and writers of configuration handles.
//
// Their functions are reached through the C tables of cfgReader and
// cfgWriter, next to tables that callers write, and answer with statuses:
// running out of memory is one of those statuses here (each catch below),
// never an exception.
#include "cfg/cfg_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kox/log.h"
#include "platform/fd_file.h"
#include "platform/platform.h"

namespace kox::cfg {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMemoryStep = 4096;
// A new file is made as a stdio "w" open makes one: the umask decides. A
// file saved over an old one keeps the old one's rights.
constexpr unsigned kNewFileMode = 0666;

const char* Shown(const char* text) { return text != nullptr ? text : ""; }

// The path a log line names: the handle's when there is one.
const char* LogPath(const CfgHandle* handle, const std::string& fallback) {
  if (handle != nullptr && handle->path != nullptr) return handle->path;
  return fallback.c_str();
}

// Serves one held line in pieces of at most size - 1 characters.
int ServePiece(const std::string& line, std::size_t* served, char* buffer,
               std::size_t size) {
  std::size_t n = std::min(size - 1, line.size() - *served);
  std::memcpy(buffer, line.data() + *served, n);
  buffer[n] = '\0';
  *served += n;
  return 0;
}

// ---- File reader ----------------------------------------------------------

struct FileReader : cfgReader {
  std::FILE* stream = nullptr;
  std::string path;
  bool read_error = false;
  int error_number = 0;
  std::vector<char> chunk;
  std::size_t chunk_pos = 0;
  std::size_t chunk_len = 0;
  bool at_end = false;
  std::string line;  // the physical line being served
  std::size_t served = 0;
};

void ResetReadState(FileReader* r) {
  r->read_error = false;
  r->error_number = 0;
  r->chunk_pos = r->chunk_len = 0;
  r->at_end = false;
  r->line.clear();
  r->served = 0;
}

// Reads the next physical line (with its newline when it has one) into
// r->line. false at the end of the file.
bool LoadPhysicalLine(FileReader* r) {
  r->line.clear();
  r->served = 0;
  for (;;) {
    if (r->chunk_pos == r->chunk_len) {
      if (r->at_end) break;
      std::size_t n =
          std::fread(r->chunk.data(), 1, r->chunk.size(), r->stream);
      if (n == 0) {
        if (std::ferror(r->stream)) {
          r->read_error = true;
          r->error_number = errno;
        }
        r->at_end = true;
        break;
      }
      r->chunk_pos = 0;
      r->chunk_len = n;
    }
    const char* begin = r->chunk.data() + r->chunk_pos;
    std::size_t avail = r->chunk_len - r->chunk_pos;
    const void* nl = std::memchr(begin, '\n', avail);
    std::size_t take =
        nl != nullptr ? static_cast<const char*>(nl) - begin + 1 : avail;
    r->line.append(begin, take);
    r->chunk_pos += take;
    if (nl != nullptr) break;
  }
  return !r->line.empty();
}

int FileReaderOpen(cfgReader* reader, CfgHandle*, const char* path) {
  if (reader == nullptr || path == nullptr) return 3;
  auto* r = static_cast<FileReader*>(reader);
  koxLog(4, "cfgReader file open: %s", path);
  if (r->stream != nullptr) return 0;
  try {
    r->path = path;
    if (r->chunk.empty()) r->chunk.resize(kReadChunk);
  } catch (const std::bad_alloc&) {
    // Called through the reader's C table: a status, like a file not read.
    return 1;
  }
  // The file a user names may be a link, but what it leads to must be a
  // regular file: a FIFO or device would hold the reader (and every
  // caller behind it) for ever, so it is refused by its type before any
  // read.
  int fd = plat::FdOpenExisting(path, false, plat::AtLink::kFollow);
  if (fd < 0 && errno == ENOENT) return 4;
  if (fd < 0) {
    koxLog(1, "cfgReader file open failed: %s (errno=%d)", path, errno);
    return 1;
  }
  r->stream = plat::FdStream(fd, "r");
  if (r->stream == nullptr) return 1;
  ResetReadState(r);
  return 0;
}

int FileReaderClose(cfgReader* reader, CfgHandle* handle) {
  if (reader == nullptr) return 3;
  auto* r = static_cast<FileReader*>(reader);
  if (r->stream == nullptr) return 0;
  const char* shown = LogPath(handle, r->path);
  koxLog(4, "cfgReader file close: %s", shown);
  int result = 0;
  if (r->read_error || std::ferror(r->stream)) {
    koxLog(1, "cfgReader file read error: %s (errno=%d)", shown,
           r->error_number != 0 ? r->error_number : errno);
    result = 1;
  }
  if (std::fclose(r->stream) != 0) {
    koxLog(1, "cfgReader file close failed: %s (errno=%d)", shown, errno);
    result = 1;
  }
  r->stream = nullptr;
  ResetReadState(r);
  r->line.shrink_to_fit();
  return result;
}

int FileReaderReadLine(cfgReader* reader, CfgHandle*, char* buffer,
                       std::size_t size) {
  if (reader == nullptr || buffer == nullptr || size < 2) return 3;
  auto* r = static_cast<FileReader*>(reader);
  if (r->stream == nullptr) return 3;
  try {
    while (r->served >= r->line.size()) {
      if (!LoadPhysicalLine(r)) return 4;
      // A NUL byte ends the line's text; what follows up to the newline is
      // not part of any line.
      std::size_t nul = r->line.find('\0');
      if (nul != std::string::npos) {
        bool had_newline = r->line.back() == '\n';
        r->line.resize(nul);
        if (had_newline) r->line.push_back('\n');
      }
    }
  } catch (const std::bad_alloc&) {
    // Reported like a read error: the reading fails as a whole at close.
    r->read_error = true;
    r->error_number = ENOMEM;
    r->line.clear();
    r->served = 0;
    return 4;
  }
  return ServePiece(r->line, &r->served, buffer, size);
}

int FileReaderRelease(cfgReader* reader) {
  if (reader == nullptr) return 3;
  FileReaderClose(reader, nullptr);
  delete static_cast<FileReader*>(reader);
  return 0;
}

// ---- Memory reader --------------------------------------------------------

struct MemoryReader : cfgReader {
  std::string text;
  std::size_t pos = 0;
  bool is_open = false;
};

int MemoryReaderOpen(cfgReader* reader, CfgHandle*, const char* path) {
  if (reader == nullptr || path == nullptr) return 3;
  auto* r = static_cast<MemoryReader*>(reader);
  koxLog(5, "cfgReader memory open: %s", path);
  r->pos = 0;
  r->is_open = true;
  return 0;
}

int MemoryReaderClose(cfgReader* reader, CfgHandle* handle) {
  if (reader == nullptr) return 3;
  auto* r = static_cast<MemoryReader*>(reader);
  if (!r->is_open) return 0;
  koxLog(5, "cfgReader memory close: %s",
         Shown(handle != nullptr ? handle->path : nullptr));
  r->is_open = false;
  return 0;
}

int MemoryReaderReadLine(cfgReader* reader, CfgHandle*, char* buffer,
                         std::size_t size) {
  if (reader == nullptr || buffer == nullptr || size < 2) return 3;
  auto* r = static_cast<MemoryReader*>(reader);
  if (!r->is_open) return 3;
  if (r->pos >= r->text.size()) return 4;
  std::size_t nl = r->text.find('\n', r->pos);
  std::size_t end = nl == std::string::npos ? r->text.size() : nl + 1;
  std::size_t n = std::min(end - r->pos, size - 1);
  std::memcpy(buffer, r->text.data() + r->pos, n);
  buffer[n] = '\0';
  r->pos += n;
  return 0;
}

int MemoryReaderRelease(cfgReader* reader) {
  if (reader == nullptr) return 3;
  delete static_cast<MemoryReader*>(reader);
  return 0;
}

// ---- File writer ----------------------------------------------------------

struct FileWriter : cfgWriter {
  std::FILE* stream = nullptr;
  plat::NewFile file;  // the temporary file the text is written to
  std::string target;  // what the text replaces at a good close
};

int FileWriterOpen(cfgWriter* writer, CfgHandle*, const char* path) {
  if (writer == nullptr || path == nullptr) return 3;
  auto* w = static_cast<FileWriter*>(writer);
  koxLog(4, "cfgWriter file open: %s", path);
  if (w->stream != nullptr) return 0;
  try {
    w->target = path;
  } catch (const std::bad_alloc&) {
    // Called through the writer's C table: a status, never an exception.
    return 8;
  }
  // The text is always written beside the target, never over it, into a
  // temporary file of this save's own, made exclusively (a link is never
  // written through) and locked, so that another save of the same file at
  // the same time keeps its own. It takes the old file's place: it gets
  // its owner, group and access rights before a byte is written, so that
  // a private file is never readable by others and a save by the
  // superuser does not take a user's file over; where they cannot be
  // given, the save fails.
  if (!plat::NewFileStart(w->target.c_str(), kNewFileMode,
                          plat::NewRights::kKeep, &w->file)) {
    if (errno == ENOMEM) return 8;
    return 1;
  }
  w->stream = plat::FdStream(w->file.fd, "w");
  w->file.fd = -1;  // the stream's now, closed with it
  if (w->stream == nullptr) {
    plat::NewFileDrop(&w->file);
    return 1;
  }
  return 0;
}

int FileWriterWrite(cfgWriter* writer, CfgHandle*, const char* bytes,
                    std::size_t length) {
  if (writer == nullptr || bytes == nullptr) return 3;
  auto* w = static_cast<FileWriter*>(writer);
  if (w->stream == nullptr) return 3;
  if (length == 0) return 1;
  return std::fwrite(bytes, 1, length, w->stream) == length ? 0 : 1;
}

int FileWriterClose(cfgWriter* writer, CfgHandle* handle, int ok) {
  if (writer == nullptr) return 3;
  auto* w = static_cast<FileWriter*>(writer);
  if (w->stream == nullptr) return 0;
  koxLog(4, "cfgWriter file close: %s", LogPath(handle, w->target));
  int result = 0;
  const char* temp = w->file.temp.c_str();
  // Any failure up to the replacement leaves the old file as it was.
  if (std::ferror(w->stream)) {
    koxLog(1, "cfgWriter file write error: %s (errno=%d)", temp, errno);
    result = 1;
    ok = 0;
  }
  if (ok && !plat::FlushToDisk(w->stream)) {
    koxLog(1, "cfgWriter file write error: %s (errno=%d)", temp, errno);
    result = 1;
    ok = 0;
  }
  if (std::fclose(w->stream) != 0) {
    koxLog(1, "cfgWriter file close failed: %s (errno=%d)", temp, errno);
    result = 1;
    ok = 0;
  }
  w->stream = nullptr;
  if (ok) {
    if (!plat::NewFilePlace(&w->file, w->target.c_str())) {
      koxLog(1, "cfgWriter file rename failed: %s (errno=%d)",
             w->target.c_str(), errno);
      result = 1;
    }
  } else {
    plat::NewFileDrop(&w->file);
  }
  return result;
}

int FileWriterRelease(cfgWriter* writer) {
  if (writer == nullptr) return 3;
  FileWriterClose(writer, nullptr, 0);
  delete static_cast<FileWriter*>(writer);
  return 0;
}

// ---- Memory writer --------------------------------------------------------

struct MemoryWriter : cfgWriter {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::size_t used = 0;
  bool owned = false;
  bool is_open = false;
};

int MemoryWriterOpen(cfgWriter* writer, CfgHandle*, const char* path) {
  if (writer == nullptr || path == nullptr) return 3;
  auto* w = static_cast<MemoryWriter*>(writer);
  koxLog(5, "cfgWriter memory open: %s", path);
  if (w->is_open) return 0;
  w->used = 0;
  w->is_open = true;
  return 0;
}

int MemoryWriterWrite(cfgWriter* writer, CfgHandle*, const char* bytes,
                      std::size_t length) {
  if (writer == nullptr || bytes == nullptr) return 3;
  auto* w = static_cast<MemoryWriter*>(writer);
  if (!w->is_open) return 3;
  if (length == 0) return 1;
  if (length >= w->size - w->used || w->used >= w->size) {
    if (!w->owned) return 1;
    std::size_t grown = w->size + std::max(kMemoryStep, length) + 1;
    auto* bigger = static_cast<char*>(std::realloc(w->buffer, grown));
    if (bigger == nullptr) return 1;
    w->buffer = bigger;
    w->size = grown;
  }
  std::memcpy(w->buffer + w->used, bytes, length);
  w->used += length;
  return 0;
}

int MemoryWriterClose(cfgWriter* writer, CfgHandle* handle, int ok) {
  if (writer == nullptr) return 3;
  auto* w = static_cast<MemoryWriter*>(writer);
  if (!w->is_open) return 0;
  koxLog(5, "cfgWriter memory close: %s",
         Shown(handle != nullptr ? handle->path : nullptr));
  w->is_open = false;
  if (!ok) w->used = 0;
  if (w->used >= w->size) return 9;
  w->buffer[w->used] = '\0';
  return 0;
}

int MemoryWriterRelease(cfgWriter* writer) {
  if (writer == nullptr) return 3;
  auto* w = static_cast<MemoryWriter*>(writer);
  if (w->owned) std::free(w->buffer);
  delete w;
  return 0;
}

}  // namespace

cfgReader* _cfgReaderFileNew(const char* path) {
  auto* r = new (std::nothrow) FileReader();
  if (r == nullptr) return nullptr;
  r->open = FileReaderOpen;
  r->close = FileReaderClose;
  r->read_line = FileReaderReadLine;
  r->release = FileReaderRelease;
  if (path != nullptr && FileReaderOpen(r, nullptr, path) != 0) {
    FileReaderRelease(r);
    return nullptr;
  }
  return r;
}

cfgWriter* _cfgWriterFileNew(const char* path) {
  auto* w = new (std::nothrow) FileWriter();
  if (w == nullptr) return nullptr;
  w->open = FileWriterOpen;
  w->close = FileWriterClose;
  w->write = FileWriterWrite;
  w->release = FileWriterRelease;
  if (path != nullptr && FileWriterOpen(w, nullptr, path) != 0) {
    FileWriterRelease(w);
    return nullptr;
  }
  return w;
}

cfgReader* _cfgReaderMemoryNew(const char* text) {
  MemoryReader* r = nullptr;
  try {
    r = new MemoryReader();
    if (text != nullptr) r->text = text;
  } catch (const std::bad_alloc&) {
    // No reader, like _cfgWriterFileNew's nullptr; _cfgNew refuses none.
    delete r;
    return nullptr;
  }
  r->open = MemoryReaderOpen;
  r->close = MemoryReaderClose;
  r->read_line = MemoryReaderReadLine;
  r->release = MemoryReaderRelease;
  return r;
}

cfgWriter* _cfgWriterMemoryNew(char* buffer, std::size_t size) {
  auto* w = new (std::nothrow) MemoryWriter();
  if (w == nullptr) return nullptr;
  w->open = MemoryWriterOpen;
  w->close = MemoryWriterClose;
  w->write = MemoryWriterWrite;
  w->release = MemoryWriterRelease;
  if (buffer != nullptr) {
    w->buffer = buffer;
    w->size = size;
  } else {
    w->buffer = static_cast<char*>(std::malloc(kMemoryStep));
    if (w->buffer == nullptr) {
      delete w;
      return nullptr;
    }
    w->buffer[0] = '\0';
    w->size = kMemoryStep;
    w->owned = true;
  }
  return w;
}

bool IsFileWriter(const cfgWriter* writer) {
  return writer != nullptr && writer->open == FileWriterOpen;
}

const char* _cfgWriterMemoryBuffer(cfgWriter* writer) {
  if (writer == nullptr || writer->open != MemoryWriterOpen) return nullptr;
  return static_cast<MemoryWriter*>(writer)->buffer;
}

}  // namespace kox::cfg
