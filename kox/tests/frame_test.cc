// Tests of the wire frame: the frame-line check, the receive-ring parser,
// the frame writer, the headers and the message traces.
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/client.h"
#include "kox/frame.h"
#include "pds/pds.h"
#include "platform/time.h"
#include "post/post.h"
#include "request/login.h"
#include "session/session.h"
#include "sock/transport.h"
#include "testsupport/bus_helpers.h"

namespace kox {
namespace {

using test::FrameBytes;
using test::ReplyFrame;
using test::RequestFrame;
using test::TextPds;

struct SessionDeleter {
  void operator()(KoxSession* s) const { FreeSession(s); }
};
using SessionPtr = std::unique_ptr<KoxSession, SessionDeleter>;

SessionPtr NewRecord() { return SessionPtr(NewSessionRecord()); }

// Feeds `bytes` into the ring in chunks of at most `chunk` bytes, parsing
// after each as a waiting thread does. Returns the messages taken (in
// order) and the last parse result.
struct FeedResult {
  std::vector<KoxMessage*> messages;
  int last = 0;
  ~FeedResult() {
    for (KoxMessage* m : messages) koxMsgFree(m);
  }
};

void Feed(KoxSession* s, const std::string& bytes, std::size_t chunk,
          FeedResult* out) {
  std::size_t done = 0;
  int guard = 0;
  while (done < bytes.size() && ++guard < 100000) {
    std::size_t n = std::min(chunk, bytes.size() - done);
    done += (s)->rx.Feed(bytes.data() + done, n);
    int rc;
    while ((rc = s->ParseQueued()) == 1) {
    }
    out->last = rc;
    if (rc < 0) break;
  }
  while (KoxMessage* m = s->TakeMessage()) out->messages.push_back(m);
}

std::string Text(PDS* pds, const char* key) {
  char* text = nullptr;
  if (pds == nullptr || pdsGet_PCH(pds, key, &text) != 0) return "<none>";
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

// The writer's line is built by hand: it must be the printed line, byte
// for byte, at every digit count up to the largest sizes.
TEST(FrameLineTest, SameBytesAsThePrintedLine) {
  const std::size_t sizes[] = {0,         1,           9,
                               10,        99,          100,
                               8192,      123456789,   9999999999999999ul,
                               10000000000000000ul, SIZE_MAX};
  for (std::size_t header : sizes) {
    for (std::size_t data : sizes) {
      SCOPED_TRACE(std::to_string(header) + " " + std::to_string(data));
      char expected[kFrameLineSize];
      const int n = std::snprintf(expected, sizeof expected,
                                  "quarlo/1.0 %lu %lu\r\n",
                                  static_cast<unsigned long>(header),
                                  static_cast<unsigned long>(data));
      char line[kFrameLineSize];
      std::memset(line, 'x', sizeof line);
      ASSERT_EQ(FrameLine(line, header, data), static_cast<std::size_t>(n));
      EXPECT_STREQ(line, expected);
    }
  }
}

// A reply's status comes from what the parser read: the same answer as a
// lookup by key in the header, for every kind of "status" a peer sends.
TEST(ReplyStatusTest, SameAnswerAsALookupByKey) {
  using Put = void (*)(PDS*);
  const Put headers[] = {
      [](PDS* h) { pdsPut_INT(h, "status", 0); },
      [](PDS* h) { pdsPut_INT(h, "status", 7); },
      [](PDS* h) { pdsPut_INT(h, "status", -1); },
      [](PDS* h) { pdsPut_INT(h, "status", 2147483647); },
      [](PDS* h) { pdsPut_PCH(h, "status", "0"); },
      [](PDS* h) { pdsPut_F(h, "status", 0.0); },
      [](PDS* h) { pdsPut_VOID(h, "status", "", 0); },
      [](PDS*) {},
      [](PDS* h) {
        pdsPut_INT(h, "status", 3);
        pdsPut_INT(h, "status", 4);
      },
      [](PDS* h) {
        pdsPut_PCH(h, "status", "x");
        pdsPut_INT(h, "status", 4);
      },
  };
  for (const char* mtype : {"200", "2", "100", "300"}) {
    for (std::size_t i = 0; i < std::size(headers); ++i) {
      SCOPED_TRACE(std::string(mtype) + " case " + std::to_string(i));
      for (bool status_first : {false, true}) {
        PDS* header = pdsCreate();
        if (status_first) headers[i](header);
        pdsPut_PCH(header, "mtype", mtype);
        pdsPut_INT(header, "seq", 5);
        if (!status_first) headers[i](header);
        SessionPtr s = NewRecord();
        FeedResult got;
        Feed(s.get(), test::FrameBytes(header, nullptr), 4096, &got);
        ASSERT_EQ(got.messages.size(), 1u);
        int32_t expected = 0;
        const bool has = pdsGet_INT(header, "status", &expected) == 0;
        int32_t status = 0;
        EXPECT_EQ(ReplyStatus(got.messages[0], &status), has);
        if (has) {
          EXPECT_EQ(status, expected);
        }
        pdsDelete(header);
      }
    }
  }
}

TEST(CheckFrameLineTest, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    long result;
    int64_t header;
    int64_t data;
  };
  const Case cases[] = {
      {"fewer than 10 bytes", "quarlo/1.", 0, 0, 0},
      {"token only", "quarlo/1.0", 0, 0, 0},
      {"token and a blank", "quarlo/1.0 ", 0, 0, 0},
      {"wrong token", "quarlo/2.0 1 2\r\nx", -1, 0, 0},
      {"wrong token, short", "QUARLO/1.0", -1, 0, 0},
      {"line without a byte after LF", "quarlo/1.0 12 0\r\n", 0, 0, 0},
      {"line and one byte", "quarlo/1.0 12 0\r\nx", 17, 12, 0},
      {"tabs and no CR", "quarlo/1.0\t5\t7\nx", 15, 5, 7},
      {"no lengths", "quarlo/1.0\r\nx", 12, 0, 0},
      {"blank before CR", "quarlo/1.0 12 0 \r\nx", -1, 0, 0},
      {"letters are allowed", "quarlo/1.0 1 2ab\r\nx", 18, 1, 2},
      {"NUL in the line", std::string("quarlo/1.0 1 2\0\r\nx", 19), -1, 0, 0},
      {"largest frame allowed", "quarlo/1.0 268435000 435\r\nx", 26, 268435000,
       435},
      {"one byte over the frame limit", "quarlo/1.0 268435000 457\r\nx", -1, 0,
       0},
      {"header length over 32 bits", "quarlo/1.0 2147483648 0\r\nx", -1, 0, 0},
      {"data length far over", "quarlo/1.0 1 99999999999\r\nx", -1, 0, 0},
      {"leading zeros", "quarlo/1.0 0000000000012 0\r\nx", 28, 12, 0},
      {"two blanks between", "quarlo/1.0 12  3\r\nx", 18, 12, 3},
      {"nine digits each", "quarlo/1.0 100000000 100000000\r\nx", 32,
       100000000, 100000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t h = -7;
    int64_t d = -7;
    long rc =
        checkphead(c.bytes.data(), static_cast<long>(c.bytes.size()), &h, &d);
    EXPECT_EQ(rc, c.result);
    if (rc > 0) {
      EXPECT_EQ(h, c.header);
      EXPECT_EQ(d, c.data);
    }
  }
}

TEST(RingParserTest, EverySplitPointOfAFrameGivesTheSameMessage) {
  const std::string frame = RequestFrame("probe_cmd", 42, "value");
  for (std::size_t split = 0; split < frame.size(); ++split) {
    SCOPED_TRACE(split);
    SessionPtr s = NewRecord();
    FeedResult r;
    Feed(s.get(), frame.substr(0, split), frame.size(), &r);
    EXPECT_TRUE(r.messages.empty());
    Feed(s.get(), frame.substr(split), frame.size(), &r);
    ASSERT_EQ(r.messages.size(), 1u);
    KoxMessage* m = r.messages[0];
    EXPECT_STREQ(m->mtype, "100");
    EXPECT_STREQ(m->cmd, "probe_cmd");
    EXPECT_EQ(m->seq, 42);
    EXPECT_EQ(m->status, 0);
    EXPECT_EQ(m->session, s.get());
    EXPECT_EQ(Text(m->data, "a"), "value");
    EXPECT_EQ(s->rx.ring_read(), 0);
    EXPECT_EQ(s->rx.ring_write(), 0);
    EXPECT_EQ(s->rx.parse_state(), kParseLine);
  }
}

// What a received part is made of: its sizes and growth fields, its flags,
// its positions and its bytes with the NUL that follows them.
std::string PartShape(const PDS* p) {
  if (p == nullptr) return "none";
  return std::to_string(p->capacity) + "/" + std::to_string(p->used) + "/" +
         std::to_string(p->initial_size) + "/" +
         std::to_string(p->growth_step) + "/" +
         std::to_string(p->growth_count) + "/" + std::to_string(p->flags) +
         "/" + std::to_string(p->cursor - p->buffer) + "/" +
         std::to_string(p->write_end - p->buffer) + "/" +
         std::string(p->buffer, p->used + 1);
}

// A frame that is in the ring whole, and the same frame read so that each
// part is whole when it begins (split after its line or after its header),
// give parts of the same shape and hand back all they held of the
// incomplete-frames budget; a frame the budget cannot take breaks its
// stream whether it arrives whole or not.
TEST(RingParserTest, WholeAndSplitFramesGiveTheSameParts) {
  PDS* header_only = TextPds({{"mtype", "100"}, {"cmd", "bare"}});
  PDS* data = TextPds({{"k", "v"}});
  const std::string frames[] = {
      RequestFrame("probe_cmd", 42, "value"),
      ReplyFrame(0, 7),
      FrameBytes(header_only, nullptr),
      FrameBytes(nullptr, data),
  };
  pdsDelete(header_only);
  pdsDelete(data);
  const int64_t base = IncompleteFrameBytes();
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    const std::size_t line = frame.find('\n') + 1;
    int64_t header_length = 0;
    int64_t data_length = 0;
    ASSERT_EQ(checkphead(frame.data(), static_cast<long>(frame.size() + 1),
                         &header_length, &data_length),
              static_cast<long>(line));
    SessionPtr whole = NewRecord();
    FeedResult w;
    Feed(whole.get(), frame, frame.size(), &w);
    ASSERT_EQ(w.messages.size(), 1u);
    for (std::size_t split :
         {line, line + static_cast<std::size_t>(header_length)}) {
      SCOPED_TRACE(split);
      SessionPtr s = NewRecord();
      FeedResult r;
      Feed(s.get(), frame.substr(0, split), frame.size(), &r);
      Feed(s.get(), frame.substr(split), frame.size(), &r);
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_EQ(PartShape(r.messages[0]->header),
                PartShape(w.messages[0]->header));
      EXPECT_EQ(PartShape(r.messages[0]->data), PartShape(w.messages[0]->data));
      EXPECT_STREQ(r.messages[0]->mtype, w.messages[0]->mtype);
      EXPECT_EQ(r.messages[0]->seq, w.messages[0]->seq);
    }
    EXPECT_EQ(IncompleteFrameBytes(), base);
  }

  test::LogCapture log;
  ASSERT_TRUE(SetIncompleteFramesBudget(1024));
  const std::string big =
      RequestFrame("big", 1, std::string(2000, 'v').c_str());
  for (std::size_t chunk : {big.size(), std::size_t{100}}) {
    SCOPED_TRACE(chunk);
    SessionPtr s = NewRecord();
    FeedResult r;
    Feed(s.get(), big, chunk, &r);
    EXPECT_EQ(r.last, -1);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(HasFlags(s.get(), KOX_SESS_ERROR));
  }
  EXPECT_EQ(log.Count("incomplete frames would hold more than 1024 bytes"), 2);
  EXPECT_EQ(IncompleteFrameBytes(), base);
  ASSERT_TRUE(SetIncompleteFramesBudget(kDefaultIncompleteFramesBudget));
}

TEST(RingParserTest, StreamsOfFramesAcrossTheRingEndInAnyChunkSize) {
  std::string stream;
  std::vector<std::string> values;
  for (int i = 0; i < 60; ++i) {
    values.push_back(std::string(static_cast<std::size_t>(37 * i + 5),
                                 static_cast<char>('a' + i % 26)));
    stream += i % 2 == 0 ? RequestFrame("c", i, values.back().c_str())
                         : ReplyFrame(i % 5, i, values.back().c_str());
  }
  for (std::size_t chunk : {1u, 7u, 300u, 4096u, 8191u, 8192u}) {
    SCOPED_TRACE(chunk);
    SessionPtr s = NewRecord();
    FeedResult r;
    Feed(s.get(), stream, chunk, &r);
    EXPECT_EQ(r.last, 0);
    ASSERT_EQ(r.messages.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      KoxMessage* m = r.messages[i];
      EXPECT_EQ(m->seq, static_cast<int>(i));
      if (i % 2 == 0) {
        EXPECT_STREQ(m->mtype, "100");
        EXPECT_EQ(Text(m->data, "a"), values[i]);
      } else {
        EXPECT_STREQ(m->mtype, "200");
        EXPECT_EQ(m->status, static_cast<int>(i % 5));
        EXPECT_EQ(Text(m->data, "v"), values[i]);
      }
    }
  }
}

// A request frame "first" of exactly `size` bytes.
std::string FrameOfSize(std::size_t size) {
  PDS* h = TextPds({{"mtype", "100"}, {"cmd", "first"}});
  PDS* d = pdsCreate();
  std::string frame;
  for (std::size_t n = size; n > 0; --n) {
    pdsReset(d);
    pdsPut_VOID(d, "pad", std::string(n, 'p').data(), n);
    frame = FrameBytes(h, d);
    if (frame.size() <= size) break;
  }
  pdsDelete(h);
  pdsDelete(d);
  return frame;
}

TEST(RingParserTest, LineReachingTheRingEndMovesToTheStart) {
  // A first frame that leaves exactly 5 bytes of room, then a frame whose
  // line starts in those 5 bytes.
  const std::string second = RequestFrame("second", 2);
  const std::string first = FrameOfSize(kRingSize - 5);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kRingSize - 5));

