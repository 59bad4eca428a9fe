// The wire frame: the frame-line check, the receiver (receive ring, parse
// state and queue of received messages) with its parser, the frame line of
// the writer, the request, post and reply headers, the message record and
// the message traces. The exported calls are in kox/frame.h.
//
// This module is a codec: it never touches a socket, takes no session
// lock and knows no session. The session core feeds a receiver with what
// its connection read, takes the messages the parser completes and queues
// them under its own lock; it sends the pieces the writer lays out.
#ifndef KOX_SRC_FRAME_FRAME_H_
#define KOX_SRC_FRAME_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "client/owed_replies.h"
#include "kox/frame.h"
#include "kox/pds.h"

namespace kox {

inline constexpr char kFrameToken[] = "quarlo/1.0";
inline constexpr std::size_t kFrameTokenLength = 10;
inline constexpr int kRingSize = 8192;
// Room for a frame line ("quarlo/1.0 <header> <data>\r\n") of any two
// lengths (20 digits each at most) and a NUL.
inline constexpr std::size_t kFrameLineSize = 64;

// Parse states of a receiver.
inline constexpr int kParseLine = 2;
inline constexpr int kParseHeader = 3;
inline constexpr int kParseData = 4;
inline constexpr int kParseRaw = 5;

// The largest frame (header plus data) a frame line may announce; a
// longer one is an illegal frame line. Process-wide: 256 MiB unless the
// environment variable KOX_MAX_FRAME_SIZE or the library variable
// KOX_VAR_MAX_FRAME_SIZE sets another (at least 1 KiB, at most
// 2147483647 per part).
inline constexpr int64_t kDefaultMaxFrameSize = int64_t{256} << 20;
inline constexpr int64_t kMinMaxFrameSize = 1024;
int64_t MaxFrameSize();
// Sets the limit; false (and no change) outside 1 KiB..2^40.
bool SetMaxFrameSize(int64_t bytes);

// The budget of bytes that the parts of frames still arriving may hold,
// all receivers of the process together. A receiver whose next part or
// growth would take the total past it breaks its stream as an illegal
// frame. 1 GiB unless the environment variable
// KOX_MAX_INCOMPLETE_FRAMES_SIZE or the library variable
// KOX_VAR_MAX_INCOMPLETE_FRAMES_SIZE sets another (at least 1 KiB).
inline constexpr int64_t kDefaultIncompleteFramesBudget = int64_t{1} << 30;
int64_t IncompleteFramesBudget();
// Sets the budget; false (and no change) outside 1 KiB..2^40. Bytes held
// already stay held.
bool SetIncompleteFramesBudget(int64_t bytes);
// Bytes the frames still arriving hold now, process-wide.
int64_t IncompleteFrameBytes();

// Checks the frame line at the start of `bytes` (`available` of them).
// 0 more bytes are needed; -1 not a valid frame line (wrong token, a byte
// other than a letter, digit or CR before the LF, a length above
// 2147483647, a frame larger than MaxFrameSize()); otherwise the length of
// the line with its LF, and the two lengths are stored. A byte is examined
// only while another one follows it, so a line is recognised once a byte
// after its LF has arrived.
long checkphead(const char* bytes, long available, int64_t* header_length,
                int64_t* data_length);

// A thread keeps up to this many released message records for its next
// ones: a burst of small frames from one read.
inline constexpr int kKeptMessageRecords = 32;
// Where the messages a receiver completes came from.
struct MessageOrigin {
  const void* address;  // a socket address record (128 bytes)
  const char* text;     // "host/port" (128 bytes)
};

// A zeroed message record (as koxMsgNew makes), taken from the records the
// calling thread keeps when it has one; NULL, logged, when out of memory.
// With an origin, its peer address and text are copied in.
KoxMessage* NewMessageRecord(const MessageOrigin* origin = nullptr);
// Releases a record whose parts are released already: kept for the
// thread's next record (up to kKeptMessageRecords), else freed. NULL does
// nothing.
void ReleaseMessageRecord(KoxMessage* m);
// Test hook: the records the calling thread keeps now.
int KeptMessageRecords();

// What the reply to a request needs once the request outlives its
// dispatch: a command handler may keep a request and answer it later, on
// another thread, after its connection closed and its session was freed.
// One route per session, shared by the requests of that session being
// handled or kept; the session tells it when it goes (Forget), and a
// reply looks the route up by the request (RouteOf) and sends under its
// lock, so that the session cannot go while the reply is being written.
//
// The route counts the requests tracked with it and not yet released (the
// replies its session's peer is still owed); when the last one goes while
// the session's connection waits for that, `none_owed` is called with the
// session, under the route's lock.
class ReplyRoute {
 public:
  using NoneOwedHook = void (*)(KoxSession*);
  explicit ReplyRoute(KoxSession* session, NoneOwedHook none_owed = nullptr)
      : session_(session), none_owed_(none_owed) {}
  ReplyRoute(const ReplyRoute&) = delete;
  ReplyRoute& operator=(const ReplyRoute&) = delete;

