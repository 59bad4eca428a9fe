// The PDS forms of the maps and the map files.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kox/crypto.h"
#include "kox/internal/record_file.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "store_file.h"
#include "typed_maps.h"

namespace metricbase {
namespace {

struct PdsDeleter {
  void operator()(PDS* pds) const { pdsDelete(pds); }
};
using UniquePds = std::unique_ptr<PDS, PdsDeleter>;

// The longest path of a map file: the name buffers of earlier versions
// held it with a ".tmp" after it in 1024 bytes.
constexpr size_t kMaxMapPath = 1019;

constexpr char kDamagedSuffix[] = ".damaged";

void KeepDamaged(const char* path, const char* why) {
  if (keep_file_aside(path, kDamagedSuffix)) {
    koxLog(0, "(Metric Plugin): map file '%s' is damaged (%s); kept as '%s%s'",
           path, why, path, kDamagedSuffix);
  } else {
    koxLog(0,
           "(Metric Plugin): map file '%s' is damaged (%s) and could not be "
           "kept aside",
           path, why);
  }
}

// Reads the first unread record of the record file at `path` (created
// empty when missing). 0 with *record set (none for an empty record), or
// the record file's code (5 when it holds no record), or -1 when it cannot
// be opened (also a link or anything but a regular file at `path`).
int ReadFirstRecord(const char* path, PDS** record) {
  *record = nullptr;
  PdsFile* file = pdsFileOpen(path);
  if (file == nullptr) return -1;
  int rc = pdsFileRead(file, record, nullptr, 0);
  pdsFileClose(file);
  return rc;
}

int LoadFile(string_map* map, const char* path, const char* key,
             uint64_t key_length, value_builder_fn builder) {
  if (map == nullptr || path == nullptr || builder == nullptr) return 1;
  RecordFileShape shape = inspect_record_file(path);
  if (shape == RecordFileShape::kDamaged) {
    // Opening it as a record file could cut bytes off: keep it whole first.
    KeepDamaged(path, "its records do not fit the file");
    if (PdsFile* fresh = pdsFileOpen(path)) pdsFileClose(fresh);
    return 1;
  }
  PDS* raw = nullptr;
  int rc = ReadFirstRecord(path, &raw);
  UniquePds record(raw);
  if (rc == -1) {
    koxLog(1, "(Metric Plugin): cannot open map file '%s'", path);
    return 1;
  }
  if (rc != 0) {
    // 5 is a file without a record, as made for a missing path; 6 and 9
    // are a record that is there and cannot be read.
    if ((rc == PDS_ERR_END || rc == PDS_ERR_SHORT_READ) &&
        shape == RecordFileShape::kSound)
      KeepDamaged(path, "its record cannot be read");
    return 1;
  }
  if (record == nullptr) return 0;  // an empty map was saved
  if (key != nullptr && key[0] != '\0') {
    UniquePds plain(koxDecryptPDS(key, key_length, record.get()));
    if (plain == nullptr) {
      KeepDamaged(path, "its record does not decrypt");
      return 1;
    }
    record = std::move(plain);
  }
  if (string_map_load_pds(map, record.get(), builder) != 0) {
    KeepDamaged(path, "it holds entries that are not PDSs");
    return 1;
  }
  return 0;
}

}  // namespace

int string_map_load_pds(string_map* map, PDS* pds, value_builder_fn builder) {
  if (map == nullptr || pds == nullptr || builder == nullptr) return 1;
  pdsRewind(pds);
  int result = 0;
  char* key = nullptr;
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  while (pdsGetNext(pds, &key, &type, &size, &data) == 0) {
    if (type != PDS_PDS || key == nullptr) {
      // Skipped rather than ending the load, so that one bad entry does
      // not cost the entries after it.
      result = 1;
      continue;
    }
    UniquePds copy(pdsSet(data, static_cast<size_t>(size)));
    if (copy == nullptr) {
      result = 1;
      continue;
    }
    void* value = builder(copy.get());
    if (string_map_put(map, key, value) != kMapOk) result = 1;
  }
  pdsRewind(pds);
  return result;
}

int string_map_load_file(string_map* map, const char* path,
                         value_builder_fn builder) {
  return LoadFile(map, path, nullptr, 0, builder);
}

int string_map_load_encrypted_file(string_map* map, const char* path,
                                   const char* key, uint64_t key_length,
                                   value_builder_fn builder) {
  return LoadFile(map, path, key, key_length, builder);
}

PDS* string_map_to_pds(string_map* map, value_serializer_fn serializer) {
  if (map == nullptr || serializer == nullptr) return nullptr;
  UniquePds out(pdsCreate());
  string_map_iter* it = string_map_iter_new(map);
  if (out == nullptr || it == nullptr) {
    string_map_iter_free(it);
    return nullptr;
  }
  const char* key = nullptr;
  void* value = nullptr;
  while (string_map_iter_at_end(it) == 0) {
    string_map_iter_next(it, &key, &value);
    if (value == nullptr) continue;
    UniquePds nested(serializer(value));
    if (nested != nullptr) pdsPut_PDS(out.get(), key, nested.get());
  }
  string_map_iter_free(it);
  return out.release();
}

int string_map_save_file(string_map* map, const char* path, const char* key,
                         uint64_t key_length, value_serializer_fn serializer) {
  if (map == nullptr || path == nullptr || serializer == nullptr ||
      std::strlen(path) > kMaxMapPath)
    return 1;
  UniquePds pds(string_map_to_pds(map, serializer));
  if (pds == nullptr) return 1;
  if (key != nullptr && key[0] != '\0') {
    pds.reset(koxEncryptPDS(key, key_length, pds.get()));
    if (pds == nullptr) return 1;
  }
  // Under a temporary name of this save's own, removed again on every
  // failure.
  int rc = save_record_file(path, pds.get());
  return rc == PDS_SAVE_NOT_MADE || rc == PDS_SAVE_NOT_PLACED ? 1 : rc;
}

int string_map_save(string_map* map, const char* path,
                    value_serializer_fn serializer) {
  return string_map_save_file(map, path, nullptr, 0, serializer);
}

PDS* int_double_map_to_pds(int_double_map* map) {
  if (map == nullptr) return nullptr;
  UniquePds out(pdsCreate());
  int_double_map_iter* it = int_double_map_iter_new(map);
  if (out == nullptr || it == nullptr) {
    int_double_map_iter_free(it);
    return nullptr;
  }
  int32_t key = 0;
  double value = 0;
  while (int_double_map_iter_at_end(it) == 0) {
    int_double_map_iter_next(it, &key, &value);
    // The whole decimal text: a shortened name would put two keys under
    // one element.
    char name[16];
    std::snprintf(name, sizeof name, "%d", key);
    pdsPut_F(out.get(), name, value);
  }
  int_double_map_iter_free(it);
  return out.release();
}

int int_double_map_from_pds(int_double_map* map, PDS* pds) {
  if (map == nullptr || pds == nullptr) return 1;
  pdsRewind(pds);
  int result = 0;
  char* key = nullptr;
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  while (pdsGetNext(pds, &key, &type, &size, &data) == 0) {
    if (type != PDS_F || key == nullptr) {
      result = 1;
      continue;
    }
    // The "%f" text, read without the process locale.
    double value = 0.0;
    if (data == nullptr ||
        std::from_chars(data, data + size, value).ec != std::errc())
      value = 0.0;
    if (int_double_map_put(map, std::atoi(key), value) != kMapOk) result = 1;
  }
  pdsRewind(pds);
  return result;
}

}  // namespace metricbase