  SessionPtr s = NewRecord();
  std::string bytes = first + second.substr(0, 5);
  ASSERT_EQ((s.get())->rx.Feed(bytes.data(), bytes.size()), bytes.size());
  EXPECT_EQ(s->ParseQueued(), 1);
  EXPECT_EQ(s->ParseQueued(), 0);
  EXPECT_EQ(s->rx.ring_read(), 0);
  EXPECT_EQ(s->rx.ring_write(), 5);
  std::string rest = second.substr(5);
  ASSERT_EQ((s.get())->rx.Feed(rest.data(), rest.size()), rest.size());
  EXPECT_EQ(s->ParseQueued(), 1);
  KoxMessage* m1 = s->TakeMessage();
  KoxMessage* m2 = s->TakeMessage();
  ASSERT_NE(m2, nullptr);
  EXPECT_STREQ(m1->cmd, "first");
  EXPECT_STREQ(m2->cmd, "second");
  koxMsgFree(m1);
  koxMsgFree(m2);
}

TEST(RingParserTest, HeaderFieldsAndEdgeCases) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* mtype;
    const char* cmd;
    int status;
    int seq;
    uint64_t data_used;
  };
  PDS* no_mtype = TextPds({{"cmd", "x"}});
  PDS* reply_no_status = TextPds({{"mtype", "200"}});
  pdsPut_INT(reply_no_status, "seq", 9);
  PDS* odd = TextPds({{"mtype", "777777777777"}});
  PDS* twelve = pdsCreate();
  pdsPut_PCH(twelve, "k", "12345");  // 1+1 + 1+1 + 1+1 + 6 = 12 bytes
  const Case cases[] = {
      {"header without mtype", FrameBytes(no_mtype, nullptr), "???", nullptr, 0,
       -1, 0},
      {"reply without status", FrameBytes(reply_no_status, nullptr), "200",
       nullptr, -1, 9, 0},
      {"other mtype kept to 7 characters", FrameBytes(odd, nullptr), "7777777",
       nullptr, 0, -1, 0},
      {"12-byte header, no data", FrameBytes(twelve, nullptr), "???", nullptr,
       0, -1, 0},
  };
  ASSERT_EQ(twelve->used, 12u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPtr s = NewRecord();
    FeedResult r;
    Feed(s.get(), c.bytes + "quarlo/1.0", 1 << 20, &r);
    ASSERT_EQ(r.messages.size(), 1u);
    KoxMessage* m = r.messages[0];
    EXPECT_STREQ(m->mtype, c.mtype);
    EXPECT_EQ(m->cmd == nullptr ? "" : std::string(m->cmd),
              c.cmd == nullptr ? "" : c.cmd);
    EXPECT_EQ(m->status, c.status);
    EXPECT_EQ(m->seq, c.seq);
    ASSERT_NE(m->data, nullptr);
    EXPECT_EQ(m->data->used, c.data_used);
    EXPECT_EQ(r.last, 0);
  }
  pdsDelete(no_mtype);
  pdsDelete(reply_no_status);
  pdsDelete(odd);
  pdsDelete(twelve);
}

