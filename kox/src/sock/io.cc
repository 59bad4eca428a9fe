// Reads and writes on a connection: one read into the receive ring, and
// writes that wait for room while the peer keeps reading, gathering
// several pieces into one system call while the connection sends plain.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "client/size_setting.h"
#include "kox/log.h"
#include "platform/time.h"
#include "sock/sock.h"
#include "sock/transport.h"

namespace kox {
namespace {

constexpr int kDefaultWriteTimeoutSeconds = 60;
constexpr int kWriteRetryMs = 200;

std::atomic<int64_t (*)()> g_write_clock{nullptr};

int64_t WriteClockMs() {
  auto clock = g_write_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : plat::NowMs();
}

// Output waiting on all connections, and the two sizes that bound it.
std::atomic<int64_t> g_waiting_output_bytes{0};
// The connections with output waiting (Connection::EvictOverBudget), and
// the bytes of those among them cut off whose output is not dropped yet.
// The count above is changed without the lock, except where a connection
// leaves the list.
std::mutex g_waiting_mu;
Connection* g_waiting_head = nullptr;
int64_t g_evicted_bytes = 0;
SizeSetting g_waiting_output_budget("KOX_MAX_WAITING_OUTPUT_SIZE",
                                    kDefaultWaitingOutputBudget);
SizeSetting g_slow_reader_output_size("KOX_SLOW_READER_OUTPUT_SIZE",
                                      kDefaultSlowReaderOutputSize);

}  // namespace

void SetSockWriteClockForTest(int64_t (*now_ms)()) {
  g_write_clock.store(now_ms, std::memory_order_relaxed);
}

int64_t WaitingOutputBudget() { return g_waiting_output_budget.Get(); }

bool SetWaitingOutputBudget(int64_t bytes) {
  return g_waiting_output_budget.Set(bytes);
}

int64_t SlowReaderOutputSize() { return g_slow_reader_output_size.Get(); }

bool SetSlowReaderOutputSize(int64_t bytes) {
  return g_slow_reader_output_size.Set(bytes);
}

int64_t WaitingOutputBytes() {
  return g_waiting_output_bytes.load(std::memory_order_relaxed);
}

long Connection::Read(char* at, int room) {
  if (room <= 0) return 1;
  if (input_ended_.load(std::memory_order_relaxed)) return EndOfInput();
  if (event_ != nullptr) event_->Reset();
  long n;
  if (HasFlags(KOX_SESS_DATAGRAM) && !HasFlags(KOX_SESS_ESTABLISHED)) {
    int length = plat::AddressLength(peer_address_.bytes);
    n = plat::RecvFrom(socket_, at, static_cast<std::size_t>(room),
                       &peer_address_, &length);
    if (n > 0) sockAddrToText(peer_address_.bytes, peer_text_);
  } else {
    n = Transport().read(this, at, static_cast<std::size_t>(room));
  }
  return Received(n);
}

long Connection::ReadWaiting(char* at, int room, int milliseconds) {
  if (input_ended_.load(std::memory_order_relaxed)) {
    // Nothing more comes in: the wait is for room to send what waits.
    if (out_deadline_ms_.load(std::memory_order_relaxed) != 0) {
      plat::WaitWritable(socket_, milliseconds);
    }
    return EndOfInput();
  }
  if (room > 0 && MakeReceivesWait(milliseconds)) {
    if (event_ != nullptr) event_->Reset();
    return Received(
        plat::RecvWaiting(socket_, at, static_cast<std::size_t>(room)));
  }
  // A connection whose time to show what it speaks is up is read all the
  // same: that read closes it, whether its peer sent more or not.
  if (plat::WaitReadable(socket_, milliseconds) == 0 &&
      Transport().accept_seconds_left(this) != 0) {
    return 0;
  }
  return Read(at, room);
}

// True when the socket's receives now block for `milliseconds` at most.
bool Connection::MakeReceivesWait(int milliseconds) {
  if (milliseconds <= 0 || socket_ < 0 || HasFlags(KOX_SESS_DATAGRAM) ||
      !HasFlags(KOX_SESS_ESTABLISHED) || !Transport().reads_plain(this)) {
    return false;
  }
  if (receive_wait_ms_ == milliseconds) return true;
  if (plat::SetReceiveWait(socket_, milliseconds) != 0) return false;
  receive_wait_ms_ = milliseconds;
  return true;
}

// What a receive returned `n` comes to for Read.
long Connection::Received(long n) {
  if (n < 0) {
    int error = plat::NetLastError();
    if (error == plat::kNetWouldBlock) return 0;
    last_error_ = error;
    return -2;
  }
  if (n == 0) {
    koxLog(trace_level_ + 2, "sockRead: disconnected");
    if (!queues_output_) return -2;
    input_ended_ms_ = WriteClockMs();
    input_ended_.store(true, std::memory_order_seq_cst);
    const bool waits = out_deadline_ms_.load(std::memory_order_relaxed) != 0;
    if ((waits || WaitsForOwedReplies()) && event_ != nullptr) {
      // A socket at the end of its stream stays readable: watched for
      // reads, it would wake the event wait over and over. Only room to
      // send what waits wakes it from now on (a notification is owed for
      // what waits already), or the release of the last owed reply.
      plat::EventSelect(socket_, event_, plat::kNetEventWrite);
      if (waits) plat::OweWriteNotification(event_);
    }
    return EndOfInput();
  }
  last_activity_ = plat::Now();
  return n;
}

// A read after the peer's stream ended: 0 while output waits to go out
// (the requests read before the end are answered), then -2. The session
// core reads only while it holds no completed message, and the dispatcher
// answers what is queued before it waits again, so every request read
// before the end has its reply made or waiting by the time this says -2.
long Connection::EndOfInput() {
  if (out_deadline_ms_.load(std::memory_order_relaxed) != 0) return 0;
  return WaitsForOwedReplies() ? 0 : -2;
}

// True while replies are owed and the time to wait for them after the end
// is not up; the release of the last one wakes the connection from then on.
bool Connection::WaitsForOwedReplies() {
  return owed_ != nullptr && owed_->WaitForNone() > 0 &&
         WriteClockMs() - input_ended_ms_ < owed_wait_ms_;
}

void Connection::WaitForOwedReplies(std::shared_ptr<OwedReplies> owed) {
  owed_ = std::move(owed);
}

void Connection::OweReplyWithin(int64_t seconds) {
  const int64_t ms =
      (seconds > 0 ? seconds : int64_t{kDefaultWriteTimeoutSeconds}) * 1000;
  if (ms > owed_wait_ms_) owed_wait_ms_ = ms;
}

void Connection::NoneOwed() {
  if (input_ended_.load(std::memory_order_seq_cst) && event_ != nullptr) {
    event_->Set();
  }
}

int64_t Connection::OwedDueInMs() const {
  if (!input_ended_.load(std::memory_order_relaxed) || owed_ == nullptr ||
      out_deadline_ms_.load(std::memory_order_relaxed) != 0 ||
      owed_->Owed() == 0) {
    return -1;
  }
  const int64_t left = input_ended_ms_ + owed_wait_ms_ - WriteClockMs();
  return left > 0 ? left : 0;
}

// Writes what is left of the pieces from `*first` on, advancing them:
// the count written by one call, or -1 (last error of the system).
long Connection::WriteOnce(WritePiece* pieces, int count, int* first) {
  while (*first < count && pieces[*first].count == 0) ++*first;
  if (*first >= count) return 0;
  long n;
  if (count - *first > 1 && Transport().sends_plain(this)) {
    plat::SendPiece send[plat::kMaxSendPieces];
    int used = 0;
    for (int i = *first; i < count && used < plat::kMaxSendPieces; ++i) {
      send[used++] = plat::SendPiece{pieces[i].bytes, pieces[i].count};
    }
    n = plat::SendPieces(socket_, send, used);
  } else {
    n = Transport().write(this, pieces[*first].bytes, pieces[*first].count);
  }
  if (n <= 0) return n;
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0 && *first < count) {
    WritePiece& p = pieces[*first];
    std::size_t take = std::min(left, p.count);
    p.bytes = static_cast<const char*>(p.bytes) + take;
    p.count -= take;
    left -= take;
    if (p.count == 0) ++*first;
  }
  return n;
}


