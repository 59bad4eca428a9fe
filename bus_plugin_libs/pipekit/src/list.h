// Message lists: malloc'ed arrays of PDS pointers with a separate count.
// The exported functions (pipekit_c.cc) check their arguments and call
// these; here every pointer argument is valid.
#ifndef PIPEKIT_SRC_LIST_H_
#define PIPEKIT_SRC_LIST_H_

#include <cstdint>

#include "kox/pds.h"
#include "kox/status.h"
#include "pipekit/pipekit.h"

namespace kox::pipekit {

// A malloc'ed array of `count` slots (uninitialised), or nullptr for 0
// slots or when memory or the size is not available (`*failed` set).
PDS** AllocSlots(uint64_t count, bool* failed);

// The array grown (or shrunk) to `count` slots; nullptr with `*failed` set
// when it cannot be (the array is then as it was). A count of 0 frees the
// array and gives nullptr.
PDS** ResizeSlots(PDS** list, uint64_t count, bool* failed);

KoxStatus Create(PDS*** out, uint64_t n, bool with_pds);
KoxStatus Add(PDS*** list, uint64_t* count, PDS* pds);
KoxStatus Join(PDS*** list, uint64_t count, PDS** other, uint64_t other_count,
               uint64_t* new_count);
KoxStatus Copy(PDS*** out, PDS** list, uint64_t count);
void Free(PDS** list, uint64_t count);

// Sorts the pointers of the list by the predicate into kept and, when
// `rest` is given, rest (see pds_list_filter_by_func_with_remainder).
KoxStatus Filter(PDS** list, uint64_t count, pds_list_predicate predicate,
                 void* a, void* b, PDS*** kept, uint64_t* kept_count,
                 PDS*** rest, uint64_t* rest_count);

// The subject matcher: a = `const char* const*` subjects, b = `uint64_t*`
// their count. 0 the PDS's "subject" is one of them; 2 no PDS, no subjects
// array or no "subject"; 4 otherwise.
int MatchSubject(PDS* pds, void* a, void* b);

}  // namespace kox::pipekit

#endif  // PIPEKIT_SRC_LIST_H_
