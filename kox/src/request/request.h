// Requests and replies for the library's own modules. The exported calls
// are in kox/request.h; these are the same operations without the C
// boundary, with the results documented there.
#ifndef KOX_SRC_REQUEST_REQUEST_H_
#define KOX_SRC_REQUEST_REQUEST_H_

#include <cstddef>
#include <cstdint>

#include "kox/frame.h"
#include "kox/pds.h"
#include "kox/session.h"

namespace kox {

// Seconds every session opener and name look-up connects within.
inline constexpr int kConnectSeconds = 15;
// Seconds a cached name stays valid.
inline constexpr int64_t kNameCacheSeconds = 5;

// koxSessionRequest: sends `cmd`, waits `timeout` seconds for the reply and
// retries once after a TLS reconnect (status 22) or a new login (6, 13,
// 16). The reply's status, 2 for no valid reply, or the send result.
int SessionRequest(KoxSession* session, const char* cmd, PDS* args, PDS** out,
                   int timeout);

// koxRequestWithAddress (address NULL: koxRequest).
int RequestWithAddress(const char* address, const char* host, int port,
                       const char* cmd, PDS* args, PDS** out, int timeout);

// koxNamedRequest and koxNamedSession.
int NamedRequest(const char* address, const char* cmd, PDS* args, PDS** out,
                 int timeout);
KoxSession* NamedSession(const char* address);

// A new session connected to host:port within kConnectSeconds; NULL (with
// the opener's log line) when it cannot be made or connected.
KoxSession* ConnectedSession(const char* host, int port);

// koxGetNameToIp.
int GetNameToIp(const char* name, char* ip, std::size_t size, int* port);

// Forgets the cached name look-up.
void InvalidateNameCache();

// koxGetIpToName, koxRegisterProbe, koxUnRegisterProbe.
int GetIpToName(const char* ip, int port, char* name, std::size_t size);
int RegisterProbe(const char* name, int port);
int UnRegisterProbe(const char* name);

// Seconds the controller's look-ups may take.
inline constexpr int kLookupSeconds = 15;

// The opener of koxSessionController, koxSessionSpooler and koxSessionHub:
// a session connected within 15 seconds and, under TLS, proved with
// "_status"; NULL on failure.
KoxSession* ServiceSession(const char* host, int port);

// koxSessionSpooler: a service session to the spooler of the client
// values; NULL on failure.
KoxSession* SpoolerSession();

// koxSession's listening form: on any address, or on the controller's
// address under strict binding; NULL (with a log line) on failure.
KoxSession* ListeningSession(int port);

// Replies of command handlers (koxSendReply, koxSendReply2): the send
// result, -1 when no header could be made.
int Reply(KoxSession* session, KoxMessage* request, int status, int seq,
          PDS* data);
// koxSendReply: Reply on the request's session with its sequence number.
// A request that came through the dispatcher is answered through its
// route (frame/frame.h): status 2, logged, once its session was freed,
// whichever thread replies and however long after.
int ReplyToRequest(KoxMessage* request, int status, PDS* data);
// koxSessionSendWithHeader and koxSessionSendRaw.
int SendWithHeader(KoxSession* session, const char* cmd, PDS* header,
                   PDS* data);
int SendRaw(KoxSession* session, const void* bytes, std::size_t length);

// The session dump (koxLogSession), koxIp2Numeric and koxIpEqual.
void LogSession(KoxSession* session, const char* path);
int Ip2Numeric(const char* host, char* out, std::size_t size);
int IpEqual(const char* first, const char* second);

}  // namespace kox

#endif  // KOX_SRC_REQUEST_REQUEST_H_
