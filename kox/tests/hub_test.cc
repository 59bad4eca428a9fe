// Hub attach and subscribe against the stand-in hub: the "subscribe"
// request of each call, a subscriber receiving single and bulk deliveries
// through koxSessionDispatch and answering them, a bulk delivery with a
// malformed message, the close handler, and the failures that leave the
// session list as it was.
#include "kox/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kox/dispatch.h"
#include "kox/request.h"
#include "kox/status.h"
#include "session/session.h"
#include "testsupport/client_process.h"
#include "testsupport/wait.h"

namespace kox {
namespace {

using test::ClientProcess;
using test::Elements;
using test::ElementView;
using test::IntElement;
using test::StandinOptions;
using test::TextElement;

// The stand-in hub's own bus address (library variable 10).
constexpr const char* kHubAddress = "/standin_domain/standin_hub/standin/hub";

// What the handlers saw, for one test at a time.
struct Seen {
  // One command name per handler call, so its size counts deliveries rather than messages.
  std::vector<std::string> cmds;  // per delivery
  std::vector<int> numbers;       // "n" of each message, in order
  // Raised when pdsGet_INT on "n" fails or when a table row cannot be read; such messages add
  // nothing to numbers.
  int malformed = 0;              // messages without a readable "n"
  int closes = 0;
};
// The handlers are plain function pointers with no user argument, so they reach the test's record
// through this global; SetUp points it at the fixture's seen_ and TearDown clears it only after
// Stop.
Seen* g_seen = nullptr;

// Handler for one message per delivery: records the command, records "n" or counts the message as
// malformed, then replies KOX_OK with no data; the sixteen trailing integers are ignored.
int Single(KoxCallback* record, intptr_t, intptr_t, intptr_t, intptr_t,
           intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
           intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  PDS* data = record->message->data;
  g_seen->cmds.push_back(record->message->cmd);
  int32_t n = 0;
  if (pdsGet_INT(data, "n", &n) == 0) {
    g_seen->numbers.push_back(n);
  } else {
    ++g_seen->malformed;
  }
  koxCallbackReply(record, KOX_OK, nullptr);
  return 0;
}

// Reads every message of the table "messages" and answers with their
// count.
int Bulk(KoxCallback* record, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
         intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
         intptr_t, intptr_t, intptr_t, intptr_t) {
  // Handler for bulk deliveries; it walks the rows by index rather than asking for a row count.
  PDS* data = record->message->data;
  g_seen->cmds.push_back(record->message->cmd);
  PDS* message = nullptr;
  int count = 0;
  // The loop ends only on PDS_ERR_NOT_FOUND, so any other nonzero result still counts as a
  // message, just a malformed one.
  for (int i = 0;; ++i) {
    int rc = pdsGetTable(data, PDS_CPDS, "messages", i, &message);
    if (rc == PDS_ERR_NOT_FOUND) break;
    // The count includes malformed rows, so a batch of three with one unreadable row still answers
    // 3.
    ++count;
    int32_t n = 0;
    if (rc == 0 && pdsGet_INT(message, "n", &n) == 0) {
      g_seen->numbers.push_back(n);
    } else {
      ++g_seen->malformed;
    }
  }
  pdsDelete(message);
  PDS* reply = pdsCreate();
  // The subscriber test reads this back from the hub's side as the reply's "count" data.
  pdsPut_INT(reply, "count", count);
  koxCallbackReply(record, KOX_OK, reply);
  pdsDelete(reply);
  return 0;
}

// Every close in these tests is expected to arrive with reason 3; the counter lets a test wait for
// the handler to run.
int Closed(KoxSession*, int reason) {
  EXPECT_EQ(reason, 3);
  ++g_seen->closes;
  return 0;
}

// Walks the head/next chain; the tests compare sizes before and after a call to see whether a
// session was added.
int ListSize(const KoxSessionList* list) {
  int n = 0;
  for (KoxSession* s = list->head; s != nullptr; s = s->next) ++n;
  return n;
}

class Hub : public ::testing::Test {
 protected:
  void SetUp() override { g_seen = &seen_; }
  void TearDown() override {
    Stop();
    g_seen = nullptr;
  }
  // A new bus-client process with the stand-in of `options`; the list is
  // freed first, while the process still releases command records.
  ClientProcess& Start(StandinOptions options) {
    Stop();
    list_ = koxSessionNewList();
    p_ = std::make_unique<ClientProcess>(std::move(options));
    return *p_;
  }
  void Stop() {
    koxSessionFreeList(&list_);
    p_.reset();
  }
  // Dispatches the list until `done` holds or 10 seconds pass.
  template <typename Done>
  bool DispatchUntil(Done done) {
    // done is checked before dispatching, so a condition that already holds needs no dispatch, and
    // again after, so the wait ends as soon as a delivery satisfies it. A nonzero dispatch result
    // is recorded as a failure but the waiting goes on.
    return test::WaitUntil([&] {
      if (done()) return true;
      int rc = koxSessionDispatch(list_, 0, 1);
      if (rc != 0) ADD_FAILURE() << "koxSessionDispatch gave " << rc;
      return done();
    });
  }
  // The replies the subscriber sent to the hub.
  static std::vector<test::StandinFrame> Replies(ClientProcess& p) {
    std::vector<test::StandinFrame> out;
    for (test::StandinFrame& f : p.standin().FramesOf("hub")) {
      // Keeps only frames whose mtype header is "200", in the order FramesOf returns them, so
      // index i is the i-th reply.
      if (f.HeaderText("mtype") == "200") out.push_back(std::move(f));
    }
    return out;
  }