long Connection::WritePieces(const WritePiece* given, int count,
                             int64_t give_up_seconds) {
  std::size_t total = 0;
  WritePiece pieces[plat::kMaxSendPieces];
  if (count < 0 || count > plat::kMaxSendPieces) return -1;
  for (int i = 0; i < count; ++i) {
    pieces[i] = given[i];
    total += given[i].count;
  }
  if (!HasFlags(KOX_SESS_ESTABLISHED)) {
    // Datagrams go out whole, one piece after the other.
    for (int i = 0; i < count; ++i) {
      long n = plat::SendTo(socket_, pieces[i].bytes, pieces[i].count,
                            target_address_.bytes,
                            plat::AddressLength(target_address_.bytes));
      if (n < 0) {
        last_error_ = plat::NetLastError();
        koxLog(1, "sockWrite Failed: %p %s %d", static_cast<void*>(this),
               target_text_, last_error_.load());
        return -1;
      }
    }
    last_activity_ = plat::Now();
    return static_cast<long>(total);
  }
  if (queues_output_) return QueueWrite(pieces, count, total, give_up_seconds);
  int first = 0;
  std::size_t left = total;
  // The clock is read only when a write finds no room: most writes go out
  // at once and never read it. A time without progress counts from the
  // first wait after the last progress (or after the start).
  int64_t last_progress = 0;
  bool progressed = true;
  const int64_t limit_ms =
      (give_up_seconds > 0 ? give_up_seconds : kDefaultWriteTimeoutSeconds) *
      1000;
  while (left > 0) {
    long n = WriteOnce(pieces, count, &first);
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
      progressed = true;
      continue;
    }
    if (n < 0) {
      int error = plat::NetLastError();
      if (error == plat::kNetWouldBlock) {
        // The peer is not reading. Wait for room, but not forever: the
        // caller holds the session mutex.
        const int64_t now = WriteClockMs();
        if (progressed) {
          last_progress = now;
          progressed = false;
        } else if (now - last_progress >= limit_ms) {
          TimeOutWrite(n, left, limit_ms);
          MarkInError("write timed out");
          return -1;
        }
        plat::OweWriteNotification(event_);
        plat::WaitWritable(socket_, kWriteRetryMs);
        continue;
      }
      LogWriteFailure(n, left);
      return -1;
    }
    LogWriteFailure(n, left);
    return -1;
  }
  last_activity_ = plat::Now();
  return static_cast<long>(total);
}