// One element as the writers lay it out: key, type text, size text (each
// with its NUL), then the data bytes.
std::string Element(const std::string& key, int type, const std::string& data,
                    const char* size_text = nullptr) {
  std::string size = size_text != nullptr ? size_text
                                          : std::to_string(data.size());
  return key + '\0' + std::to_string(type) + '\0' + size + '\0' + data;
}

// The record's header fields and the header's last error as the PDS
// readers give them, read in the parser's order.
struct HeaderReading {
  std::string mtype;
  std::string cmd;  // "<null>" when none
  int seq;
  int status;
  int last_error;
};

HeaderReading ReadByLookup(PDS* header) {
  HeaderReading r{"???", "<null>", -1, 0, 0};
  char mtype[sizeof KoxMessage{}.mtype];
  if (pdsGet_RGCH(header, "mtype", mtype, sizeof mtype) == 0) r.mtype = mtype;
  int32_t value = 0;
  if (pdsGet_INT(header, "seq", &value) == 0) r.seq = value;
  if (r.mtype[0] == '1') {
    char* cmd = nullptr;
    if (pdsGet_PCH(header, "cmd", &cmd) == 0 && cmd != nullptr) r.cmd = cmd;
    std::free(cmd);
  } else if (r.mtype[0] == '2') {
    r.status = pdsGet_INT(header, "status", &value) == 0 ? value : -1;
  }
  r.last_error = header->last_error;
  return r;
}

// Every header, well formed or not, gives the record the fields and the
// header the last error that the PDS readers give: hand-made elements
// (repeated keys, wrong types, empty values, sizes that lie, keys cut at
// the end, number texts the writers never make) and seeded mutations of
// request, reply and post headers.
TEST(RingParserTest, HeaderFieldsMatchThePdsReaders) {
  const std::string request = Element("mtype", PDS_PCH, std::string("100", 4)) +
                              Element("cmd", PDS_PCH, std::string("post", 5)) +
                              Element("seq", PDS_I, std::string("4711", 5)) +
                              Element("addr", PDS_PCH, std::string("", 1));
  const std::string reply = Element("mtype", PDS_PCH, std::string("200", 4)) +
                            Element("status", PDS_I, std::string("3", 2)) +
                            Element("seq", PDS_I, std::string("12", 3));
  std::vector<std::string> headers = {
      request,
      reply,
      Element("seq", PDS_I, std::string("7", 2)) + request,
      Element("mtype", PDS_PCH, std::string("200", 4)) + request,
      Element("mtype", PDS_VOID, "100") + request,
      Element("mtype", PDS_PDS, "1") + reply,
      Element("mtype", PDS_PCH, "") + request,
      Element("mtype", PDS_I, std::string("1", 2)) +
          Element("cmd", PDS_PCH, "") + Element("cmd", PDS_PCH, "x"),
      Element("mtype", PDS_PCH, std::string("2", 2)) +
          Element("seq", PDS_PCH, std::string("5", 2)) +
          Element("status", PDS_I, ""),
      Element("mtype", PDS_PCH, std::string("2", 2)) +
          Element("seq", PDS_I, std::string(" -42", 5)) +
          Element("status", PDS_I, std::string("99999999999", 12)),
      Element("mtype", PDS_PCH, std::string("2", 2)) +
          Element("seq", PDS_I, std::string("123456789", 10)) +
          Element("status", PDS_I, std::string("12a", 4)),
      Element("mtype", PDS_PCH, std::string("1", 2)) +
          Element("seq", PDS_I, "17") + Element("cmd", PDS_PCH, "abc", "-1"),
      Element("mtype", PDS_PCH, std::string("1", 2)) +
          Element("cmd", PDS_PCH, "abc", "900"),
      Element("mtype", PDS_PCH, std::string("1", 2)) + std::string("cm"),
      Element("mtype", PDS_PCH, std::string("1", 2)) + std::string("cmd"),
      Element("mtype", PDS_PCH, std::string("1", 2)) + std::string("cmd\0", 4),
      Element("mtypeX", PDS_PCH, std::string("1", 2)) + reply,
      std::string("\0\0\0", 3) + reply,
      Element("mtype", PDS_PCH, "7777777777") + Element("seq", PDS_I, "0"),
      // The start every writer of this library gives, and near ones.
      Element("mtype", PDS_PCH, "100") +
          Element("cmd", PDS_PCH, std::string("a_longer_command", 17)) +
          Element("seq", PDS_I, std::string("99", 3)),
      Element("mtype", PDS_PCH, std::string("100", 4)) +
          Element("cmd", PDS_PCH, "") + Element("seq", PDS_I, ""),
      Element("mtype", PDS_PCH, std::string("100", 4), "04") + request,
      std::string("mtype\0" "07\0" "4\0" "200\0", 14) + reply,
      Element("mtype", PDS_PCH, std::string("200", 4)) +
          Element("status", PDS_I, std::string("-3", 3)) +
          Element("seq", PDS_I, std::string("12", 3), "30"),
      Element("mtype", PDS_PCH, std::string("200", 4)) +
          Element("status", PDS_PCH, std::string("3", 2)) +
          Element("seq", PDS_I, std::string("12", 3)),
      Element("mtype", PDS_PCH, std::string("100", 4)) +
          Element("seq", PDS_I, std::string("12", 3)) +
          Element("cmd", PDS_PCH, std::string("get", 4)),
  };
  uint32_t seed = 20261214;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const char kBytes[] = {'\0', '1', '2', '9', '-', ' ', 'a', '\xff', '0', '3'};
  const std::string bases[] = {request, reply, headers[2]};
  for (int i = 0; i < 1500; ++i) {
    std::string h = bases[i % 3];
    for (int k = 1 + static_cast<int>(next() % 3); k > 0; --k) {
      h[next() % h.size()] = kBytes[next() % sizeof kBytes];
    }
    if (i % 5 == 0) h.resize(1 + next() % h.size());
    headers.push_back(h);
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    SCOPED_TRACE("header " + std::to_string(i));
    const std::string& h = headers[i];
    SessionPtr s = NewRecord();
    FeedResult r;
    Feed(s.get(),
         "quarlo/1.0 " + std::to_string(h.size()) + " 0\r\n" + h + "quarlo/1.0",
         1 << 20, &r);
    ASSERT_EQ(r.messages.size(), 1u);
    KoxMessage* m = r.messages[0];
    ASSERT_NE(m->header, nullptr);
    const HeaderReading got{m->mtype, m->cmd != nullptr ? m->cmd : "<null>",
                            m->seq, m->status, m->header->last_error};
    const HeaderReading want = ReadByLookup(m->header);
    EXPECT_EQ(got.mtype, want.mtype);
    EXPECT_EQ(got.cmd, want.cmd);
    EXPECT_EQ(got.seq, want.seq);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.last_error, want.last_error);
    // The exchange's reading of the status answers as the number reader.
    int32_t status = 0;
    const bool has_status = ReplyStatus(m, &status);
    int32_t looked_up = 0;
    ASSERT_EQ(has_status,
              pdsGet_INT(m->header, "status", &looked_up) == PDS_ERR_NONE);
    if (has_status) {
      EXPECT_EQ(status, looked_up);
    }
  }
}

