// Message lists: creation, growth, joins, copies, visits and the filters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kox/pds.h"
#include "pipekit/pipekit.h"

namespace {

// A message with the given subject ("" for none).
PDS* Message(const std::string& subject) {
  PDS* pds = pdsCreate();
  // An empty subject leaves the message with no "subject" field at all, which Subject later reads
  // as "-".
  if (!subject.empty()) pdsPut_PCH(pds, "subject", subject.c_str());
  return pds;
}

// Three readings: "<empty>" for a null slot, "-" when the lookup fails or yields no text,
// otherwise the subject text.
std::string Subject(PDS* pds) {
  char* text = nullptr;
  if (pds == nullptr) return "<empty>";
  if (pdsGet_CPCH(pds, "subject", &text) != 0 || text == nullptr) return "-";
  return text;
}

// The subjects as Subject reads them back ("" stands for none).
std::vector<std::string> AsRead(const std::vector<std::string>& subjects) {
  std::vector<std::string> out;
  for (const std::string& s : subjects) out.push_back(s.empty() ? "-" : s);
  return out;
}

// One entry per slot, null slots included, in slot order.
std::vector<std::string> Subjects(PDS** list, uint64_t count) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < count; ++i) out.push_back(Subject(list[i]));
  return out;
}

// A list owned by the test: its PDSs and array are released at the end.
struct List {
  PDS** slots = nullptr;
  uint64_t count = 0;

  // Each subject becomes a new message appended by pds_list_add; an empty vector leaves slots null
  // and count 0.
  explicit List(const std::vector<std::string>& subjects = {}) {
    for (const std::string& s : subjects)
      pds_list_add(&slots, &count, Message(s));
  }
  // pds_list_free refuses a null array, so an empty List skips it; otherwise every message and the
  // array are released.
  ~List() {
    if (slots != nullptr) pds_list_free(slots, count);
  }
  // Copying is deleted so two List objects never release the same array and messages.
  List(const List&) = delete;
  List& operator=(const List&) = delete;
};

TEST(PdsListTest, CreateMakesEmptySlotsOrEmptyMessages) {
  struct Case {
    uint64_t n;
    int with_pds;
  } cases[] = {{3, 0}, {3, 1}, {1, 1}, {0, 0}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " with_pds " +
                 std::to_string(c.with_pds));
    // out is seeded with its own address, a non-null value no create returns, so a call that
    // leaves out untouched fails the checks below.
    PDS** out = reinterpret_cast<PDS**>(&out);  // must be overwritten
    ASSERT_EQ(pds_list_create(&out, c.n, c.with_pds), KOX_OK);
    // Zero slots is a success that yields a null array.
    if (c.n == 0) {
      EXPECT_EQ(out, nullptr);  // an empty list, not a failure
      continue;
    }
    for (uint64_t i = 0; i < c.n; ++i) {
      if (c.with_pds) {
        ASSERT_NE(out[i], nullptr);
        EXPECT_EQ(pdsCount(out[i]), 0);
      } else {
        EXPECT_EQ(out[i], nullptr);
      }
    }
    EXPECT_EQ(pds_list_free(out, c.n), KOX_OK);
  }
  EXPECT_EQ(pds_list_create(nullptr, 2, 1), KOX_INVALID_ARGUMENT);
  PDS** out = nullptr;
  // UINT64_MAX slots cannot be allocated; the call reports out-of-resources and out stays null.
  EXPECT_EQ(pds_list_create(&out, UINT64_MAX, 0), KOX_OUT_OF_RESOURCES);
  EXPECT_EQ(out, nullptr);
}