// A write whose peer took nothing for `limit_ms`, with `left` bytes
// unwritten (`n` the last write's result).
void Connection::TimeOutWrite(long n, std::size_t left, int64_t limit_ms) {
  last_error_ = plat::kNetTimedOut;
  koxLog(1,
         "sockWrite Failed: %p %s %d (rc = %ld, sfd = %d, lenleft "
         "= %ld) no progress for %ld seconds",
         static_cast<void*>(this), target_text_, plat::kNetTimedOut, n,
         socket_, static_cast<long>(left), static_cast<long>(limit_ms / 1000));
}

// A write that failed other than for want of room (`n` 0: the peer is
// gone), with `left` bytes unwritten.
void Connection::LogWriteFailure(long n, std::size_t left) {
  if (n == 0) {
    koxLog(1, "sockWrite disconnect: %s ", target_text_);
    return;
  }
  const int error = plat::NetLastError();
  last_error_ = error;
  koxLog(1,
         "sockWrite Failed: %p %s %d (rc = %ld, sfd = %d, lenleft = "
         "%ld)",
         static_cast<void*>(this), target_text_, error, n, socket_,
         static_cast<long>(left));
}

// Sets when waiting output gives up, `now_ms` being the time of the last
// progress (the write clock).
void Connection::ArmOutputDeadline(int64_t now_ms) {
  int64_t deadline = now_ms + out_give_up_ms_;
  if (slow_since_ms_ != 0) {
    deadline = std::min(deadline, slow_since_ms_ + out_give_up_ms_);
  }
  out_deadline_ms_.store(deadline, std::memory_order_relaxed);
}