// A header that does not start as the writers' does is walked element by
// element, each key's length found by a scan of its first eight bytes as
// one word: a key of any length, its NUL at any place in the word or past
// it, of bytes next to those a word scan mistakes for a NUL (0x01, 0x80),
// is stepped over whole, and the reply's fields after it are read.
TEST(RingParserTest, TheHeaderWalkStepsOverKeysOfEveryLength) {
  const std::string reply = Element("mtype", PDS_PCH, std::string("200", 4)) +
                            Element("status", PDS_I, std::string("3", 2)) +
                            Element("seq", PDS_I, std::string("12", 3));
  for (std::size_t length = 0; length <= 17; ++length) {
    for (const char fill : {'\x01', '\x80', '\xff', 'k'}) {
      SCOPED_TRACE(std::to_string(length) + " bytes of " +
                   std::to_string(static_cast<unsigned char>(fill)));
      const std::string h =
          Element(std::string(length, fill), PDS_PCH, std::string("\x01", 2)) +
          reply;
      SessionPtr s = NewRecord();
      FeedResult r;
      Feed(s.get(),
           "quarlo/1.0 " + std::to_string(h.size()) + " 0\r\n" + h +
               "quarlo/1.0",
           1 << 20, &r);
      ASSERT_EQ(r.messages.size(), 1u);
      const KoxMessage* m = r.messages[0];
      EXPECT_STREQ(m->mtype, "200");
      EXPECT_EQ(m->status, 3);
      EXPECT_EQ(m->seq, 12);
    }
  }
}

TEST(RingParserTest, BadInputMarksTheSessionInError) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string good = RequestFrame("c", 1);
  const Case cases[] = {
      {"wrong token", "quarlo/9.9 1 1\r\nab"},
      {"illegal character", "quarlo/1.0 1 1;\r\nab"},
      {"length over 32 bits", "quarlo/1.0 4294967308 0\r\nab"},
      {"line filling the ring", "quarlo/1.0 1" + std::string(9000, '1')},
      {"garbage after a good frame", good + "GET / HTTP/1.0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPtr s = NewRecord();
    FeedResult r;
    Feed(s.get(), c.bytes, 1000, &r);
    EXPECT_EQ(r.last, -1);
    EXPECT_TRUE(HasFlags(s.get(), KOX_SESS_ERROR));
    // Bytes of the bad line stay unconsumed.
    EXPECT_NE(s->rx.ring_read(), s->rx.ring_write());
  }
}

TEST(CheckFrameLineTest, TheFrameLimitIsASetting) {
  int64_t h = 0;
  int64_t d = 0;
  const std::string largest = "quarlo/1.0 2147483647 0\r\nx";
  EXPECT_EQ(checkphead(largest.data(), 26, &h, &d), -1);
  ASSERT_TRUE(SetMaxFrameSize(int64_t{1} << 32));
  EXPECT_EQ(checkphead(largest.data(), 26, &h, &d), 25);
  EXPECT_EQ(h, 2147483647);
  // Below 1 KiB a limit would refuse ordinary frames.
  EXPECT_FALSE(SetMaxFrameSize(1023));
  ASSERT_TRUE(SetMaxFrameSize(kDefaultMaxFrameSize));
  EXPECT_EQ(MaxFrameSize(), kDefaultMaxFrameSize);
}

TEST(RingParserTest, MemoryFollowsTheBytesThatArriveNotTheClaim) {
  ASSERT_TRUE(SetMaxFrameSize(int64_t{1} << 32));
  SessionPtr s = NewRecord();
  std::string line = "quarlo/1.0 2000000000 2000000000\r\n";
  std::string bytes = line + std::string(5000, 'h');
  FeedResult r;
  Feed(s.get(), bytes, 8192, &r);
  EXPECT_EQ(r.last, 0);
  ASSERT_NE(s->rx.in_progress(), nullptr);
  EXPECT_EQ(s->rx.in_progress()->header->used, 5000u);
  EXPECT_LE(s->rx.in_progress()->header->capacity, 16384u);
  // Nothing is held yet for the data part that has not begun to arrive.
  const PDS* data = s->rx.in_progress()->data;
  EXPECT_TRUE(data == nullptr || data->capacity <= 1024u);
  EXPECT_EQ(s->rx.expected(), 2000000000u - 5000u);
  ASSERT_TRUE(SetMaxFrameSize(kDefaultMaxFrameSize));
}

// The frames still arriving on every receiver share one budget: a growth
// that does not fit falls back to the bytes that arrived, a frame that
// cannot fit breaks its own stream with one log line, and completed or
// dropped frames give their bytes back.
TEST(RingParserTest, IncompleteFramesShareOneBudget) {
  test::LogCapture log;
  const int64_t base = IncompleteFrameBytes();
  ASSERT_TRUE(SetIncompleteFramesBudget(60000));
  const std::string big =
      RequestFrame("big", 1, std::string(40000, 'v').c_str());
  SessionPtr a = NewRecord();
  SessionPtr b = NewRecord();
  SessionPtr c = NewRecord();
  FeedResult ra;
  FeedResult rb;
  FeedResult rc;
  Feed(a.get(), big.substr(0, 30000), 8192, &ra);
  // Doubling b's buffer would pass the budget; it grows by what arrives.
  Feed(b.get(), big.substr(0, 25000), 8192, &rb);
  EXPECT_EQ(ra.last, 0);
  EXPECT_EQ(rb.last, 0);
  EXPECT_GT(IncompleteFrameBytes() - base, 55000);
  EXPECT_LE(IncompleteFrameBytes() - base, 60000);
  // A small frame still fits and holds nothing once complete.
  const int64_t held = IncompleteFrameBytes();
  Feed(c.get(), RequestFrame("small", 2), 8192, &rc);
  ASSERT_EQ(rc.messages.size(), 1u);
  EXPECT_EQ(IncompleteFrameBytes(), held);
  // b's next bytes do not fit: its stream breaks, the others go on.
  Feed(b.get(), big.substr(25000, 8000), 8192, &rb);
  EXPECT_EQ(rb.last, -1);
  EXPECT_TRUE(HasFlags(b.get(), KOX_SESS_ERROR));
  EXPECT_FALSE(HasFlags(a.get(), KOX_SESS_ERROR));
  EXPECT_EQ(log.Count("illegal frame from"), 1);
  EXPECT_EQ(log.Count("incomplete frames would hold more than 60000 bytes"), 1);
  b.reset();
  Feed(a.get(), big.substr(30000), 8192, &ra);
  ASSERT_EQ(ra.messages.size(), 1u);
  EXPECT_EQ(Text(ra.messages[0]->data, "a"), std::string(40000, 'v'));
  EXPECT_EQ(IncompleteFrameBytes(), base);
  ASSERT_TRUE(SetIncompleteFramesBudget(kDefaultIncompleteFramesBudget));
}

