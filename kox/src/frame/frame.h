// The wire frame: the frame-line check, the receive-ring parser, the frame
// writer, the request, post and reply headers, the message record and the
// message traces. The exported calls are in kox/frame.h.
#ifndef KOX_SRC_FRAME_FRAME_H_
#define KOX_SRC_FRAME_FRAME_H_

#include <cstddef>
#include <cstdint>

#include "kox/frame.h"
#include "kox/pds.h"
#include "session/session.h"

namespace kox {

inline constexpr char kFrameToken[] = "quarlo/1.0";
inline constexpr std::size_t kFrameTokenLength = 10;
// Staging buffer of the frame writer.
inline constexpr std::size_t kSendBufferSize = 8192;

// Checks the frame line at the start of `bytes` (`available` of them).
// 0 more bytes are needed; -1 not a valid frame line (wrong token, a byte
// other than a letter, digit or CR before the LF, a length above
// 2147483647); otherwise the length of the line with its LF, and the two
// lengths are stored. A byte is examined only while another one follows
// it, so a line is recognised once a byte after its LF has arrived.
long checkphead(const char* bytes, long available, int64_t* header_length,
                int64_t* data_length);

// Parses the bytes of the session's receive ring: 1 a message was
// completed and queued, 0 more bytes are needed, -1 the session was marked
// in error. Memory for a frame grows with the bytes that arrive, never
// with the lengths its line claims.
int sockParseMsg(KoxSession* session);

// Copies bytes into the session's receive ring as a socket read would
// (feeds the parser without a socket). Returns the count taken: at most
// the ring's free room.
std::size_t FeedRing(KoxSession* session, const void* bytes, std::size_t count);

// Request header as koxSessionSendCreateHeader; its sequence number also
// through `seq` when given.
PDS* buildReqHead(KoxSession* session, const char* cmd, int* seq);
// Post header: "mtype" "100", "cmd" "post", "seq", "addr", "subject",
// "pri", "suppression" when given, "prid", "charset".
PDS* buildPostReqHead(KoxSession* session, const char* subject, int pri,
                      const char* suppression, int* seq);
// Reply header: "mtype" "200", "status", "seq", "charset".
PDS* buildReplyHead(KoxSession* session, int status, int seq);

// Message traces (written only while message tracing is on). Values of
// keys that carry secrets are masked.
void dumpSentRequest(KoxSession* session, const char* cmd, PDS* header,
                     PDS* data);
void dumpSentReply(KoxSession* session, int status, PDS* header, PDS* data);
void dumpPds(PDS* pds, const char* title);
void DumpMessage(KoxMessage* message);

// Text that replaces a masked value in traces.
inline constexpr char kMaskedValue[] = "********";
// True for a key whose value traces must not show.
bool IsSecretKey(const char* key);

// The default request sender of the session hooks: request header plus
// "charset", the frame written under the session lock, trace.
int SendRequest(KoxSession* session, const char* cmd, PDS* args);

// Writes one frame; as koxISend.
int SendFrame(KoxSession* session, PDS* header, PDS* data);

}  // namespace kox

#endif  // KOX_SRC_FRAME_FRAME_H_