// Write for a connection that queues its output: nothing waits for room.
long Connection::QueueWrite(WritePiece* pieces, int count, std::size_t total,
                            int64_t give_up_seconds) {
  // Cut off for the budget: the stream cannot go on.
  if (DropIfEvicted()) return -1;
  int first = 0;
  std::size_t left = total;
  // What waits goes first, as far as the socket takes it now: the bounds
  // below count only what it does not take.
  if (out_bytes_ > 0 && !FlushOutput()) return -1;
  if (out_bytes_ == 0) {
    // Nothing waits before this: the socket takes what it can now.
    while (left > 0) {
      const long n = WriteOnce(pieces, count, &first);
      if (n > 0) {
        left -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && plat::NetLastError() == plat::kNetWouldBlock) break;
      LogWriteFailure(n, left);
      return -1;
    }
    last_activity_ = plat::Now();
    if (left == 0) return static_cast<long>(total);
  } else if (out_bytes_ + total > kOutputBound) {
    // One frame larger than the bound may wait alone; a peer that lets
    // more pile up than that does not read.
    koxLog(1,
           "sockWrite Failed: %p %s: %ld bytes wait to go out and %ld more "
           "would pass %ld: the peer does not read",
           static_cast<void*>(this), target_text_,
           static_cast<long>(out_bytes_), static_cast<long>(total),
           static_cast<long>(kOutputBound));
    GiveUpOutput("output not read");
    return -1;
  }
  try {
    std::string rest;
    rest.reserve(left);
    for (int i = first; i < count; ++i) {
      rest.append(static_cast<const char*>(pieces[i].bytes), pieces[i].count);
    }
    out_.push_back(std::move(rest));
  } catch (const std::bad_alloc&) {
    // Part of the frame may be out already: the stream cannot go on.
    koxLog(1, "sockWrite Failed: %p %s: no memory for %ld bytes to send",
           static_cast<void*>(this), target_text_, static_cast<long>(left));
    GiveUpOutput("no memory for output");
    return -1;
  }
  const int64_t now = WriteClockMs();
  const bool waited = out_bytes_ > 0;
  out_bytes_ += left;
  held_bytes_.store(static_cast<int64_t>(out_bytes_),
                    std::memory_order_relaxed);
  // Listed before it is counted: an eviction meanwhile may miss these
  // bytes (this write then evicts), never find bytes it cannot cut.
  if (!waited) ListWaiting(now);
  const auto added = static_cast<int64_t>(left);
  if (g_waiting_output_bytes.fetch_add(added, std::memory_order_relaxed) +
          added >
      WaitingOutputBudget()) {
    EvictOverBudget(now);
    if (DropIfEvicted()) return -1;
  }
  out_give_up_ms_ =
      (give_up_seconds > 0 ? give_up_seconds : kDefaultWriteTimeoutSeconds) *
      1000;
  const bool armed = out_deadline_ms_.load(std::memory_order_relaxed) != 0;
  const bool turns_slow =
      slow_since_ms_ == 0 &&
      out_bytes_ > static_cast<uint64_t>(SlowReaderOutputSize());
  if (turns_slow) slow_since_ms_ = now;
  if (!armed) {
    ArmOutputDeadline(now);
  } else if (turns_slow) {
    // The time without progress runs on from the last progress.
    out_deadline_ms_.store(
        std::min(out_deadline_ms_.load(std::memory_order_relaxed),
                 slow_since_ms_ + out_give_up_ms_),
        std::memory_order_relaxed);
  }
  plat::OweWriteNotification(event_);
  return static_cast<long>(total);
}

void Connection::ListWaiting(int64_t now_ms) {
  progress_ms_.store(now_ms, std::memory_order_relaxed);
  std::lock_guard lock(g_waiting_mu);
  waiting_prev_ = nullptr;
  waiting_next_ = g_waiting_head;
  if (g_waiting_head != nullptr) g_waiting_head->waiting_prev_ = this;
  g_waiting_head = this;
  listed_ = true;
}

void Connection::EvictOverBudget(int64_t now_ms) {
  const int64_t budget = WaitingOutputBudget();
  std::lock_guard lock(g_waiting_mu);
  const int64_t held_all =
      g_waiting_output_bytes.load(std::memory_order_relaxed);
  int64_t over = held_all - g_evicted_bytes - budget;
  // Mostly one connection goes: the walk is made once for each.
  while (over > 0) {
    Connection* worst = nullptr;
    int64_t worst_since = 0;
    int64_t worst_bytes = 0;
    for (Connection* c = g_waiting_head; c != nullptr; c = c->waiting_next_) {
      if (c->evicted_.load(std::memory_order_relaxed)) continue;
      const int64_t since = c->progress_ms_.load(std::memory_order_relaxed);
      const int64_t bytes = c->held_bytes_.load(std::memory_order_relaxed);
      if (worst == nullptr || since < worst_since ||
          (since == worst_since && bytes > worst_bytes)) {
        worst = c;
        worst_since = since;
        worst_bytes = bytes;
      }
    }
    if (worst == nullptr) return;
    worst->Evict(now_ms, worst_since, worst_bytes, held_all, budget);
    over -= worst_bytes;
  }
}

// Cuts the connection off for the budget (under the list's lock, on any
// thread): only what the thread that drives it does not touch changes.
void Connection::Evict(int64_t now_ms, int64_t since_ms, int64_t bytes,
                       int64_t held_all, int64_t budget) {
  koxLog(1,
         "sockWrite Failed: %p %s: %lld bytes wait to go out, none taken for "
         "%lld ms, and the output waiting on all connections (%lld bytes) "
         "passes %lld: the peer reads too slowly",
         static_cast<void*>(this), target_text_, static_cast<long long>(bytes),
         static_cast<long long>(std::max<int64_t>(now_ms - since_ms, 0)),
         static_cast<long long>(held_all), static_cast<long long>(budget));
  evicted_charge_ = bytes;
  g_evicted_bytes += bytes;
  evicted_.store(true, std::memory_order_relaxed);
  MarkInError("output over the process's budget");
  // The thread that waits on it closes it.
  if (event_ != nullptr) event_->Set();
}

