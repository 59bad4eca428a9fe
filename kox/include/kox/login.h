/* Logins and the session identity, the message-authentication hooks and the
 * file-protection requests.
 *
 * A login asks the controller for a session identity (SID), which every
 * later request carries in its header until it expires or is replaced.
 * The SID is kept process-wide under the session-identity lock; passwords,
 * SIDs and login payloads are never logged.
 *
 * The key table `randbuf` and the constants of the key walk are shared
 * with the controller. Their built-in values may be replaced by a settings
 * file of mode 0600 named by the environment variable KOX_LOGIN_KEY_FILE,
 * read by koxInit. */
#ifndef KOX_LOGIN_H
#define KOX_LOGIN_H

#include <stdint.h>

#include "kox/export.h"
#include "kox/status.h"

KOX_EXTERN_C_BEGIN

/* The key table cipher keys are walked out of (4096 bytes). */
KOX_API extern unsigned char randbuf[4096];

/* Logs in as `user` with `password` (payload enciphered with the login
 * key). 0 logged in; 3 user or password missing (nothing changed); 8 a
 * PDS, the encryption or the session could not be made; 2 no connection
 * to the controller; 15 the reply's "sid" is not a text; otherwise the
 * status of the "login" request. Every login first drops the SID held. On
 * 0 `sid` (when not NULL) receives a malloc'ed copy of the new SID (free
 * it with koxFree), or NULL when the reply held none. */
KOX_API KoxStatus koxLogin(const char *user, const char *password,
                           char **sid);
/* The same with the payload sent as Base64 text only (mode 2). */
KOX_API KoxStatus koxLoginBase64(const char *user, const char *password,
                                 char **sid);

/* Changes a user's password: 3 an argument missing, 8 a PDS or the
 * encryption failed, else the status of the "change_password" request. */
KOX_API KoxStatus koxChangePassword(const char *user,
                                    const char *old_password,
                                    const char *new_password);

/* Replaces the stored SID with a copy of `sid` and sets its time to now:
 * 0; NULL clears both: 3. */
KOX_API KoxStatus koxChangeLogin(const char *sid);
/* The stored SID itself (valid until it changes), or NULL. */
KOX_API const char *koxGetCurrentSid(void);
/* Frees and clears the stored SID (its time stays). */
KOX_API void koxLogout(void);

/* Fills `buffer` with a key of `length` bytes walked out of randbuf from
 * the position `seed` gives (zeros when the key settings are unusable). */
KOX_API void koxScramble(void *buffer, uint64_t length, int seed);

/* Message-authentication hooks. Add and verify get the caller's arguments
 * unchanged. */
typedef int (*KoxMacInitFunction)(void);
typedef int (*KoxMacFunction)(void *a, void *b, void *c, void *d);
/* Installs add and verify after init returned non-zero: 0; 3 when init
 * returned 0 (nothing installed); 0 and nothing installed when any of the
 * three is NULL. */
KOX_API KoxStatus koxSetMACFunctions(KoxMacInitFunction init,
                                     KoxMacFunction add,
                                     KoxMacFunction verify);
/* The installed hook's result for the arguments; 0 without a hook. */
KOX_API int koxAddMAC(void *a, void *b, void *c, void *d);
KOX_API int koxVerifyMAC(void *a, void *b, void *c, void *d);

/* File protection through the controller, or through a callback the
 * process installed (NULL removes it), which then answers alone. */
typedef KoxStatus (*KoxFileCallback)(const char *owner, const char *path);
typedef KoxStatus (*KoxFilesCallback)(const char *owner);
KOX_API void koxSetProtectFileCB(KoxFileCallback callback);
KOX_API void koxSetUnprotectFileCB(KoxFileCallback callback);
KOX_API void koxSetVerifyFileCB(KoxFileCallback callback);
KOX_API void koxSetVerifyFilesCB(KoxFilesCallback callback);
/* 6 when the owner (or path) is missing or no request could be built,
 * else the status of the request or of the callback. */
KOX_API KoxStatus koxProtectFile(const char *owner, const char *path);
KOX_API KoxStatus koxUnprotectFile(const char *owner, const char *path);
KOX_API KoxStatus koxVerifyFile(const char *owner, const char *path);
KOX_API KoxStatus koxVerifyFiles(const char *owner);

KOX_EXTERN_C_END

#endif /* KOX_LOGIN_H */