  Seen seen_;
  KoxSessionList* list_ = nullptr;
  std::unique_ptr<ClientProcess> p_;
};

// Each call must add exactly one session and send one "subscribe" frame to kHubAddress, both when
// the address argument is nullptr and when it is kHubAddress.
TEST_F(Hub, EachCallSendsItsSubscription) {
  ClientProcess& p = Start(StandinOptions().Hub());
  ASSERT_TRUE(p.ok()) << p.error();
  PDS* extra = pdsCreate();
  pdsPut_PCH(extra, "filter", "x*");
  struct Case {
    const char* name;
    // Captureless lambdas, so they convert to this plain function pointer.
    int (*call)(KoxSessionList*, PDS*);
    std::vector<ElementView> args;
  } cases[] = {
      {"attach",
       [](KoxSessionList* l, PDS*) {
         return koxHubAttach(l, "q1", "me", nullptr, Single, Closed);
       },
       {TextElement("attach", "q1"), TextElement("id", "me"),
        IntElement("bulk_size", 1)}},
      {"bulk attach",
       [](KoxSessionList* l, PDS*) {
         return koxHubBulkAttach(l, "q2", "me", kHubAddress, Bulk, Closed, 50);
       },
       {TextElement("attach", "q2"), TextElement("id", "me"),
        IntElement("bulk_size", 50)}},
      {"bulk attach with the caller's arguments",
       [](KoxSessionList* l, PDS* extra) {
         return koxHubBulkAttachEx(l, "q3", "me", nullptr, Bulk, nullptr, 7,
                                   extra);
       },
       {TextElement("filter", "x*"), TextElement("attach", "q3"),
        TextElement("id", "me"), IntElement("bulk_size", 7)}},
      {"bulk subscribe",
       [](KoxSessionList* l, PDS*) {
         return koxHubBulkSubscribe(l, "alarms", "me", nullptr, Single, nullptr,
                                    0);
       },
       {TextElement("subject", "alarms"), TextElement("id", "me"),
        IntElement("bulk_size", 0)}},
      {"subscribe",
       [](KoxSessionList* l, PDS*) {
         return koxHubSubscribe(l, "alarms", "you", kHubAddress, Single,
                                Closed);
       },
       {TextElement("subject", "alarms"), TextElement("id", "you")}},
  };
  // The list is shared by all cases, so it grows from 0 to 5 sessions and each case compares
  // against its own starting size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = ListSize(list_);
    EXPECT_EQ(c.call(list_, extra), KOX_OK);
    EXPECT_EQ(ListSize(list_), before + 1);
    // Frames accumulate across cases, so only the last one belongs to this call.
    auto sent = p.Frames("hub", "subscribe");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().HeaderText("addr"), kHubAddress);
    EXPECT_EQ(Elements(sent.back().data), c.args);
  }
  // The caller's PDS stays the caller's, with the arguments put in.
  char* queue = nullptr;
  // The Ex call wrote "attach" into the caller's extra after its own "filter", which is why that
  // case expects "filter" first.
  EXPECT_EQ(pdsGet_CPCH(extra, "attach", &queue), 0);
  EXPECT_STREQ(queue, "q3");
  pdsDelete(extra);
}

TEST_F(Hub, SubscriberReceivesAndAnswersDeliveries) {
  ClientProcess& p = Start(StandinOptions()
                               .Hub()
                               .Rule("deliver q hubpost 1 n:i=1")
                               .Rule("deliver q hubpost 1 n:i=2")
                               .Rule("deliver q hubpost 1 n:i=3")
                               .Rule("deliver b hubpost_bulk 2 n:i=10")
                               .Rule("deliver b hubpost_bulk 1 n:24=zz")
                               .Rule("deliver b hubpost_bulk 4 n:i=11"));
  ASSERT_TRUE(p.ok()) << p.error();
  // The three "q" rules give three single deliveries, each handled by Single.
  ASSERT_EQ(koxHubAttach(list_, "q", "me", nullptr, Single, Closed), KOX_OK);
  ASSERT_TRUE(DispatchUntil([&] { return seen_.cmds.size() == 3; }));
  EXPECT_EQ(seen_.numbers, (std::vector<int>{1, 2, 3}));

  // With bulk size 3, the seven "b" messages (2 with n=10, 1 unreadable, 4 with n=11) arrive as
  // three deliveries of 3, 3 and 1.
  ASSERT_EQ(koxHubBulkAttach(list_, "b", "me", nullptr, Bulk, Closed, 3),
            KOX_OK);
  ASSERT_TRUE(DispatchUntil([&] { return seen_.cmds.size() == 6; }));
  EXPECT_EQ(seen_.cmds, (std::vector<std::string>{
                            "hubpost", "hubpost", "hubpost", "hubpost_bulk",
                            "hubpost_bulk", "hubpost_bulk"}));
  // Each message once; the malformed one is counted and skipped.
  EXPECT_EQ(seen_.numbers, (std::vector<int>{1, 2, 3, 10, 10, 11, 11, 11, 11}));
  EXPECT_EQ(seen_.malformed, 1);
  // Nothing more arrives.
  EXPECT_EQ(koxSessionDispatch(list_, 300, 1), 0);
  EXPECT_EQ(seen_.cmds.size(), 6u);

  ASSERT_TRUE(test::WaitUntil([&] { return Replies(p).size() == 6; }));
  auto replies = Replies(p);
  // Answers of the three bulk deliveries, replies 3 to 5: 3, 3 and the final single message.
  const char* counts[] = {"3", "3", "1"};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].HeaderText("status"), "0");
    // Sequence numbers restart per subscription: i % 3 + 1 gives 1, 2, 3 for the "q" session and
    // again 1, 2, 3 for "b".
    EXPECT_EQ(replies[i].HeaderText("seq"), std::to_string(i % 3 + 1));
    if (i >= 3) {
      EXPECT_EQ(replies[i].DataText("count"), counts[i - 3]);
    }
  }
}

