// The exported functions of the PDS family.
#include <cstdarg>

#include "kox/internal/record_file.h"
#include "kox/pds.h"
#include "pds/pds.h"

extern "C" {

// Gives a new empty PDS whose default-size buffer lies in the handle's own allocation. The buffer
// is not zero-filled: only its first byte and the byte after its capacity are set to NUL.
PDS* pdsCreate(void) { return kox::pds::Create(); }

// Sizes 1 to 4096 get a zero-filled buffer inside the handle. A larger size gets a separate calloc
// of size + 1, the extra byte being the guard. Size 0 leaves the buffer NULL, and SIZE_MAX gives
// NULL.
PDS* pdsCreateSize(size_t size) { return kox::pds::CreateSize(size); }

// Copies `size` bytes into a buffer the PDS owns, followed by a NUL guard. Capacity equals used,
// so the first append grows the buffer. NULL bytes with a nonzero size give NULL.
PDS* pdsSet(const void* bytes, size_t size) {
  return kox::pds::Set(bytes, size);
}

// The caller's bytes are used in place, not copied. With `own` nonzero, Delete frees them. They
// have no guard byte, so the first append copies them into a new buffer at the same capacity; with
// `own` 0 they are borrowed and never written.
PDS* pdsSetBuffer(void* bytes, size_t size, int own) {
  return kox::pds::SetBuffer(bytes, size, own);
}

// Reuses `pds`, or makes a handle when it is NULL. Its index, owned buffer and table caches are
// dropped, then `bytes` is viewed read-only. NULL bytes with a nonzero size set PDS_ERR_ARG on
// `pds` and give NULL.
PDS* pdsMap(PDS* pds, const void* bytes, size_t size) {
  return kox::pds::Map(pds, bytes, size);
}

// Copies only the source's used bytes, then builds the copy's index at once. When no memory is
// left it sets PDS_ERR_NO_MEMORY on the source.
PDS* pdsCopy(PDS* source, PDS** out) { return kox::pds::Copy(source, out); }

// Gives 1 for NULL. A heap handle holding an inline buffer may be kept, up to 16 per thread, for
// that thread's next PDS of the same allocation size instead of being freed.
int pdsDelete(PDS* pds) { return kox::pds::Delete(pds); }

// Zeroes an unborrowed buffer up to its capacity and keeps it for reuse. Borrowed bytes stay as
// they are.
int pdsReset(PDS* pds) { return kox::pds::Reset(pds); }

// Reallocates the buffer to used + 1 bytes, with the last byte as the NUL. Borrowed bytes are
// copied rather than reallocated.
int pdsTrim(PDS* pds) { return kox::pds::Trim(pds); }

int pdsRewind(PDS* pds) { return kox::pds::Rewind(pds); }

// Builds the index when absent and reads its count. If no index can be built, it walks the bytes
// instead.
int pdsCount(PDS* pds) { return kox::pds::Count(pds); }

// Removes only the first element with `key`, copying borrowed bytes first. The index is then
// rebuilt over the moved bytes.
int pdsRemove(PDS* pds, const char* key) { return kox::pds::Remove(pds, key); }

// Gives 1 when the cursor is at or past the end. A key cut off at the end of bytes that have no
// guard byte is handed out as the empty key.
int pdsGetNext(PDS* pds, char** key, int32_t* type, int64_t* size,
               char** data) {
  return kox::pds::GetNext(pds, key, type, size, data);
}

int pdsPut(PDS* pds, int32_t type, const char* key, const void* data,
           size_t size) {
  return kox::pds::Put(pds, type, key, data, size);
}

int pdsGet(PDS* pds, int32_t type, const char* key, void* dest) {
  return kox::pds::Get(pds, type, key, dest);
}

int pdsPut_INT(PDS* pds, const char* key, int32_t value) {
  return kox::pds::PutInt(pds, key, value);
}

int pdsPut_LONG(PDS* pds, const char* key, int32_t value) {
  return kox::pds::PutLong(pds, key, value);
}

int pdsPut_SIZE(PDS* pds, const char* key, size_t value) {
  return kox::pds::PutSize(pds, key, value);
}

int pdsPut_TIME(PDS* pds, const char* key, int64_t seconds) {
  return kox::pds::PutTime(pds, key, seconds);
}

int pdsPut_F(PDS* pds, const char* key, double value) {
  return kox::pds::PutF(pds, key, value);
}

int pdsPut_INT64(PDS* pds, const char* key, uint64_t value) {
  return kox::pds::PutInt64(pds, key, value);
}

int pdsPut_PCH(PDS* pds, const char* key, const char* text) {
  return kox::pds::PutPch(pds, key, text);
}

int pdsPut_RGCH(PDS* pds, const char* key, const char* bytes, size_t size) {
  return kox::pds::PutRgch(pds, key, bytes, size);
}

int pdsPut_VOID(PDS* pds, const char* key, const void* bytes, size_t size) {
  return kox::pds::PutVoid(pds, key, bytes, size);
}

int pdsPut_PDS(PDS* pds, const char* key, const PDS* nested) {
  return kox::pds::PutPds(pds, key, nested);
}

int pdsPut_PPCH(PDS* pds, const char* key, const char* const* texts) {
  return kox::pds::PutPpch(pds, key, texts);
}

int pdsPut_PPDS(PDS* pds, const char* key, const PDS* entries) {
  return kox::pds::PutPpds(pds, key, entries);
}

int pdsPut_PPI(PDS* pds, const char* key, const int32_t* values) {
  return kox::pds::PutPpi(pds, key, values);
}

int pdsPut_PPL(PDS* pds, const char* key, const int32_t* values) {
  return kox::pds::PutPpl(pds, key, values);
}

void pdsPut_PCH_validator_set(PdsPchValidator validator) {
  kox::pds::PutPchValidatorSet(validator);
}

void pdsPut_PPCH_validator_set(PdsPpchValidator validator) {
  kox::pds::PutPpchValidatorSet(validator);
}

int pdsGet_INT(PDS* pds, const char* key, int32_t* value) {
  return kox::pds::GetInt(pds, key, value);
}

int pdsGet_LONG(PDS* pds, const char* key, int32_t* value) {
  return kox::pds::GetLong(pds, key, value);
}

int pdsGet_SIZE(PDS* pds, const char* key, size_t* value) {
  return kox::pds::GetSize(pds, key, value);
}

int pdsGet_TIME(PDS* pds, const char* key, int64_t* seconds) {
  return kox::pds::GetTime(pds, key, seconds);
}

int pdsGet_F(PDS* pds, const char* key, double* value) {
  return kox::pds::GetF(pds, key, value);
}

int pdsGet_INT64(PDS* pds, const char* key, uint64_t* value) {
  return kox::pds::GetInt64(pds, key, value);
}

int pdsGet_PCH(PDS* pds, const char* key, char** text) {
  return kox::pds::GetPch(pds, key, text);
}

int pdsGet_PI(PDS* pds, const char* key, int32_t** values) {
  return kox::pds::GetPi(pds, key, values);
}

int pdsGet_PL(PDS* pds, const char* key, int32_t*** arrays) {
  return kox::pds::GetPl(pds, key, arrays);
}

int pdsGet_PPCH(PDS* pds, const char* key, char*** texts) {
  return kox::pds::GetPpch(pds, key, texts);
}

int pdsGet_PPDS(PDS* pds, const char* key, PDS*** entries) {
  return kox::pds::GetPpds(pds, key, entries);
}

int pdsGet_VOID(PDS* pds, const char* key, void** bytes, size_t* size) {
  return kox::pds::GetVoid(pds, key, bytes, size);
}

int pdsGet_CPCH(PDS* pds, const char* key, char** text) {
  return kox::pds::GetCpch(pds, key, text);
}

int pdsGet_CPDS(PDS* pds, const char* key, PDS** view) {
  return kox::pds::GetCpds(pds, key, view);
}

int pdsGet_PDS(PDS* pds, const char* key, PDS** copy) {
  return kox::pds::GetPds(pds, key, copy);
}

int pdsGet_RGCH(PDS* pds, const char* key, char* buffer, size_t length) {
  return kox::pds::GetRgch(pds, key, buffer, length);
}

int pdsPutTable(PDS* pds, int32_t type, const char* key, const void* value) {
  return kox::pds::PutTable(pds, type, key, value);
}

int pdsGetTable(PDS* pds, int32_t type, const char* key, int32_t number,
                void* dest) {
  return kox::pds::GetTable(pds, type, key, number, dest);
}

void pdsFreeTable(int32_t type, void* array) {
  kox::pds::FreeTable(type, array);
}

int pdsVaPrintf(PDS* pds, const char* list, va_list args) {
  return kox::pds::VaPrintf(pds, list, args);
}

int pdsPrintf(PDS* pds, const char* list, ...) {
  // The arguments are packed once and passed to the same VaPrintf that pdsVaPrintf uses. va_end
  // runs before the result is returned.
  va_list args;
  va_start(args, list);
  int r = kox::pds::VaPrintf(pds, list, args);
  va_end(args);
  return r;
}

int pdsVaScanf(PDS* pds, const char* list, va_list args) {
  return kox::pds::VaScanf(pds, list, args);
}

int pdsScanf(PDS* pds, const char* list, ...) {
  // Mirrors pdsPrintf, feeding the packed arguments to VaScanf.
  va_list args;
  va_start(args, list);
  int r = kox::pds::VaScanf(pds, list, args);
  va_end(args);
  return r;
}

PdsFile* pdsFileOpen(const char* path) { return kox::pds::FileOpen(path); }

void pdsFileClose(PdsFile* file) { kox::pds::FileClose(file); }

int pdsFileWrite(PdsFile* file, const PDS* pds) {
  return kox::pds::FileWrite(file, pds);
}

int pdsFileRead(PdsFile* file, PDS** pds, size_t* size, int mark) {
  return kox::pds::FileRead(file, pds, size, mark);
}

int pdsFileMarkRead(PdsFile* file) { return kox::pds::FileMarkRead(file); }

int pdsFileReset(PdsFile* file) { return kox::pds::FileReset(file); }

int pdsFileDump(PdsFile* file) { return kox::pds::FileDump(file); }

int _pdsFileSave(const char* path, const PDS* pds) {
  return kox::pds::FileSave(path, pds);
}

}  // extern "C"