TEST(PdsListTest, AddGrowsByOneSlot) {
  List list;
  PDS* first = Message("A");
  ASSERT_EQ(pds_list_add(&list.slots, &list.count, first), KOX_OK);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.slots[0], first);
  ASSERT_EQ(pds_list_add(&list.slots, &list.count, Message("B")), KOX_OK);
  EXPECT_EQ(Subjects(list.slots, list.count),
            (std::vector<std::string>{"A", "B"}));

  // Refused without a change: no PDS, no list, a count without an array.
  PDS** before = list.slots;
  // A null PDS is refused and neither the array nor the count changes.
  EXPECT_EQ(pds_list_add(&list.slots, &list.count, nullptr),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(list.slots, before);
  EXPECT_EQ(list.count, 2u);
  PDS* pds = Message("C");
  uint64_t count = 0;
  EXPECT_EQ(pds_list_add(nullptr, &count, pds), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(pds_list_add(&list.slots, nullptr, pds), KOX_INVALID_ARGUMENT);
  PDS** none = nullptr;
  // A count of 2 with a null array is inconsistent, so the add is refused and the array stays
  // null.
  count = 2;
  EXPECT_EQ(pds_list_add(&none, &count, pds), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(none, nullptr);
  // None of the refused calls took pds, so the test still owns it and deletes it.
  pdsDelete(pds);
}

TEST(PdsListTest, JoinMovesTheOtherListBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> other;
    bool other_array;  // false: the other list's array is NULL
    KoxStatus status;
    std::vector<std::string> joined;
  } cases[] = {
      {"both filled",
       {"A", "B"},
       {"C", "D"},
       true,
       KOX_OK,
       {"A", "B", "C", "D"}},
      {"empty first list", {}, {"C", "D"}, true, KOX_OK, {"C", "D"}},
      {"empty other list", {"A"}, {}, true, KOX_OK, {"A"}},
      {"two empty lists", {}, {}, true, KOX_OK, {}},
      {"no other array", {"A"}, {}, false, KOX_INVALID_ARGUMENT, {"A"}},
      {"no other array, empty first", {}, {}, false, KOX_INVALID_ARGUMENT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List first(c.first);
    List other(c.other);
    // An empty other list with an array of its own: one spare slot.
    PDS* spare[1] = {nullptr};
    // An empty other List has a null array, which join refuses; the one-slot local array gives it
    // a non-null array with count 0.
    PDS** other_slots = c.other.empty() ? spare : other.slots;
    if (!c.other_array) other_slots = nullptr;
    PDS** first_before = first.slots;
    // 99 is never a joined size here, so a refused join can be seen not to write new_count.
    uint64_t new_count = 99;
    ASSERT_EQ(pds_list_join(&first.slots, first.count, other_slots, other.count,
                            &new_count),
              c.status);
    if (c.status != KOX_OK) {
      EXPECT_EQ(first.slots, first_before);
      EXPECT_EQ(new_count, 99u);
      continue;
    }
    ASSERT_EQ(new_count, c.joined.size());
    // Join reports the new length only through new_count, so first.count is updated here and the
    // destructor then releases every joined message.
    first.count = new_count;
    EXPECT_EQ(Subjects(first.slots, first.count), c.joined);
    // Joining nothing leaves the first array as it was, with no reallocation.
    if (c.other.empty()) {
      EXPECT_EQ(first.slots, first_before);  // untouched
    }
    // Join moves the pointers: the other list's slots are nulled, so its destructor releases only
    // its array and no message twice.
    for (uint64_t i = 0; i < other.count; ++i) {
      EXPECT_EQ(other.slots[i], nullptr);
    }
  }
}

TEST(PdsListTest, CopySharesThePointers) {
  List list({"A", "B"});
  PDS** copy = nullptr;
  ASSERT_EQ(pds_list_copy(&copy, list.slots, list.count), KOX_OK);
  // The copy is a new array holding the same PDS pointers, so only the array is freed here; the
  // messages stay with list.
  ASSERT_NE(copy, list.slots);
  EXPECT_EQ(copy[0], list.slots[0]);
  EXPECT_EQ(copy[1], list.slots[1]);
  std::free(copy);

  // A zero count succeeds with a null copy, overwriting the self-address seed.
  PDS** empty = reinterpret_cast<PDS**>(&empty);
  ASSERT_EQ(pds_list_copy(&empty, list.slots, 0), KOX_OK);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(pds_list_copy(&copy, nullptr, 2), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(pds_list_copy(nullptr, list.slots, 2), KOX_INVALID_ARGUMENT);
}

TEST(PdsListTest, FreeSkipsEmptySlots) {
  PDS** list = nullptr;
  ASSERT_EQ(pds_list_create(&list, 3, 0), KOX_OK);
  list[1] = Message("A");
  // Only slot 1 holds a message; the two null slots must be skipped while the array and that
  // message are released.
  EXPECT_EQ(pds_list_free(list, 3), KOX_OK);  // the sanitizers watch
  EXPECT_EQ(pds_list_free(nullptr, 3), KOX_INVALID_ARGUMENT);
}

TEST(PdsListTest, ApplyVisitsEverySlotInOrder) {
  List list({"A", "", "B"});
  std::vector<std::string> seen;
  auto visit = [](PDS* pds, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(Subject(pds));
    return 1;  // not looked at
  };
  ASSERT_EQ(pds_list_apply_func(list.slots, list.count, visit, &seen), KOX_OK);
  // The middle message has no subject, so it reads as "-".
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "-", "B"}));
  EXPECT_EQ(pds_list_apply_func(nullptr, 1, visit, &seen),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(pds_list_apply_func(list.slots, list.count, nullptr, &seen),
            KOX_INVALID_ARGUMENT);
}

// The predicate of the function filters: the verdict is the number after
// "V" in the subject ("V0" kept, "V2" neither, other values the rest).
int Verdict(PDS* pds, void* a, void* b) {
  // Both user pointers must reach the predicate unchanged as its last two arguments.
  EXPECT_EQ(a, reinterpret_cast<void*>(1));
  EXPECT_EQ(b, reinterpret_cast<void*>(2));
  std::string subject = Subject(pds);
  // "V4" gives atoi("4") = 4, sending it to the rest; a subject of one character, such as "-" for
  // none, gives 5, also the rest.
  return subject.size() > 1 ? std::atoi(subject.c_str() + 1) : 5;
}

enum class Filter { kFunc, kFuncRest, kSubject, kSubjectRest };

// Traced: V0 V2 V4 V0 V1 give verdicts 0 2 4 0 1, so both V0 are kept, V2 goes nowhere and V4 and
// V1 form the rest, which the plain func filter does not hand back.
TEST(PdsListTest, FiltersSortPointers) {
  const char* ab[] = {"A", "B"};
  const char* a[] = {"A"};
  const char* lower[] = {"a"};
  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> input;
    const char* const* subjects;
    uint64_t subject_count;
    std::vector<std::string> kept;
    std::vector<std::string> rest;
  } cases[] = {
      {"func: kept, neither, rest",
       Filter::kFunc,
       {"V0", "V2", "V4", "V0", "V1"},
       nullptr,
       0,
       {"V0", "V0"},
       {}},
      {"func with rest",
       Filter::kFuncRest,
       {"V0", "V2", "V4", "V0", "V1"},
       nullptr,
       0,
       {"V0", "V0"},
       {"V4", "V1"}},
      {"func: nothing kept",
       Filter::kFuncRest,
       {"V1", "V2"},
       nullptr,
       0,
       {},
       {"V1"}},
      {"func: everything kept",
       Filter::kFuncRest,
       {"V0", "V0"},
       nullptr,
       0,
       {"V0", "V0"},
       {}},
      {"func: empty input", Filter::kFuncRest, {}, nullptr, 0, {}, {}},
      {"subject: one of two",
       Filter::kSubject,
       {"A", "C", "", "B"},
       ab,
       2,
       {"A", "B"},
       {}},
      {"subject: case counts", Filter::kSubject, {"A"}, lower, 1, {}, {}},
      {"subject with rest",
       Filter::kSubjectRest,
       {"A", "C", "", "A"},
       a,
       1,
       {"A", "A"},
       {"C"}},
      {"subject: no subjects, all with one to the rest",
       Filter::kSubjectRest,
       {"A", "", "C"},
       a,
       0,
       {},
       {"A", "C"}},
      {"subject: no subjects array, every one dropped",
       Filter::kSubjectRest,
       {"A", "", "C"},
       nullptr,
       1,
       {},
       {}},
  };
  // In the last two cases a zero subject count sends every subject-bearing message to the rest,
  // while a null subjects array drops every message, still with KOX_OK.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List input(c.input);
    PDS** before = input.slots;
    // Both outputs are seeded with their own addresses so a filter that keeps nothing must write
    // null rather than leave them.
    PDS** kept = reinterpret_cast<PDS**>(&kept);
    PDS** rest = reinterpret_cast<PDS**>(&rest);
    uint64_t kept_count = 99;
    uint64_t rest_count = 99;
    // An empty input still has an array to hand in.
    PDS* spare[1] = {nullptr};
    // An empty List has a null array, which the filters refuse, so a one-slot local array is
    // handed in with count 0.
    PDS** slots = input.slots != nullptr ? input.slots : spare;
    // Only the function filters pass these on, to Verdict, which checks them.
    void* one = reinterpret_cast<void*>(1);
    void* two = reinterpret_cast<void*>(2);
    KoxStatus rc = KOX_ERROR;
    bool with_rest = true;
    switch (c.filter) {
      case Filter::kFunc:
        with_rest = false;
        rc = pds_list_filter_by_func(slots, input.count, Verdict, one, two,
                                     &kept, &kept_count);
        break;
      case Filter::kFuncRest:
        rc = pds_list_filter_by_func_with_remainder(
            slots, input.count, Verdict, one, two, &kept, &kept_count, &rest,
            &rest_count);
        break;
      case Filter::kSubject:
        with_rest = false;
        rc = pds_list_filter_by_subject(slots, input.count, c.subjects,
                                        c.subject_count, &kept, &kept_count);
        break;
      case Filter::kSubjectRest:
        rc = pds_list_filter_by_subject_with_remainder(
            slots, input.count, c.subjects, c.subject_count, &kept, &kept_count,
            &rest, &rest_count);
        break;
    }
    ASSERT_EQ(rc, KOX_OK);
    EXPECT_EQ(Subjects(kept, kept_count), c.kept);
    // An empty result must be a null array, not a zero-length allocation.
    if (c.kept.empty()) {
      EXPECT_EQ(kept, nullptr);
    }
    // Only the result arrays are freed; the messages in them still belong to input.
    std::free(kept);
    if (with_rest) {
      EXPECT_EQ(Subjects(rest, rest_count), c.rest);
      if (c.rest.empty()) {
        EXPECT_EQ(rest, nullptr);
      }
      std::free(rest);
    }
    // The input is left as it was.
    EXPECT_EQ(input.slots, before);
    EXPECT_EQ(Subjects(input.slots, input.count), AsRead(c.input));
  }
}

TEST(PdsListTest, FiltersRefuseMissingArguments) {
  List input({"A"});
  const char* a[] = {"A"};
  PDS** out = reinterpret_cast<PDS**>(&out);
  PDS** rest = reinterpret_cast<PDS**>(&rest);
  PDS** const untouched = out;
  uint64_t count = 7;
  uint64_t rest_count = 7;
  EXPECT_EQ(pds_list_filter_by_func(input.slots, 1, nullptr, nullptr, nullptr,
                                    &out, &count),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(pds_list_filter_by_func(nullptr, 1, Verdict, nullptr, nullptr, &out,
                                    &count),
            KOX_INVALID_ARGUMENT);
  // The remainder variant refuses a null rest array pointer.
  EXPECT_EQ(pds_list_filter_by_func_with_remainder(
                input.slots, 1, Verdict, nullptr, nullptr, &out, &count,
                nullptr, &rest_count),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(pds_list_filter_by_subject(nullptr, 1, a, 1, &out, &count),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(pds_list_filter_by_subject_with_remainder(
                nullptr, 1, a, 1, &out, &count, &rest, &rest_count),
            KOX_INVALID_ARGUMENT);
  // No refused call writes any of its outputs.
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(rest_count, 7u);
}

}  // namespace
