// The pipeline runner: stage order, kinds, hooks and failing stages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kox/log.h"
#include "kox/pds.h"
#include "pipekit/pipekit.h"

namespace {

// What ran, in order: "pre", "post" and the stage names.
std::vector<std::string> trace;

// PreHook allocates one per run; each stage given a non-null context bumps stages_seen, and
// PostHook reports and deletes it.
struct Context {
  int stages_seen = 0;
};

// The runner ignores the return value; what matters is the new Context handed back through
// context.
KoxStatus PreHook(PDS*, void** context) {
  trace.push_back("pre");
  *context = new Context;
  return 1;  // not looked at
}

// The runner calls this only when both hooks are set and context is non-null, so a pipeline with
// just one hook runs neither.
KoxStatus PostHook(void* context) {
  auto* c = static_cast<Context*>(context);
  trace.push_back("post:" + std::to_string(c->stages_seen));
  delete c;
  return 1;
}

std::string Trail(PDS* pds) {
  char* text = nullptr;
  if (pdsGet_CPCH(pds, "trail", &text) != 0 || text == nullptr) return "";
  return text;
}

// Marks accumulate in stage order, so "ab" shows that stage a ran before stage b.
void Mark(PDS* pds, const char* mark) {
  std::string trail = Trail(pds);
  trail += mark;
  pdsPut_PCH(pds, "trail", trail.c_str());
}

void Note(const char* stage, void* context) {
  trace.push_back(stage);
  if (context != nullptr) static_cast<Context*>(context)->stages_seen++;
}

// Appends a mark to every message and hands back the same array.
KoxStatus MarkA(PDS** in, uint64_t n, void* context, PDS*** out,
                uint64_t* out_n) {
  Note("a", context);
  for (uint64_t i = 0; i < n; ++i) Mark(in[i], "a");
  *out = in;
  *out_n = n;
  return KOX_OK;
}

// Marks into a new array of its own.
KoxStatus MarkB(PDS** in, uint64_t n, void* context, PDS*** out,
                uint64_t* out_n) {
  // The runner hands out as null with a zero count; pds_list_add builds a new array, and the
  // runner then frees the old one but not the messages.
  Note("b", context);
  for (uint64_t i = 0; i < n; ++i) {
    Mark(in[i], "b");
    pds_list_add(out, out_n, in[i]);
  }
  return KOX_OK;
}

// Passes each message on and adds a new one behind it.
KoxStatus Split(PDS** in, uint64_t n, void* context, PDS*** out,
                uint64_t* out_n) {
  // A message with trail "a" yields the original "a" followed by a copy marked "a+".
  Note("split", context);
  for (uint64_t i = 0; i < n; ++i) {
    pds_list_add(out, out_n, in[i]);
    PDS* made = pdsCopy(in[i], nullptr);
    Mark(made, "+");
    pds_list_add(out, out_n, made);
  }
  return KOX_OK;
}

// Drops every message.
KoxStatus Drop(PDS** in, uint64_t n, void* context, PDS***, uint64_t*) {
  // No out is written, so the runner continues with a null array and count 0; the next stage still
  // runs, on an empty list.
  Note("drop", context);
  for (uint64_t i = 0; i < n; ++i) pdsDelete(in[i]);
  return KOX_OK;
}

// Fails after passing its first message on and making a new one.
KoxStatus Fail(PDS** in, uint64_t n, void* context, PDS*** out,
               uint64_t* out_n) {
  // The runner deletes the new message, which is not in its input, frees the new array and hands
  // the caller the input list with KOX_ERROR.
  Note("fail", context);
  if (n > 0) pds_list_add(out, out_n, in[0]);
  PDS* made = pdsCreate();
  Mark(made, "made");
  pds_list_add(out, out_n, made);
  return KOX_TEMP_OUT_OF_RESOURCES;
}

// Fails with the same array it was given.
KoxStatus FailSame(PDS** in, uint64_t n, void* context, PDS*** out,
                   uint64_t* out_n) {
  // out equals in, so the runner frees nothing and returns that same list.
  Note("fail-same", context);
  *out = in;
  *out_n = n;
  return KOX_ERROR;
}

// kind defaults to BUS_PLUGIN_MESSAGE, the only kind run as a stage.
bus_plugin_entry Row(const char* name, bus_plugin_handler handler,
                     int64_t kind = BUS_PLUGIN_MESSAGE) {
  return bus_plugin_entry{name, kind, nullptr, 0, 0, handler};
}

TEST(PipelineTest, RunsTheStagesOfAPipeline) {
  // These bits sit above the low 32 of kind; the cases expect them ignored.
  const int64_t kHighBits = int64_t{0x7F} << 32;
  struct Case {
    const char* name;
    std::vector<bus_plugin_entry> rows;
    bool pre;
    bool post;
    KoxStatus result;
    std::vector<std::string> trails;  // of the messages handed back
    std::vector<std::string> ran;
    bool same_message;  // the only message handed back is the one put in
  } cases[] = {
      {"two stages in order",
       {Row("a", MarkA), Row("b", MarkB)},
       true,
       true,
       KOX_OK,
       {"ab"},
       {"pre", "a", "b", "post:2"},
       true},
      {"interval rows are not stages",
       {Row("t", MarkA, BUS_PLUGIN_INTERVAL), Row("u", MarkB, 2)},
       true,
       true,
       KOX_OK,
       {""},
       {"pre", "post:0"},
       true},
      {"kind read from the low 32 bits",
       {Row("a", MarkA, kHighBits | BUS_PLUGIN_MESSAGE),
        Row("b", MarkB, kHighBits | BUS_PLUGIN_INTERVAL)},
       false,
       false,
       KOX_OK,
       {"a"},
       {"a"},
       true},
      {"row without handler skipped",
       {Row("x", nullptr), Row("b", MarkB)},
       false,
       false,
       KOX_OK,
       {"b"},
       {"b"},
       true},
      {"a stage that splits",
       {Row("s", Split), Row("a", MarkA)},
       true,
       true,
       KOX_OK,
       {"a", "+a"},
       {"pre", "split", "a", "post:2"},
       false},
      {"a stage that drops everything",
       {Row("d", Drop), Row("a", MarkA)},
       true,
       true,
       KOX_OK,
       {},
       {"pre", "drop", "a", "post:2"},
       false},
      {"only a pre-hook",
       {Row("a", MarkA)},
       true,
       false,
       KOX_OK,
       {"a"},
       {"a"},
       true},
      {"only a post-hook",
       {Row("a", MarkA)},
       false,
       true,
       KOX_OK,
       {"a"},
       {"a"},
       true},
      {"first stage fails",
       {Row("f", Fail), Row("a", MarkA)},
       true,
       true,
       KOX_ERROR,
       {""},
       {"pre", "fail", "post:1"},
       true},
      {"a later stage fails",
       {Row("a", MarkA), Row("s", Split), Row("f", Fail), Row("b", MarkB)},
       true,
       true,
       KOX_ERROR,
       {"a", "a+"},
       {"pre", "a", "split", "fail", "post:3"},
       false},
      {"a failing stage hands back its in array",
       {Row("s", Split), Row("f", FailSame)},
       false,
       false,
       KOX_ERROR,
       {"", "+"},
       {"split", "fail-same"},
       false},
  };
  // "A later stage fails": a gives "a", split gives "a" and "a+", Fail's new message is deleted,
  // so those two come back with post:3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    std::vector<bus_plugin_entry> rows = c.rows;
    pds_pipeline pipeline{rows.data(), rows.size(), c.pre ? PreHook : nullptr,
                          c.post ? PostHook : nullptr};
    PDS* message = pdsCreate();
    PDS** out = nullptr;
    // 99 matches no expected size, so the runner must write count.
    uint64_t count = 99;
    ASSERT_EQ(run_pds_through_pipeline(&pipeline, message, &out, &count),
              c.result);
    ASSERT_EQ(count, c.trails.size());
    std::vector<std::string> trails;
    for (uint64_t i = 0; i < count; ++i) trails.push_back(Trail(out[i]));
    EXPECT_EQ(trails, c.trails);
    if (c.same_message) {
      EXPECT_EQ(out[0], message);
    }
    EXPECT_EQ(trace, c.ran);
    // After Drop the runner stores the null array the stage left, so an empty result is a null
    // array.
    if (count == 0) {
      EXPECT_EQ(out, nullptr);
    } else {
      pds_list_free(out, count);  // the sanitizers see any double release
    }
  }
}