  // The route's lock: hold it while using session().
  std::mutex& mutex() { return mu_; }
  // The session, or NULL once it went. Under mutex().
  KoxSession* session() const { return session_; }
  // The session goes: later replies find none. Waits for a reply being
  // written.
  void Forget() {
    std::lock_guard lock(mu_);
    session_ = nullptr;
  }

  OwedReplies& owed() { return owed_; }
  // A request tracked with the route is released.
  void ReleaseOwed() {
    if (!owed_.Release() || none_owed_ == nullptr) return;
    std::lock_guard lock(mu_);
    if (session_ != nullptr) none_owed_(session_);
  }

 private:
  std::mutex mu_;
  KoxSession* session_;
  const NoneOwedHook none_owed_;
  OwedReplies owed_;
};

// Requests with a route, from their dispatch until koxMsgFree releases
// them: TrackRequest registers the request before its handler runs (the
// handler may hand it to another thread at once), koxMsgFree forgets it.
// RouteOf gives the route of a tracked request, else nullptr (a message
// that was never dispatched: its session field is all there is). Any
// thread; a request that no handler keeps costs one registration. Each
// call costs the same however many requests are kept and in whatever
// order they are answered (a table keyed by the request), and holds its
// lock for the look-up only. TrackRequest returns false, with the request
// untracked, when memory runs out.
bool TrackRequest(const KoxMessage* m, std::shared_ptr<ReplyRoute> route);
std::shared_ptr<ReplyRoute> RouteOf(const KoxMessage* m);
void ForgetRequest(const KoxMessage* m);

// Owns a message record.
struct MessageDeleter {
  void operator()(KoxMessage* m) const { koxMsgFree(m); }
};
using MessagePtr = std::unique_ptr<KoxMessage, MessageDeleter>;

// Received messages, oldest first. Not locked: the session core guards
// its queue with the session mutex.
class MessageQueue {
 public:
  MessageQueue() = default;
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  bool empty() const { return head_ == nullptr; }
  KoxMessage* front() const { return head_; }
  void Push(KoxMessage* m);
  KoxMessage* Pop();
  // Unlinks the first message for which `match(m)` holds; NULL when none.
  template <typename Match>
  KoxMessage* Take(Match&& match) {
    KoxMessage* previous = nullptr;
    for (KoxMessage* m = head_; m != nullptr; previous = m, m = m->next) {
      if (!match(m)) continue;
      Unlink(previous, m);
      return m;
    }
    return nullptr;
  }
  // Releases every message.
  void Clear();

 private:
  void Unlink(KoxMessage* previous, KoxMessage* m);
  KoxMessage* head_ = nullptr;
  KoxMessage* tail_ = nullptr;
};

// The receiving side of a session: the receive ring, the parse state, the
// message being parsed and the queue of completed messages. Its data is
// this module's: only the members below change it; other modules read it
// through the accessors. One thread at a time feeds and parses it; the
// session core guards the queue with its own mutex.
class Receiver {
 public:
  Receiver() = default;
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int parse_state() const { return parse_state_; }
  // Bytes of the frame part still expected.
  uint64_t expected() const { return expected_; }
  int ring_read() const { return ring_read_; }
  int ring_write() const { return ring_write_; }
  int ring_size() const { return ring_size_; }
  const char* ring() const { return ring_; }
  // The message being parsed (owned), NULL between messages.
  const KoxMessage* in_progress() const { return in_progress_; }

  // The messages completed and queued by the session core.
  MessageQueue& queue() { return queue_; }

  // Free room behind the write position. Behind a read position that lies
  // beyond the write position only the gap up to it is free; one byte
  // stays unused there so that a full ring never looks empty.
  int Room() const;
  char* WriteAt() { return ring_ + ring_write_; }
  // Takes `count` bytes just written at WriteAt().
  void Commit(long count);
  // Copies bytes into the ring as a read would: the count taken, at most
  // the free room.
  std::size_t Feed(const void* bytes, std::size_t count);
  // Forgets buffered bytes, the message in progress and the queue; the
  // parse state starts again (raw or frame line).
  void Reset(bool raw);
  // Reset, but the queue of whole messages stays (a reconnect: what came
  // whole on the old connection is still the peer's word).
  void ResetStream(bool raw);
  // Switches between raw chunks and frames.
  void SetRaw(bool raw);

  // Parses the ring: 1 a message was completed (handed out through `out`,
  // not queued), 0 more bytes are needed, -1 the stream is broken
  // (`reason` says why: "illegal phead", also for a frame over the
  // incomplete-frames budget, or "resource err"). Memory for a frame grows
  // with the bytes that arrive, never with the lengths its line claims.
  // `raw` takes every byte as a raw chunk.
  int Parse(const MessageOrigin& origin, bool raw, KoxMessage** out,
            const char** reason);

  // Test hook: puts the read and write positions where a test needs them.
  void SetPositionsForTest(int read, int write) {
    ring_read_ = read;
    ring_write_ = write;
  }

 private:
  enum class PartResult { kDone, kNoMemory, kOverBudget };

