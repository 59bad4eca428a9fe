// The one send-and-await step: a request, a post and a configuration-item
// post each send a header and data in the session's write turn and wait
// for the reply that carries their sequence number. Login and the
// dispatcher use it too. The wait for the turn and the write each give up
// after the exchange's own time-out.
//
// Several threads may exchange on one session at once: whichever thread
// reads hands each reply to the exchange that awaits its number. A reply
// to a number the session issued for an exchange that no longer awaits it
// (a late answer to a request that timed out, or a peer answering twice)
// is logged by an exchange still waiting as a wrong sequence and dropped,
// whichever side of its own number it lies, and that exchange waits on in
// the time it has left. Replies to asynchronous calls and every other
// message go to the session's queue, for the event wait and
// koxSessionGetMsg; on a session whose queue nobody ever took from yet,
// the exchange that looks first takes what is queued but an asynchronous
// call's reply (a number the session issued, which stays for the wait
// that comes later): anything else (a number the session never issued,
// or no reply at all) fails it with a broken reply (a late reply is never
// matched to another request).
#ifndef KOX_SRC_SESSION_EXCHANGE_H_
#define KOX_SRC_SESSION_EXCHANGE_H_

#include <cstddef>
#include <cstdint>

#include "kox/frame.h"
#include "kox/pds.h"
#include "kox/session.h"

namespace kox {

enum class ExchangeResult {
  kReplied,      // `status` and `reply` are set
  kSendFailed,   // `send_status` says why
  kNoReply,      // time-out, session error or the session closed
  kBrokenReply,  // not a reply, another sequence number, no status
};

// What a wrong-reply log line is given to format, in order; a format may
// use only the first of them.
enum class ReplyFacts {
  kType,          // the reply's mtype (%s)
  kTypeInDetail,  // mtype, peer text, cmd (%s each), its seq, the expected
                  // seq (%d each)
  kSequence,      // the reply's seq, the expected seq (%d each)
};

// One level-2 log line about a reply the exchange refuses.
struct ReplyLine {
  const char* format;
  ReplyFacts facts;
};

// The lines a caller writes for the replies it refuses. Log watchers match
// these texts, so each caller keeps its own table of them.
struct WrongReplyTexts {
  ReplyLine wrong_type;      // the mtype does not begin with '2'
  ReplyLine wrong_sequence;  // another sequence number
  ReplyLine no_status;       // no whole-number "status"
};

// A request header written as its bytes into `out` (kHeadBytesSize bytes);
// their count, or 0 when it must be built as a PDS.
using HeaderBytesBuilder = std::size_t (*)(const void* context,
                                           KoxSession* session, int seq,
                                           char* out);

struct Exchange {
  const WrongReplyTexts* texts = nullptr;  // required
  const char* cmd = "";                    // traced as the sent command
  // Reply wait, counted on a monotonic clock from the moment the frame
  // went out; 0 or less polls once.
  int seconds = 0;
  // Optional: the header as bytes, sent without a PDS when neither a dump
  // nor a routing trail needs one.
  HeaderBytesBuilder build_bytes = nullptr;
  // The caller connects again under TLS when the reply is a 22: such a
  // reply marks the connection, so that its end meanwhile is no session's
  // end, and the other requests that fail on it go out again after the
  // reconnect.
  bool may_reconnect = false;
  // Results.
  int send_status = 0;
  // The connection's generation the frame went out on, and, with
  // kSendFailed or kNoReply, whether a reconnect replaced it (or is about
  // to) before the reply came: never for a request that timed out.
  uint32_t generation = 0;
  bool replaced = false;
  int32_t status = 0;
  KoxMessage* reply = nullptr;  // with kReplied: the caller frees it
};

// Builds the header of the frame for sequence number `seq`; NULL when out
// of memory. Runs under the session mutex.
using HeaderBuilder = PDS* (*)(const void* context, KoxSession* session,
                               int seq);

// Sends the header `build` makes and `data` (NULL: none) as one frame, then
// waits for its reply.
ExchangeResult RunExchange(KoxSession* session, Exchange* x,
                           HeaderBuilder build, const void* context, PDS* data);

}  // namespace kox

#endif  // KOX_SRC_SESSION_EXCHANGE_H_