// A connection cut off for the budget drops its output (its line is
// logged and its error set): true then.
bool Connection::DropIfEvicted() {
  if (!evicted_.load(std::memory_order_relaxed)) return false;
  DropOutput();
  return true;
}

bool Connection::FlushOutput() {
  if (out_deadline_ms_.load(std::memory_order_relaxed) == 0) return true;
  if (DropIfEvicted()) return false;
  const auto slow_size = static_cast<uint64_t>(SlowReaderOutputSize());
  while (out_bytes_ > 0) {
    const std::string& front = out_.front();
    WritePiece piece{front.data() + out_at_, front.size() - out_at_};
    int first = 0;
    const long n = WriteOnce(&piece, 1, &first);
    if (n > 0) {
      out_at_ += static_cast<std::size_t>(n);
      out_bytes_ -= static_cast<std::size_t>(n);
      g_waiting_output_bytes.fetch_sub(n, std::memory_order_relaxed);
      if (out_at_ == front.size()) {
        out_.pop_front();
        out_at_ = 0;
      }
      if (out_bytes_ <= slow_size) slow_since_ms_ = 0;
      const int64_t now = WriteClockMs();
      held_bytes_.store(static_cast<int64_t>(out_bytes_),
                        std::memory_order_relaxed);
      progress_ms_.store(now, std::memory_order_relaxed);
      ArmOutputDeadline(now);
      last_activity_ = plat::Now();
      continue;
    }
    if (n < 0 && plat::NetLastError() == plat::kNetWouldBlock) {
      const int64_t now = WriteClockMs();
      if (now < out_deadline_ms_.load(std::memory_order_relaxed)) {
        plat::OweWriteNotification(event_);
        return true;
      }
      if (slow_since_ms_ != 0 && now - slow_since_ms_ >= out_give_up_ms_) {
        // Each small read is progress, but the peer never catches up.
        koxLog(1,
               "sockWrite Failed: %p %s: more than %lld bytes waited to go "
               "out for %ld seconds (%ld now): the peer reads too slowly",
               static_cast<void*>(this), target_text_,
               static_cast<long long>(slow_size),
               static_cast<long>((now - slow_since_ms_) / 1000),
               static_cast<long>(out_bytes_));
        GiveUpOutput("output read too slowly");
        return false;
      }
      TimeOutWrite(n, out_bytes_, out_give_up_ms_);
      GiveUpOutput("write timed out");
      return false;
    }
    LogWriteFailure(n, out_bytes_);
    GiveUpOutput("write failed");
    return false;
  }
  DropOutput();
  // After the peer's stream ended, the wait reads the connection once more
  // and finds the end (EndOfInput).
  if (input_ended_.load(std::memory_order_relaxed) && event_ != nullptr) {
    event_->Set();
  }
  return true;
}

int64_t Connection::OutputDueInMs() const {
  const int64_t deadline = out_deadline_ms_.load(std::memory_order_relaxed);
  if (deadline == 0) return -1;
  const int64_t now = WriteClockMs();
  return deadline > now ? deadline - now : 0;
}

void Connection::DropOutput() {
  if (listed_) {
    std::lock_guard lock(g_waiting_mu);
    if (waiting_prev_ != nullptr) {
      waiting_prev_->waiting_next_ = waiting_next_;
    } else {
      g_waiting_head = waiting_next_;
    }
    if (waiting_next_ != nullptr) waiting_next_->waiting_prev_ = waiting_prev_;
    waiting_prev_ = waiting_next_ = nullptr;
    listed_ = false;
    g_evicted_bytes -= evicted_charge_;
    evicted_charge_ = 0;
    // Within the lock, so that an eviction never sees the bytes counted
    // as going and as waiting at once.
    g_waiting_output_bytes.fetch_sub(static_cast<int64_t>(out_bytes_),
                                     std::memory_order_relaxed);
  }
  held_bytes_.store(0, std::memory_order_relaxed);
  out_.clear();
  out_at_ = 0;
  out_bytes_ = 0;
  slow_since_ms_ = 0;
  out_deadline_ms_.store(0, std::memory_order_relaxed);
}

// Drops the waiting output and marks the connection in error.
void Connection::GiveUpOutput(const char* reason) {
  DropOutput();
  MarkInError(reason);
}

long Connection::Write(const void* bytes, std::size_t count,
                       int64_t give_up_seconds) {
  WritePiece piece{bytes, count};
  return WritePieces(&piece, 1, give_up_seconds);
}

}  // namespace kox