// Both sizes are read from the environment the first time they are asked
// for (a child process that starts fresh); text that is not a size of at
// least 1 KiB leaves the default.
TEST(CheckFrameLineTest, SizesFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [](const char* frame, const char* budget) {
    setenv("KOX_MAX_FRAME_SIZE", frame, 1);
    setenv("KOX_MAX_INCOMPLETE_FRAMES_SIZE", budget, 1);
    std::fprintf(stderr, "sizes %lld %lld\n",
                 static_cast<long long>(MaxFrameSize()),
                 static_cast<long long>(IncompleteFramesBudget()));
    std::exit(0);
  };
  EXPECT_EXIT(child("4096", "8192"), ::testing::ExitedWithCode(0),
              "sizes 4096 8192");
  EXPECT_EXIT(child("1023", "12x"), ::testing::ExitedWithCode(0),
              "sizes 268435456 1073741824");
  EXPECT_FALSE(SetIncompleteFramesBudget(1023));
  EXPECT_FALSE(SetIncompleteFramesBudget((int64_t{1} << 40) + 1));
  EXPECT_EQ(IncompleteFramesBudget(), kDefaultIncompleteFramesBudget);
}

TEST(RingParserTest, RawSessionQueuesEveryReadAsOneChunk) {
  SessionPtr s = NewRecord();
  ASSERT_EQ(koxSessionSet(s.get(), KOX_SESSION_OPTION_RAW, 1), 0);
  EXPECT_EQ(koxSessionSet(s.get(), 2, 1), 3);
  const std::string chunk("\x01\x02hello\x00z", 9);
  FeedResult r;
  Feed(s.get(), chunk, chunk.size(), &r);
  Feed(s.get(), "second", 100, &r);
  ASSERT_EQ(r.messages.size(), 2u);
  KoxMessage* m = r.messages[0];
  EXPECT_STREQ(m->mtype, "3");
  EXPECT_EQ(m->seq, 0);
  EXPECT_EQ(m->header, nullptr);
  void* raw = nullptr;
  size_t length = 0;
  ASSERT_EQ(koxMsgGetRaw(m, &raw, &length), 0);
  EXPECT_EQ(std::string(static_cast<char*>(raw), length), chunk);
  std::free(raw);
  ASSERT_EQ(koxSessionSet(s.get(), KOX_SESSION_OPTION_RAW, 0), 0);
  EXPECT_EQ(koxMsgGetRaw(m, &raw, &length), 3);
}

// The table of tracked requests answers as a plain map does, after every
// registration and release: on records as the allocator hands them out and
// on records side by side, through growth and shrinking, in the order they
// came, newest first and at random. Every route released is released once.
TEST(MessageTest, TrackedRequestsAnswerAsAPlainMapDoes) {
  std::vector<KoxMessage*> records;
  for (int i = 0; i < 3000; ++i) records.push_back(koxMsgNew());
  std::vector<KoxMessage> side_by_side(3000);
  for (KoxMessage& m : side_by_side) records.push_back(&m);
  std::shared_ptr<ReplyRoute> routes[3] = {
      std::make_shared<ReplyRoute>(nullptr),
      std::make_shared<ReplyRoute>(nullptr),
      std::make_shared<ReplyRoute>(nullptr)};
  std::unordered_map<const KoxMessage*, ReplyRoute*> plain;
  std::mt19937 random(60);
  const auto agrees = [&](const KoxMessage* m) {
    auto it = plain.find(m);
    return RouteOf(m).get() == (it != plain.end() ? it->second : nullptr);
  };
  const auto track = [&](const KoxMessage* m) {
    std::shared_ptr<ReplyRoute>& route = routes[random() % 3];
    ASSERT_TRUE(TrackRequest(m, route));
    plain[m] = route.get();
  };
  const auto forget = [&](const KoxMessage* m) {
    ForgetRequest(m);
    plain.erase(m);
  };
  const auto check = [&](const KoxMessage* m) {
    ASSERT_TRUE(agrees(m));
    // And a few others at random.
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(agrees(records[random() % records.size()]));
    }
  };
  const auto check_all = [&] {
    for (const KoxMessage* m : records) ASSERT_TRUE(agrees(m));
  };
  std::vector<KoxMessage*> order = records;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (KoxMessage* m : order) {
      track(m);
      check(m);
    }
    check_all();
    switch (round) {
      case 0:  // oldest first
        break;
      case 1:  // newest first
        std::reverse(order.begin(), order.end());
        break;
      default:
        std::shuffle(order.begin(), order.end(), random);
        break;
    }
    // Half of them, then some again, then all.
    for (std::size_t i = 0; i < order.size() / 2; ++i) {
      forget(order[i]);
      check(order[i]);
    }
    for (std::size_t i = 0; i < order.size() / 4; ++i) {
      track(order[i]);
      check(order[i]);
    }
    check_all();
    for (KoxMessage* m : order) {
      forget(m);
      check(m);
    }
    check_all();
    EXPECT_TRUE(plain.empty());
  }
  // Forgetting what is not tracked changes nothing.
  ForgetRequest(records[0]);
  EXPECT_EQ(RouteOf(records[0]), nullptr);
  for (const std::shared_ptr<ReplyRoute>& route : routes) {
    EXPECT_EQ(route.use_count(), 1);
  }
  for (int i = 0; i < 3000; ++i) koxMsgFree(records[i]);
}

TEST(MessageTest, PdsICreateAndRecordRelease) {
  PDS* small = pdsICreate(10);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->capacity, 1024u);
  EXPECT_EQ(small->used, 10u);
  EXPECT_EQ(small->write_end, small->buffer + 10);
  EXPECT_EQ(small->cursor, small->buffer);
  pdsDelete(small);
  PDS* big = pdsICreate(5000);
  EXPECT_EQ(big->capacity, 5000u);
  pdsDelete(big);
  koxMsgFree(nullptr);
  KoxMessage* m = koxMsgNew();
  ASSERT_NE(m, nullptr);
  m->cmd = static_cast<char*>(std::malloc(4));
  m->header = pdsCreate();
  koxMsgFree(m);  // released by the sanitizer build's leak check
}

