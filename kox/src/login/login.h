// Logins and the session identity, for the library's own modules. The
// exported calls are in kox/login.h; these are the same operations without
// the C boundary.
#ifndef KOX_SRC_LOGIN_LOGIN_H_
#define KOX_SRC_LOGIN_LOGIN_H_

#include <cstdint>

namespace kox::login {

// How a user login sends its payload.
enum class PayloadMode { kTwofish = 0, kProbeKey = 1, kBase64 = 2 };

// koxLogin (kTwofish) and koxLoginBase64 (kBase64).
int UserLogin(const char* user, const char* password, char** sid,
              PayloadMode mode);

// koxChangePassword.
int ChangePassword(const char* user, const char* old_password,
                   const char* new_password);

// koxGetCurrentSid. (koxChangeLogin and koxLogout are the request
// module's ChangeIdentity and ClearIdentity.)
const char* CurrentSid();

// The probe login (_ProbeLogin): a status.
int ProbeLogin();

// Reads the key settings and puts the probe login into the request
// module's login table; run by koxInit.
void InstallLogin();

// The file-protection requests and the message-authentication hooks.
using FileCallback = int32_t (*)(const char* owner, const char* path);
using FilesCallback = int32_t (*)(const char* owner);
enum class FileRequest { kProtect, kUnprotect, kVerify };
void SetFileCallback(FileRequest request, FileCallback callback);
void SetFilesCallback(FilesCallback callback);
int ProtectRequest(FileRequest request, const char* owner, const char* path);
int VerifyFiles(const char* owner);

using MacInit = int (*)();
using MacFunction = int (*)(void*, void*, void*, void*);
int SetMacFunctions(MacInit init, MacFunction add, MacFunction verify);
int AddMac(void* a, void* b, void* c, void* d);
int VerifyMac(void* a, void* b, void* c, void* d);

}  // namespace kox::login

#endif  // KOX_SRC_LOGIN_LOGIN_H_
