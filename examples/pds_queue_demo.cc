// Builds a few QoS-like PDSs, queues them in a record file, closes it,
// reopens it with a new handle and reads them back oldest first.
//
//   pds_queue_demo <record file>
#include <cstdio>
#include <cstdlib>

#include "kox/pds.h"

namespace {

struct Sample {
  const char* qos;
  const char* source;
  const char* target;
  int sampletime;
  double value;
};

constexpr Sample kSamples[] = {
    {"QOS_CPU_USAGE", "host1", "cpu", 1700000000, 12.5},
    {"QOS_DEMO_MEMORY", "host1", "memory", 1700000060, 73.25},
    {"QOS_DEMO_DISK", "host1", "/var", 1700000120, 41.0},
};

// Returns a new PDS holding the sample's three texts, its time, a sampletype of 0 and its value,
// or nullptr; when any put fails, the partly built PDS is deleted, so the caller only ever gets a
// complete one.
PDS* MakeSample(const Sample& s) {
  PDS* pds = pdsCreate();
  if (pds == nullptr) return nullptr;
  if (pdsPut_PCH(pds, "qos", s.qos) != 0 ||
      pdsPut_PCH(pds, "source", s.source) != 0 ||
      pdsPut_PCH(pds, "target", s.target) != 0 ||
      pdsPut_INT(pds, "sampletime", s.sampletime) != 0 ||
      pdsPut_INT(pds, "sampletype", 0) != 0 ||
      pdsPut_F(pds, "samplevalue", s.value) != 0) {
    pdsDelete(pds);
    return nullptr;
  }
  return pds;
}

void Print(int number, PDS* pds) {
  std::printf("record %d:\n", number);
  char* key = nullptr;
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  // Starts the walk at the first element, whatever the cursor was left at.
  pdsRewind(pds);
  while (pdsGetNext(pds, &key, &type, &size, &data) == 0) {
    // Every element of these samples holds a text (numbers as their text);
    // print at most its bytes, without the NUL.
    int length = 0;
    while (length < size && data[length] != '\0') ++length;
    // When size is 0 the length stays 0, and a null data is swapped for an empty text before
    // printing.
    std::printf("  %-12s type %-2d %.*s\n", key, static_cast<int>(type),
                length, data != nullptr ? data : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <record file>\n", argv[0]);
    return 1;
  }
  const char* path = argv[1];

  PdsFile* file = pdsFileOpen(path);
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  for (const Sample& s : kSamples) {
    PDS* pds = MakeSample(s);
    // A sample that could not be built is reported as PDS_ERR_NO_MEMORY; the PDS is deleted right
    // after the write, whether it succeeded or not.
    int r = pds == nullptr ? PDS_ERR_NO_MEMORY : pdsFileWrite(file, pds);
    pdsDelete(pds);
    if (r != 0) {
      std::fprintf(stderr, "cannot queue %s: error %d\n", s.qos, r);
      pdsFileClose(file);
      return 1;
    }
  }
  // The count comes from the array itself, so with the three samples above it prints 3.
  std::printf("queued %d records in %s\n",
              static_cast<int>(sizeof(kSamples) / sizeof(kSamples[0])), path);
  pdsFileClose(file);

  // A fresh handle shows that the records were kept in the file, not only in the first handle.
  file = pdsFileOpen(path);
  if (file == nullptr) {
    std::fprintf(stderr, "cannot reopen %s\n", path);
    return 1;
  }
  int number = 0;
  int r = 0;
  for (;;) {
    PDS* pds = nullptr;
    size_t size = 0;
    r = pdsFileRead(file, &pds, &size, 1);
    // Any nonzero code ends the loop; which codes mean a normal end is decided after the file is
    // closed.
    if (r != 0) break;
    Print(++number, pds);
    pdsDelete(pds);
  }
  pdsFileClose(file);
  // Only PDS_ERR_NOT_FOUND counts as running out of records; any other code is a failure, even
  // after some records were printed.
  if (r != PDS_ERR_NOT_FOUND) {
    std::fprintf(stderr, "reading stopped with error %d\n", r);
    return 1;
  }
  std::printf("read %d records back in order\n", number);
  return 0;
}