// A thread keeps the records it releases for its next ones, up to a burst
// of them, and each comes back zeroed; what a thread keeps goes back to the
// heap when it ends (the sanitizer build's leak check sees any left).
TEST(MessageTest, ReleasedRecordsComeBackZeroed) {
  std::thread([] {
    EXPECT_EQ(KeptMessageRecords(), 0);
    std::vector<KoxMessage*> made;
    for (int i = 0; i < kKeptMessageRecords + 8; ++i) {
      KoxMessage* m = koxMsgNew();
      ASSERT_NE(m, nullptr);
      std::memset(static_cast<void*>(m), 0x5a, sizeof *m);
      m->header = pdsCreate();
      m->data = nullptr;
      m->cmd = strdup("work");
      made.push_back(m);
    }
    for (KoxMessage* m : made) koxMsgFree(m);
    EXPECT_EQ(KeptMessageRecords(), kKeptMessageRecords);
    KoxMessage* again = koxMsgNew();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(KeptMessageRecords(), kKeptMessageRecords - 1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(again);
    EXPECT_EQ(std::count(bytes, bytes + sizeof *again, 0),
              static_cast<long>(sizeof *again));
    koxMsgFree(again);
  }).join();
}

// --- frame writer ---------------------------------------------------------

// Records every write of the session's transport instead of sending.
std::vector<std::string>* g_writes = nullptr;
long RecordWrite(Connection*, const void* bytes, std::size_t count) {
  g_writes->emplace_back(static_cast<const char*>(bytes), count);
  return static_cast<long>(count);
}
long FailWrite(Connection*, const void*, std::size_t) {
  plat::SetNetLastError(plat::kNetConnectionReset);
  return -1;
}

class FrameWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_writes = &writes_;
    Transport().write = RecordWrite;
    s_ = NewRecord();
    SetFlags(s_.get(), KOX_SESS_ESTABLISHED | KOX_SESS_CONNECTED);
  }
  void TearDown() override {
    s_.reset();
    ResetSessionHooks();
    ResetClientState();
    g_writes = nullptr;
  }
  // A PDS of `size` bytes (the writer does not look inside).
  static PDS* PdsOfSize(std::size_t size) {
    return pdsSet(std::string(size, 'x').data(), size);
  }

  std::vector<std::string> writes_;
  SessionPtr s_;
};

// A frame that fits the 8192-byte stage goes out in one write; a larger one
// as its pieces (line, header, data) without copying them, which the plain
// transport gathers into one system call.
TEST_F(FrameWriterTest, WritePathsAround8192Bytes) {
  struct Case {
    const char* name;
    int line_and_header;  // total of the frame line and the header
    std::size_t data;
    std::vector<std::size_t> writes;  // 0 stands for "the line alone"
  };
  const Case cases[] = {
      {"all in one write", 8000, 192, {8192}},
      {"line and header exactly 8192, no data", 8192, 0, {8192}},
      {"one data byte more: line, header, data", 8192, 1, {0, 0, 1}},
      {"larger frames go out in pieces", 4000, 10000, {0, 0, 10000}},
      {"header too large: line alone, then header", 8193, 0, {0, 0}},
      {"header too large with data: three writes", 9000, 100, {0, 0, 100}},
  };
  // A write of the test's own is never bypassed by a gathering one.
  EXPECT_FALSE(Transport().sends_plain(&s_->conn));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line "quarlo/1.0 H D\r\n" is 14 bytes plus the digits.
    std::size_t line_guess = 0;
    for (std::size_t digits = 1; digits < 10; ++digits) {
      line_guess = 14 + digits + std::to_string(c.data).size();
      std::size_t h = static_cast<std::size_t>(c.line_and_header) - line_guess;
      if (std::to_string(h).size() == digits) break;
    }
    PDS* header = PdsOfSize(c.line_and_header - line_guess);
    PDS* data = c.data != 0 ? PdsOfSize(c.data) : nullptr;
    std::string expected = FrameBytes(header, data);
    ASSERT_EQ(expected.size() - (data != nullptr ? data->used : 0),
              static_cast<std::size_t>(c.line_and_header));
    writes_.clear();
    EXPECT_EQ(koxISend(s_.get(), header, data), 0);
    ASSERT_EQ(writes_.size(), c.writes.size());
    std::string joined;
    for (std::size_t i = 0; i < writes_.size(); ++i) {
      joined += writes_[i];
      if (c.writes[i] != 0) {
        EXPECT_EQ(writes_[i].size(), c.writes[i]);
      }
    }
    if (c.writes.size() > 1 && c.writes[0] == 0) {
      EXPECT_EQ(writes_[0], expected.substr(0, line_guess));
    }
    EXPECT_EQ(joined, expected);
    pdsDelete(header);
    pdsDelete(data);
  }
}

TEST_F(FrameWriterTest, FailuresGiveStatus2) {
  PDS* header = TextPds({{"mtype", "100"}});
  Transport().write = FailWrite;
  EXPECT_EQ(koxISend(s_.get(), header, nullptr), 2);
  EXPECT_EQ(s_->conn.last_error(), plat::kNetConnectionReset);
  // With the error code set, nothing more is written.
  Transport().write = RecordWrite;
  EXPECT_EQ(koxISend(s_.get(), header, nullptr), 2);
  EXPECT_TRUE(writes_.empty());
  EXPECT_EQ(koxISend(nullptr, header, nullptr), 2);
  pdsDelete(header);
}

// A failed write names the kind of frame: one past the stage in its line
// and header, one past it with its data, or one that fits it.
TEST_F(FrameWriterTest, AFailedWriteNamesTheKindOfFrame) {
  struct Case {
    std::size_t header;
    std::size_t data;
    const char* kind;
  };
  // The line "quarlo/1.0 H D\r\n" is 14 bytes plus the digits.
  const Case cases[] = {
      {100, 0, "[single buffer]"},
      {100, 8071, "[single buffer]"},  // the frame is 8192 bytes
      {100, 8072, "[full buffer]"},
      {8173, 0, "[single buffer]"},  // line and header are 8192 bytes
      {8174, 0, "[large header framing]"},
      {9000, 100, "[large header framing]"},
  };
  Transport().write = FailWrite;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    PDS* header = PdsOfSize(c.header);
    PDS* data = c.data != 0 ? PdsOfSize(c.data) : nullptr;
    const std::string total = std::to_string(FrameBytes(header, data).size());
    s_->conn.SetLastError(0);
    for (int level : {1, 2}) {
      test::LogCapture log(level);
      EXPECT_EQ(koxISend(s_.get(), header, data), 2);
      s_->conn.SetLastError(0);
      const std::string line = "test: koxISend: failed to write " + total +
                               " bytes (rc=-1) " + c.kind + "\n";
      EXPECT_EQ(log.Count(line), level == 2 ? 1 : 0) << log.Text();
    }
    pdsDelete(header);
    pdsDelete(data);
  }
}

TEST_F(FrameWriterTest, ShowRoutingAddsTheNextFreeRoutingKey) {
  ClientState().show_routing = 1;
  // The connection's own address as a listen gives it.
  ASSERT_EQ(s_->conn.Listen("127.0.0.1", 0), 0);
  const std::string local = s_->conn.local_text();
  ASSERT_EQ(local.rfind("127.0.0.1/", 0), 0u) << local;
  PDS* none = TextPds({{"mtype", "100"}});
  PDS* two = TextPds({{"routing-0", "a"}, {"routing-1", "b"}});
  ASSERT_EQ(koxISend(s_.get(), none, nullptr), 0);
  ASSERT_EQ(koxISend(s_.get(), two, nullptr), 0);
  EXPECT_EQ(Text(none, "routing-0"), local);
  EXPECT_EQ(Text(two, "routing-2"), local);
  EXPECT_EQ(Text(two, "routing-1"), "b");
  pdsDelete(none);
  pdsDelete(two);
}