  // Charges `bytes` to the incomplete-frames budget for the frame being
  // received; false, with nothing charged, when the budget cannot take
  // them.
  bool Charge(uint64_t bytes);
  // True when `bytes` more would fit the budget now (nothing is charged).
  bool FitsBudget(uint64_t bytes) const;
  // Gives the bytes charged for the message in progress back to the
  // budget (the message completed or is dropped).
  void ReleaseCharge();
  PartResult NewPart(uint64_t total, uint64_t available, PDS** out);
  PartResult AppendPart(PDS* pds, uint64_t total, const char* bytes,
                        std::size_t count);
  int CompleteWhole(const MessageOrigin& origin, bool raw, const char* bytes,
                    KoxMessage** out, const char** reason);
  int Complete(bool raw, KoxMessage** out);

  int32_t parse_state_ = kParseLine;
  uint64_t expected_ = 0;
  int32_t ring_read_ = 0;
  int32_t ring_write_ = 0;
  int32_t ring_size_ = kRingSize;
  KoxMessage* in_progress_ = nullptr;
  // Bytes of in_progress_ charged to the incomplete-frames budget.
  uint64_t charged_ = 0;
  MessageQueue queue_;
  char ring_[kRingSize] = {};
};

// The frame line for the two lengths into `out`; its length.
std::size_t FrameLine(char (&out)[kFrameLineSize], std::size_t header_length,
                      std::size_t data_length);

// What a request header says besides its command.
struct RequestHeaderFields {
  int seq;
  const char* local_text;   // "frm"
  int64_t timeout;          // "tout"
  const char* bus_address;  // "addr" (NULL: none)
};
// Request header: "mtype" "100", "cmd", "seq", "ts", "frm", "tout",
// "addr", and "sid" when the process holds a session identity. NULL when
// out of memory.
PDS* buildReqHead(const char* cmd, const RequestHeaderFields& fields);

// What a post header says.
struct PostHeaderFields {
  int seq;
  const char* bus_address;  // "addr"
  const char* subject;
  int pri;
  const char* suppression;  // NULL: none
  const char* dev_id;       // with met_id: a configuration item's post
  const char* met_id;
  bool test_alarm;       // "prid" "TestAlarmProbe" unless the process
                         // has its own probe id
  const char* log_name;  // names the builder in its log lines
};
// Post header: "mtype" "100", "cmd" "post", "seq", "addr", "subject",
// "pri", "dev_id" and "met_id" when given, "suppression" when given,
// "prid", "charset". NULL when out of memory.
PDS* buildPostReqHead(const PostHeaderFields& fields);

// Reply header: "mtype" "200", "status", "seq", "charset".
PDS* buildReplyHead(int status, int seq);

// A reply record as if the peer at `origin` had answered request `seq`
// with `status` and no data (a request whose connection was made again
// before its reply came is answered in its name); NULL, logged, when out
// of memory.
KoxMessage* ReplyInNameOf(const MessageOrigin& origin, int seq, int status);

// Puts the process's "charset" into a header; false when out of memory.
bool PutCharset(PDS* header);

// Room for the header bytes of the two calls below.
inline constexpr std::size_t kHeadBytesSize = 1024;
// The bytes of buildReplyHead's header, and of buildReqHead's with the
// process's "charset" after it, written straight into `out` (`room`
// bytes) for the send paths that need no PDS of them; their count, or 0
// when the header must be built as a PDS: a text validator is installed
// (it sees every text put) or the texts do not fit.
std::size_t ReplyHeadBytes(int status, int seq, char* out, std::size_t room);
std::size_t RequestHeadBytes(const char* cmd, const RequestHeaderFields& fields,
                             char* out, std::size_t room);
// The bytes of buildPostReqHead's header in the same way, 0 in the same
// cases. `take_test_alarm` says whether the header gets "prid"
// "TestAlarmProbe" (it may clear a process flag; `fields.test_alarm` is not
// read): it is called, and the test-alarm line logged, only when the bytes
// are written.
std::size_t PostHeadBytes(const PostHeaderFields& fields,
                          bool (*take_test_alarm)(), char* out,
                          std::size_t room);

// Message traces (written only while message tracing is on). Values of
// keys that carry secrets are masked. `target` is the "host/port" of the
// peer.
void dumpSentRequest(const char* target, const char* cmd, PDS* header,
                     PDS* data);
void dumpSentReply(const char* target, int status, PDS* header, PDS* data);
// True when the traces dump headers and data (not only a line per message).
bool DumpsOn();
void dumpPds(PDS* pds, const char* title);
void DumpMessage(KoxMessage* message);

// Text that replaces a masked value in traces.
inline constexpr char kMaskedValue[] = "********";
// True for a key whose value traces must not show.
bool IsSecretKey(const char* key);

// The reply status of a received message: true with `status` when its
// header holds "status" as a whole number; a reply without one answers
// nothing. The receiver's reading of it (KoxMessage::status) is used.
bool ReplyStatus(const KoxMessage* m, int32_t* status);

}  // namespace kox

#endif  // KOX_SRC_FRAME_FRAME_H_