TEST(PipelineTest, RefusesMissingArguments) {
  bus_plugin_entry rows[] = {Row("a", MarkA)};
  pds_pipeline pipeline{rows, 1, PreHook, PostHook};
  PDS* message = pdsCreate();
  PDS** out = reinterpret_cast<PDS**>(&out);
  PDS** const untouched = out;
  uint64_t count = 99;

  trace.clear();
  // Null pipeline or message is refused before any hook runs, as the empty trace shows.
  EXPECT_EQ(run_pds_through_pipeline(nullptr, message, &out, &count),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(run_pds_through_pipeline(&pipeline, nullptr, &out, &count),
            KOX_INVALID_ARGUMENT);
  EXPECT_TRUE(trace.empty());

  // Without a stage array or an out argument the hooks still run.
  pds_pipeline no_stages{nullptr, 1, PreHook, PostHook};
  // The pre-hook runs before the stage array and out arguments are checked, and the post-hook
  // after, with no stage counted.
  EXPECT_EQ(run_pds_through_pipeline(&no_stages, message, &out, &count),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(run_pds_through_pipeline(&pipeline, message, nullptr, &count),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(run_pds_through_pipeline(&pipeline, message, &out, nullptr),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(trace, (std::vector<std::string>{"pre", "post:0", "pre", "post:0",
                                             "pre", "post:0"}));
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(count, 99u);
  // The message was not consumed, so the test still owns it and deletes it.
  EXPECT_EQ(Trail(message), "");  // no stage saw it; still the caller's
  pdsDelete(message);
}

TEST(PipelineTest, LogsTheFailingStage) {
  std::filesystem::path log =
      std::filesystem::temp_directory_path() /
      ("pipekit-test-" + std::to_string(::getpid()) + ".log");
  ASSERT_EQ(koxLogSet(log.c_str(), "pipekit_test", 0, 0), 0);
  // The nameless row is logged as "(null)"; the log shows each stage's own status, not the
  // KOX_ERROR the runner returns.
  bus_plugin_entry rows[] = {Row(nullptr, FailSame), Row("f", Fail)};
  for (bus_plugin_entry& row : rows) {
    pds_pipeline pipeline{&row, 1, nullptr, nullptr};
    PDS** out = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(run_pds_through_pipeline(&pipeline, pdsCreate(), &out, &count),
              KOX_ERROR);
    // After a failure out holds the failing stage's input list, which the test releases.
    pds_list_free(out, count);
  }
  koxLogClose();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(log);
  EXPECT_NE(
      text.str().find("pipekit_test: FATAL ERROR: plugin callback "
                      "((null)) failed -> RC=(1) Reason=(" +
                      std::string(koxError2Txt(1)) + "). Pipeline ending.\n"),
      std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("plugin callback (f) failed -> RC=(7) Reason=(" +
                            std::string(koxError2Txt(7)) + ")"),
            std::string::npos)
      << text.str();
}

}  // namespace