TEST_F(FrameWriterTest, HeadersCarryTheirKeysInOrder) {
  auto keys = [](PDS* pds) {
    std::string out;
    pdsRewind(pds);
    char* key;
    while (pdsGetNext(pds, &key, nullptr, nullptr, nullptr) == 0) {
      out += std::string(key) + " ";
    }
    return out;
  };
  ASSERT_EQ(s_->conn.Listen("127.0.0.1", 0), 0);
  const std::string local = s_->conn.local_text();
  ASSERT_EQ(local.rfind("127.0.0.1/", 0), 0u) << local;
  s_->StartRequest(15);
  s_->SetNextSequenceForTest(7);
  Client().sid = strdup("SID-1");
  Client().prid = strdup("myprobe");
  Client().charset = "UTF-8";
  ClientState().post_test_alarm = 1;

  int seq = -1;
  PDS* req = SessionRequestHeader(s_.get(), "get_info", &seq);
  EXPECT_EQ(keys(req), "mtype cmd seq ts frm tout addr sid ");
  EXPECT_EQ(seq, 7);
  EXPECT_EQ(s_->last_seq(), 7);
  EXPECT_EQ(s_->next_seq(), 8);
  EXPECT_EQ(Text(req, "frm"), local);
  EXPECT_EQ(Text(req, "sid"), "SID-1");

  PDS* post = PostHeader(s_.get(), PostOf("QOS_MESSAGE", 1, "supp"), &seq);
  EXPECT_EQ(keys(post),
            "mtype cmd seq addr subject pri suppression prid charset ");
  EXPECT_EQ(seq, 8);
  EXPECT_EQ(Text(post, "prid"), "myprobe");
  EXPECT_EQ(ClientState().post_test_alarm, 0);

  PDS* reply = buildReplyHead(4, 3);
  EXPECT_EQ(keys(reply), "mtype status seq charset ");
  EXPECT_EQ(s_->next_seq(), 9);  // replies take no number

  PDS* exported = koxSessionSendCreateHeader(s_.get(), "x");
  EXPECT_EQ(keys(exported), "mtype cmd seq ts frm tout addr sid ");
  EXPECT_EQ(koxSessionSendCreateHeader(nullptr, "x"), nullptr);
  for (PDS* p : {req, post, reply, exported}) pdsDelete(p);
}

