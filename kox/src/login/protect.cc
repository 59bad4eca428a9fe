// The message-authentication hooks and the file-protection requests, which
// the library offers to the processes built on it.
#include <atomic>
#include <string>

#include "client/client.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/status.h"
#include "login/login.h"
#include "pds/pds.h"
#include "request/request.h"

namespace kox::login {
namespace {

// Keeps the message-authentication hooks and the file-protection callbacks in atomics, so setters
// and callers on different threads see whole pointers. A file request runs the callback registered
// for it when there is one. Otherwise SendFileRequest sends owner and path to RobotAddress with
// the matching command, waiting up to kFileRequestSeconds, and logs a failure. The MAC calls
// return 0 until SetMacFunctions has installed both hooks.
constexpr int kFileRequestSeconds = 180;

std::atomic<MacFunction> g_add_mac{nullptr};
std::atomic<MacFunction> g_verify_mac{nullptr};

// Indexed by FileRequest: kProtect 0, kUnprotect 1, kVerify 2.
std::atomic<FileCallback> g_file_callbacks[3] = {nullptr, nullptr, nullptr};
std::atomic<FilesCallback> g_files_callback{nullptr};

struct FileCall {
  const char* cmd;
  const char* failure_line;
};

// Ordered like FileRequest, since ProtectRequest indexes it by the request.
constexpr FileCall kFileCalls[] = {
    {"protect_file", "koxProtectFile failed %d"},
    {"unprotect_file", "koxUnprotectFile failed %d"},
    {"verify_file", "koxVerifyFile failed %d"},
};
constexpr FileCall kVerifyFiles = {"verify_files", "koxVerifyFiles failed %d"};

// Sends one file request with "owner" and, when given, "path".
int SendFileRequest(const FileCall& call, const char* owner, const char* path) {
  // A failure to build the arguments returns KOX_PERMISSION_DENIED, the same status as missing
  // arguments.
  UniquePds args(pdsCreate());
  if (!args || pdsPut_PCH(args.get(), "owner", owner) != 0 ||
      (path != nullptr && pdsPut_PCH(args.get(), "path", path) != 0)) {
    return KOX_PERMISSION_DENIED;
  }
  PDS* raw = nullptr;
  const int status =
      RequestWithAddress(nullptr, RobotAddress().c_str(), ::g_contport,
                         call.cmd, args.get(), &raw, kFileRequestSeconds);
  // The reply is not examined; only the status is returned.
  pdsDelete(raw);
  if (status != KOX_OK) koxLog(0, call.failure_line, status);
  return status;
}

}  // namespace

int SetMacFunctions(MacInit init, MacFunction add, MacFunction verify) {
  // Any null leaves the hooks as they were and still reports success.
  if (init == nullptr || add == nullptr || verify == nullptr) return KOX_OK;
  // An init that returns 0 rejects the set, and the old hooks stay.
  if (init() == 0) return KOX_INVALID_ARGUMENT;
  g_add_mac = add;
  g_verify_mac = verify;
  return KOX_OK;
}

int AddMac(void* a, void* b, void* c, void* d) {
  // Loaded once, so a concurrent set cannot change the hook between the test and the call.
  MacFunction add = g_add_mac;
  return add != nullptr ? add(a, b, c, d) : 0;
}

int VerifyMac(void* a, void* b, void* c, void* d) {
  MacFunction verify = g_verify_mac;
  return verify != nullptr ? verify(a, b, c, d) : 0;
}

void SetFileCallback(FileRequest request, FileCallback callback) {
  g_file_callbacks[static_cast<int>(request)] = callback;
}

void SetFilesCallback(FilesCallback callback) { g_files_callback = callback; }

int ProtectRequest(FileRequest request, const char* owner, const char* path) {
  const int index = static_cast<int>(request);
  // A callback takes over completely and receives owner and path even when they are null.
  if (FileCallback callback = g_file_callbacks[index])
    return callback(owner, path);
  // Without a callback, both owner and path are required.
  if (owner == nullptr || path == nullptr) return KOX_PERMISSION_DENIED;
  return SendFileRequest(kFileCalls[index], owner, path);
}

int VerifyFiles(const char* owner) {
  if (FilesCallback callback = g_files_callback) return callback(owner);
  // Without a callback owner is required, and the request carries no path.
  if (owner == nullptr) return KOX_PERMISSION_DENIED;
  return SendFileRequest(kVerifyFiles, owner, nullptr);
}

}  // namespace kox::login
