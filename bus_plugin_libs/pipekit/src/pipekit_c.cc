// The exported functions of pipekit: each checks its pointer arguments
// and calls the list or pipeline code behind the C-boundary guard. The code
// below works on malloc'ed arrays, but it calls the plug-in's own functions
// (stages, hooks, predicates), which may be C++.
#include "kox/internal/c_boundary.h"
#include "kox/status.h"
#include "list.h"
#include "pipekit/pipekit.h"
#include "pipeline.h"

namespace {

namespace pk = kox::pipekit;
using kox::StatusBoundary;

// A list given as (array, count) is malformed when it claims slots it has
// no array for.
bool Malformed(PDS* const* list, uint64_t count) {
  // (NULL, 0) is a valid empty list, but a NULL array with a non-zero count is rejected with 3
  // before any work is done.
  return list == nullptr && count != 0;
}

}  // namespace

extern "C" {

KoxStatus pds_list_create(PDS*** out, uint64_t n, int with_pds) {
  // A NULL out is the only argument error here; an n of 0 still succeeds and writes nullptr to
  // *out.
  if (out == nullptr) return KOX_INVALID_ARGUMENT;
  return StatusBoundary("pds_list_create",
                        [&] { return pk::Create(out, n, with_pds != 0); });
}

KoxStatus pds_list_add(PDS*** list, uint64_t* count, PDS* pds) {
  // pds must be non-NULL, so the new slot never starts out empty. Malformed is checked on *list
  // and *count, so an empty (NULL, 0) list can be grown from nothing.
  if (list == nullptr || count == nullptr || pds == nullptr ||
      Malformed(*list, *count)) {
    return KOX_INVALID_ARGUMENT;
  }
  return StatusBoundary("pds_list_add",
                        [&] { return pk::Add(list, count, pds); });
}

KoxStatus pds_list_join(PDS*** list, uint64_t count, PDS** other,
                        uint64_t other_count, uint64_t* new_count) {
  // other must be non-NULL even when other_count is 0, and only the first list is checked with
  // Malformed.
  if (list == nullptr || other == nullptr || new_count == nullptr ||
      Malformed(*list, count)) {
    return KOX_INVALID_ARGUMENT;
  }
  return StatusBoundary("pds_list_join", [&] {
    return pk::Join(list, count, other, other_count, new_count);
  });
}

KoxStatus pds_list_copy(PDS*** out, PDS** list, uint64_t count) {
  if (out == nullptr || list == nullptr) return KOX_INVALID_ARGUMENT;
  return StatusBoundary("pds_list_copy",
                        [&] { return pk::Copy(out, list, count); });
}

KoxStatus pds_list_free(PDS** list, uint64_t count) {
  // A NULL list is refused even with a count of 0, so (NULL, 0) gives 3 here rather than 0.
  if (list == nullptr) return KOX_INVALID_ARGUMENT;
  return StatusBoundary("pds_list_free", [&] {
    pk::Free(list, count);
    return KOX_OK;
  });
}

KoxStatus pds_list_apply_func(PDS** list, uint64_t count, pds_list_func fn,
                              void* user) {
  if (list == nullptr || fn == nullptr) return KOX_INVALID_ARGUMENT;
  return StatusBoundary("pds_list_apply_func", [&] {
    // fn sees every slot, NULL ones included, and its return value is discarded.
    for (uint64_t i = 0; i < count; ++i) fn(list[i], user);
    return KOX_OK;
  });
}

KoxStatus pds_list_filter_by_func(PDS** list, uint64_t count,
                                  pds_list_predicate predicate, void* a,
                                  void* b, PDS*** out, uint64_t* out_count) {
  if (list == nullptr || predicate == nullptr || out == nullptr ||
      out_count == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  return StatusBoundary("pds_list_filter_by_func", [&] {
    // Passing nullptr for rest makes Filter build only the kept output, so every non-zero verdict
    // is dropped from the result.
    return pk::Filter(list, count, predicate, a, b, out, out_count, nullptr,
                      nullptr);
  });
}

KoxStatus pds_list_filter_by_func_with_remainder(
    PDS** list, uint64_t count, pds_list_predicate predicate, void* a, void* b,
    PDS*** kept, uint64_t* kept_count, PDS*** rest, uint64_t* rest_count) {
  if (list == nullptr || predicate == nullptr || kept == nullptr ||
      kept_count == nullptr || rest == nullptr || rest_count == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  return StatusBoundary("pds_list_filter_by_func_with_remainder", [&] {
    return pk::Filter(list, count, predicate, a, b, kept, kept_count, rest,
                      rest_count);
  });
}

KoxStatus pds_list_filter_by_subject(PDS** list, uint64_t count,
                                     const char* const* subjects,
                                     uint64_t subject_count, PDS*** out,
                                     uint64_t* out_count) {
  // subjects is not checked here: a NULL array makes MatchSubject return 2 for every PDS, so the
  // output is (NULL, 0).
  if (list == nullptr || out == nullptr || out_count == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  return StatusBoundary("pds_list_filter_by_subject", [&] {
    // subjects goes through the void* slot a, with a const_cast because void* cannot hold a
    // pointer to const. The address of the by-value subject_count goes through b, and it stays
    // valid because Filter runs to completion inside this call.
    return pk::Filter(list, count, &pk::MatchSubject,
                      const_cast<char**>(subjects), &subject_count, out,
                      out_count, nullptr, nullptr);
  });
}

KoxStatus pds_list_filter_by_subject_with_remainder(
    PDS** list, uint64_t count, const char* const* subjects,
    uint64_t subject_count, PDS*** kept, uint64_t* kept_count, PDS*** rest,
    uint64_t* rest_count) {
  if (list == nullptr || kept == nullptr || kept_count == nullptr ||
      rest == nullptr || rest_count == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  return StatusBoundary("pds_list_filter_by_subject_with_remainder", [&] {
    // With a remainder, PDSs with a non-matching subject go to rest, and PDSs without a subject go
    // to neither output, so they stay the caller's to delete.
    return pk::Filter(list, count, &pk::MatchSubject,
                      const_cast<char**>(subjects), &subject_count, kept,
                      kept_count, rest, rest_count);
  });
}

KoxStatus run_pds_through_pipeline(pds_pipeline* pipeline, PDS* message,
                                   PDS*** out, uint64_t* out_count) {
  // Only pipeline and message are checked here. out and out_count are left to RunPipeline, where,
  // as the header states, a NULL one still lets the hooks run before 3 is returned.
  if (pipeline == nullptr || message == nullptr) return KOX_INVALID_ARGUMENT;
  return StatusBoundary("run_pds_through_pipeline", [&] {
    return pk::RunPipeline(*pipeline, message, out, out_count);
  });
}

}  // extern "C"
