// The exported calls of the login family (kox/login.h).
#include "kox/internal/c_boundary.h"
#include "kox/login.h"
#include "kox/status.h"
#include "login/keys.h"
#include "login/login.h"
#include "request/login.h"

using kox::StatusBoundary;
using kox::VoidBoundary;
using kox::login::FileRequest;

extern "C" {

// Exports the login family with C linkage, each call forwarding to kox::login or kox. Most calls
// that return KoxStatus run inside StatusBoundary under their exported name; the rest forward
// directly. randbuf is the key table Walk reads. It is defined here and filled from the same table
// source as kBuiltinTable, so it starts equal to the built-in table.
unsigned char randbuf[4096] = {
#include "login/key_table.inc"
};

// The password payload is encrypted with the login-seed key, mode kTwofish.
KoxStatus koxLogin(const char* user, const char* password, char** sid) {
  return StatusBoundary("koxLogin", [&] {
    return kox::login::UserLogin(user, password, sid,
                                 kox::login::PayloadMode::kTwofish);
  });
}

// Same login, with the payload sent as Base64 text instead of encrypted.
KoxStatus koxLoginBase64(const char* user, const char* password, char** sid) {
  return StatusBoundary("koxLoginBase64", [&] {
    return kox::login::UserLogin(user, password, sid,
                                 kox::login::PayloadMode::kBase64);
  });
}

KoxStatus koxChangePassword(const char* user, const char* old_password,
                            const char* new_password) {
  return StatusBoundary("koxChangePassword", [&] {
    return kox::login::ChangePassword(user, old_password, new_password);
  });
}

// Forwards to the request module's ChangeIdentity.
KoxStatus koxChangeLogin(const char* sid) {
  return StatusBoundary("koxChangeLogin",
                        [&] { return kox::ChangeIdentity(sid); });
}

// Returns the client record's pointer, not a copy.
const char* koxGetCurrentSid(void) { return kox::login::CurrentSid(); }

void koxLogout(void) { kox::ClearIdentity(); }

// The int seed widens to int64 before the walk.
void koxScramble(void* buffer, uint64_t length, int seed) {
  kox::login::Scramble(buffer, length, seed);
}

KoxStatus koxSetMACFunctions(KoxMacInitFunction init, KoxMacFunction add,
                             KoxMacFunction verify) {
  // Returns the hook status directly, outside StatusBoundary.
  return kox::login::SetMacFunctions(init, add, verify);
}

int koxAddMAC(void* a, void* b, void* c, void* d) {
  return kox::login::AddMac(a, b, c, d);
}

int koxVerifyMAC(void* a, void* b, void* c, void* d) {
  return kox::login::VerifyMac(a, b, c, d);
}

// While a callback is set, koxProtectFile calls it instead of sending the request; setting null
// brings the request back.
void koxSetProtectFileCB(KoxFileCallback callback) {
  kox::login::SetFileCallback(FileRequest::kProtect, callback);
}

void koxSetUnprotectFileCB(KoxFileCallback callback) {
  kox::login::SetFileCallback(FileRequest::kUnprotect, callback);
}

void koxSetVerifyFileCB(KoxFileCallback callback) {
  kox::login::SetFileCallback(FileRequest::kVerify, callback);
}

void koxSetVerifyFilesCB(KoxFilesCallback callback) {
  kox::login::SetFilesCallback(callback);
}

KoxStatus koxProtectFile(const char* owner, const char* path) {
  return StatusBoundary("koxProtectFile", [&] {
    return kox::login::ProtectRequest(FileRequest::kProtect, owner, path);
  });
}

KoxStatus koxUnprotectFile(const char* owner, const char* path) {
  return StatusBoundary("koxUnprotectFile", [&] {
    return kox::login::ProtectRequest(FileRequest::kUnprotect, owner, path);
  });
}

KoxStatus koxVerifyFile(const char* owner, const char* path) {
  return StatusBoundary("koxVerifyFile", [&] {
    return kox::login::ProtectRequest(FileRequest::kVerify, owner, path);
  });
}

// Runs the verify-files callback when one is set, and otherwise sends a verify_files request.
KoxStatus koxVerifyFiles(const char* owner) {
  return StatusBoundary("koxVerifyFiles",
                        [&] { return kox::login::VerifyFiles(owner); });
}

}  // extern "C"