TEST_F(Hub, AHubThatClosesRunsTheCloseHandler) {
  ClientProcess& p =
      Start(StandinOptions().Hub().Rule("on hub subscribe close"));
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(koxHubSubscribe(list_, "s", "me", nullptr, Single, Closed), KOX_OK);
  ASSERT_TRUE(DispatchUntil([&] { return seen_.closes == 1; }));
  EXPECT_EQ(ListSize(list_), 0);
}

TEST_F(Hub, FailuresLeaveTheListAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    int (*call)(KoxSessionList*);
    int result;
    bool asks_hub;
  } cases[] = {
      {"no handler",
       {},
       [](KoxSessionList* l) {
         return koxHubAttach(l, "q", "me", nullptr, nullptr, Closed);
       },
       3,
       false},
      {"no queue",
       {},
       [](KoxSessionList* l) {
         return koxHubBulkAttach(l, nullptr, "me", nullptr, Bulk, Closed, 5);
       },
       3,
       false},
      {"no id",
       {},
       [](KoxSessionList* l) {
         return koxHubSubscribe(l, "s", nullptr, nullptr, Single, Closed);
       },
       3,
       false},
      {"no list",
       {},
       [](KoxSessionList*) {
         return koxHubSubscribe(nullptr, "s", "me", nullptr, Single, Closed);
       },
       3,
       false},
      {"bulk size 0",
       {},
       [](KoxSessionList* l) {
         return koxHubBulkAttach(l, "q", "me", nullptr, Bulk, Closed, 0);
       },
       3,
       false},
      {"bulk size -1, caller's PDS",
       {},
       [](KoxSessionList* l) {
         return koxHubBulkAttachEx(l, "q", "me", nullptr, Bulk, Closed, -1,
                                   nullptr);
       },
       3,
       false},
      {"hub unknown",
       {},
       [](KoxSessionList* l) {
         return koxHubAttach(l, "q", "me", "/no/such/hub/hub", Single, Closed);
       },
       2,
       false},
      {"subscribe refused",
       {"on hub subscribe status=5"},
       [](KoxSessionList* l) {
         // The hub's refusal status comes back unchanged as the call's result.
         return koxHubSubscribe(l, "s", "me", nullptr, Single, Closed);
       },
       5,
       true},
      {"subscribe unanswered",
       {"on hub subscribe noreply close"},
       [](KoxSessionList* l) {
         // No answer and a closed connection give 2 even though the request was sent.
         return koxHubAttach(l, "q", "me", nullptr, Single, Closed);
       },
       2,
       true},
      {"no bulk size, bulk attach",
       {"unset hub subscribe bulk_size"},
       [](KoxSessionList* l) {
         return koxHubBulkAttach(l, "q", "me", nullptr, Bulk, Closed, 5);
       },
       4,
       true},
      {"no bulk size, bulk subscribe",
       {"unset hub subscribe bulk_size"},
       [](KoxSessionList* l) {
         return koxHubBulkSubscribe(l, "s", "me", nullptr, Single, Closed, 5);
       },
       4,
       true},
      {"no bulk size, attach",
       {"unset hub subscribe bulk_size"},
       [](KoxSessionList* l) {
         return koxHubAttach(l, "q", "me", nullptr, Single, Closed);
       },
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandinOptions options = StandinOptions().Hub();
    // Rule is applied to options itself, so every rule of the case is added before Start copies
    // the options.
    for (const std::string& rule : c.rules) options.Rule(rule);
    ClientProcess& p = Start(options);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(c.call(list_), c.result);
    // Success leaves exactly one session, because Start gave this case a new empty list.
    EXPECT_EQ(ListSize(list_), c.result == 0 ? 1 : 0);
    EXPECT_EQ(p.Frames("hub", "subscribe").size(), c.asks_hub ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kox