// The headers written in place are byte for byte the built ones (a text
// validator or texts too long for the room leave them to the PDS), and the
// frame line is the formatted one, for any numbers.
TEST_F(FrameWriterTest, HeadBytesAndFrameLineMatchTheFormattedOnes) {
  auto bytes_of = [](PDS* pds) {
    std::string out = pds != nullptr ? std::string(pds->buffer, pds->used) : "";
    pdsDelete(pds);
    return out;
  };
  plat::SetFixedClock(1700000000123);
  const std::string long_text(700, 'c');
  char bytes[kHeadBytesSize];
  for (const char* charset :
       {static_cast<const char*>(nullptr), "", "UTF-8", long_text.c_str()}) {
    for (const char* sid :
         {static_cast<const char*>(nullptr), "SID-1", long_text.c_str()}) {
      Client().charset = charset;
      Client().sid = sid != nullptr ? strdup(sid) : nullptr;
      for (int n : {0, 1, 4, -1, 12345, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(std::to_string(n));
        std::size_t length = ReplyHeadBytes(n, 7, bytes, sizeof bytes);
        EXPECT_EQ(std::string(bytes, length), bytes_of(buildReplyHead(n, 7)));
        for (const char* address : {static_cast<const char*>(nullptr), "",
                                    "/dom/hub/robot/probe"}) {
          const RequestHeaderFields f{n, "127.0.0.1/48000", n % 1000,
                                      address};
          for (const char* cmd : {"get_info", ""}) {
            PDS* built = buildReqHead(cmd, f);
            ASSERT_TRUE(PutCharset(built));
            const std::string want = bytes_of(built);
            length = RequestHeadBytes(cmd, f, bytes, sizeof bytes);
            if (want.size() + 40 > sizeof bytes) {
              EXPECT_EQ(length, 0u);  // left to the PDS
            } else {
              EXPECT_EQ(std::string(bytes, length), want);
            }
          }
        }
      }
      std::free(Client().sid);
      Client().sid = nullptr;
    }
  }
  plat::ClearFixedClock();
  Client().charset = "UTF-8";
  pdsPut_PCH_validator_set([](const char*, const char*) { return 0; });
  EXPECT_EQ(ReplyHeadBytes(0, 1, bytes, sizeof bytes), 0u);
  EXPECT_EQ(RequestHeadBytes("x", RequestHeaderFields{1, "", 1, nullptr},
                             bytes, sizeof bytes),
            0u);
  pdsPut_PCH_validator_set(nullptr);
  Client().charset = nullptr;

  for (std::size_t header : {std::size_t{0}, std::size_t{9}, std::size_t{54},
                             std::size_t{1000000}, SIZE_MAX}) {
    for (std::size_t data : {std::size_t{0}, std::size_t{10},
                             std::size_t{4294967296}, SIZE_MAX}) {
      char want[80];
      std::snprintf(want, sizeof want, "quarlo/1.0 %zu %zu\r\n", header, data);
      char line[kFrameLineSize];
      const std::size_t n = FrameLine(line, header, data);
      EXPECT_EQ(std::string(line, n), want);
      EXPECT_EQ(line[n], '\0');
    }
  }
}

// A post header written in place is byte for byte the built one, for every
// optional key and text (the process's probe id replaces the test-alarm
// one). The test-alarm flag is taken, and its line written, only with the
// bytes: a header left to the PDS (a text validator, texts that nearly fill
// the room) takes it there.
TEST_F(FrameWriterTest, PostHeadBytesMatchTheBuiltHeader) {
  auto bytes_of = [](PDS* pds) {
    std::string out = pds != nullptr ? std::string(pds->buffer, pds->used) : "";
    pdsDelete(pds);
    return out;
  };
  static int taken;
  bool (*const take_yes)() = [] { return ++taken > 0; };
  bool (*const take_no)() = [] { return ++taken < 0; };
  const std::string long_text(700, 'p');
  const char* const none = nullptr;
  char bytes[kHeadBytesSize];
  int left_to_the_pds = 0;
  for (const char* charset : {none, "UTF-8", long_text.c_str()}) {
    for (const char* prid : {none, "myprobe", long_text.c_str()}) {
      SCOPED_TRACE(
          std::string(charset != nullptr ? charset : "-").substr(0, 9) + " " +
          std::string(prid != nullptr ? prid : "-").substr(0, 9));
      Client().charset = charset;
      Client().prid = prid != nullptr ? strdup(prid) : nullptr;
      for (const char* address : {none, "", "/dom/hub/robot/probe"}) {
        for (const char* subject : {none, "QOS_MESSAGE"}) {
          for (const char* suppression : {none, "y+1#key"}) {
            for (const auto& [dev_id, met_id] :
                 {std::pair{none, none}, std::pair{"dev", "met"},
                  std::pair{none, "met"}}) {
              for (bool test_alarm : {false, true}) {
                const PostHeaderFields f{4711,   address,    subject,
                                         1,      suppression, dev_id,
                                         met_id, test_alarm, "poster"};
                const std::string want = bytes_of(buildPostReqHead(f));
                taken = 0;
                const std::size_t length = PostHeadBytes(
                    f, test_alarm ? take_yes : take_no, bytes, sizeof bytes);
                if (length == 0) {
                  ++left_to_the_pds;
                  EXPECT_EQ(taken, 0);
                  EXPECT_GT(want.size() + 80, sizeof bytes);
                } else {
                  EXPECT_EQ(taken, 1);
                  EXPECT_EQ(std::string(bytes, length), want);
                }
              }
            }
          }
        }
      }
      std::free(Client().prid);
      Client().prid = nullptr;
    }
  }
  // Only the long probe id and charset together pass the room.
  EXPECT_EQ(left_to_the_pds, 72);
  Client().charset = "UTF-8";
  const PostHeaderFields f{1, "", "alarm", 1, nullptr, nullptr, nullptr,
                           true, "poster"};
  {
    test::LogCapture log(5);
    taken = 0;
    EXPECT_NE(PostHeadBytes(f, take_yes, bytes, sizeof bytes), 0u);
    EXPECT_NE(PostHeadBytes(f, take_no, bytes, sizeof bytes), 0u);
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(log.Count("poster - adding prid [TestAlarmProbe]"), 1);
  }
  pdsPut_PCH_validator_set([](const char*, const char*) { return 0; });
  taken = 0;
  EXPECT_EQ(PostHeadBytes(f, take_yes, bytes, sizeof bytes), 0u);
  EXPECT_EQ(taken, 0);
  pdsPut_PCH_validator_set(nullptr);
  Client().charset = nullptr;
}

// A dump shows one line; a large value with a secret beside it is masked and
// cut, and a dump the log would not write is not made at all.
TEST_F(FrameWriterTest, DumpsOfLargeMessagesStayOneShortLine) {
  ClientState().message_trace_mode = 2;
  ClientState().message_trace_level = 3;
  PDS* data = TextPds({{"password", "hunter2"}});
  pdsPut_PCH(data, "blob", std::string(1 << 20, 'b').c_str());
  {
    test::LogCapture log(9);
    dumpPds(data, "title");
    const std::string text = log.Text();
    EXPECT_EQ(log.Count("password=********"), 1);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_LT(text.size(), 1000u);
  }
  {
    test::LogCapture quiet(2);
    dumpPds(data, "title");
    EXPECT_EQ(quiet.Text(), "");
  }
  pdsDelete(data);
}

TEST_F(FrameWriterTest, TracesMaskSecretValues) {
  test::LogCapture log(9);
  ClientState().message_trace_mode = 2;
  ClientState().message_trace_level = 3;
  const char* target = "127.0.0.1/48000";
  PDS* header =
      TextPds({{"mtype", "100"}, {"cmd", "login"}, {"sid", "S3CR3T-SID"}});
  PDS* inner = TextPds({{"user", "admin"}, {"password", "hunter2"}});
  PDS* data = TextPds({{"koxcprid", "CPRID-77"}, {"new_password", "pw-new"}});
  pdsPut_PDS(data, "inner", inner);
  pdsPut_VOID(data, "crdta", "CIPHERTEXT", 10);
  pdsPut_PCH(data, "old_password", "pw-old");
  pdsPut_VOID(header, "secid", "DIGEST", 6);
  dumpSentRequest(target, "login", header, data);
  dumpSentReply(target, 0, header, data);
  dumpPds(data, "title");

  SessionPtr r = NewRecord();
  FeedResult fed;
  Feed(r.get(), FrameBytes(header, data) + "q", 1 << 16, &fed);
  ASSERT_EQ(fed.messages.size(), 1u);
  dumpmsg(fed.messages[0]);

  std::string text = log.Text();
  EXPECT_NE(text.find("SREQUEST: login ->127.0.0.1/48000"), std::string::npos);
  EXPECT_NE(text.find("SREPLY: status = 0(OK) ->127.0.0.1/48000"),
            std::string::npos);
  EXPECT_NE(text.find("RREQUEST: login <-"), std::string::npos);
  EXPECT_NE(text.find("user=admin"), std::string::npos);
  EXPECT_NE(text.find("sid=********"), std::string::npos);
  for (const char* secret :
       {"S3CR3T", "hunter2", "CPRID-77", "pw-new", "pw-old", "434950484552",
        "444947455354"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_GE(log.Count("password=********"), 4);
  // The PDSs themselves are untouched.
  EXPECT_EQ(Text(header, "sid"), "S3CR3T-SID");
  for (PDS* p : {header, inner, data}) pdsDelete(p);
}

// A received frame whose parts end inside a key ("sid", "password" cut
// short): the messages, their exact copies and the traces of both read
// nothing past the bytes, and an element put into a copy (as a host adds
// "origin" to a post's header) is an element of its own.
TEST_F(FrameWriterTest, ReceivedPartsCutInsideAKey) {
  test::LogCapture log(9);
  ClientState().message_trace_mode = 2;
  ClientState().message_trace_level = 3;
  PDS* h = TextPds({{"mtype", "100"}, {"cmd", "post"}});
  PDS* d = TextPds({{"a", "b"}});
  const std::string whole[] = {test::PdsBytes(h), test::PdsBytes(d)};
  pdsDelete(h);
  pdsDelete(d);
  const std::string header = whole[0] + "si";
  const std::string data = whole[1] + "passw";
  SessionPtr r = NewRecord();
  FeedResult fed;
  Feed(r.get(),
       "quarlo/1.0 " + std::to_string(header.size()) + " " +
           std::to_string(data.size()) + "\r\n" + header + data + "q",
       1 << 16, &fed);
  ASSERT_EQ(fed.messages.size(), 1u);
  KoxMessage* m = fed.messages[0];
  EXPECT_STREQ(m->cmd, "post");
  dumpmsg(m);
  PDS* parts[] = {m->header, m->data};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "header" : "data");
    UniquePds copy(pdsCopy(parts[i], nullptr));
    ASSERT_NE(copy, nullptr);
    dumpPds(copy.get(), "copy");
    ASSERT_EQ(pdsPut_PCH(copy.get(), "origin", "hub"), 0);
    PDS* o = TextPds({{"origin", "hub"}});
    EXPECT_EQ(test::PdsBytes(copy.get()), whole[i] + test::PdsBytes(o));
    pdsDelete(o);
    EXPECT_EQ(Text(copy.get(), "origin"), "hub");
    dumpPds(copy.get(), "copy");
  }
  EXPECT_NE(log.Text().find("origin=hub"), std::string::npos);
}

// Secret keys in any letter case, at the top or nested; keys that only
// resemble them are shown.
TEST_F(FrameWriterTest, TracesMaskSecretKeysInAnyCase) {
  ClientState().message_trace_level = 3;
  struct Case {
    const char* key;
    int depth;  // PDSs around the element
    bool secret;
  };
  const Case cases[] = {
      {"SID", 0, true},          {"Password", 0, true},
      {"OLD_PASSWORD", 1, true}, {"New_Password", 2, true},
      {"KoxCprId", 0, true},     {"CRDTA", 1, true},
      {"magic", 0, true},        {"Magic", 2, true},
      {"key", 0, true},          {"KEY", 1, true},
      {"keys", 0, false},        {"monkey", 1, false},
      {"sidx", 0, false},        {"pass", 0, false},
      {"magic_number", 2, false},
      {"secid", 0, true},        {"SecId", 1, true},
      {"secids", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at depth " + std::to_string(c.depth));
    test::LogCapture log(9);
    PDS* pds = TextPds({{"user", "admin"}, {c.key, "VALUE-42"}});
    for (int i = 0; i < c.depth; ++i) {
      PDS* outer = TextPds({{"level", "x"}});
      pdsPut_PDS(outer, "nested", pds);
      pdsDelete(pds);
      pds = outer;
    }
    dumpPds(pds, "title");
    std::string text = log.Text();
    EXPECT_NE(text.find("user=admin"), std::string::npos) << text;
    EXPECT_EQ(text.find("VALUE-42") == std::string::npos, c.secret) << text;
    if (c.secret) {
      EXPECT_NE(text.find(std::string(c.key) + "=********"), std::string::npos)
          << text;
    }
    pdsDelete(pds);
  }
}

}  // namespace
}  // namespace kox
