/* Result codes shared by every call of the library and carried as "status"
 * in reply frames. */
#ifndef KOX_STATUS_H
#define KOX_STATUS_H

#include <stdint.h>

#include "kox/export.h"

KOX_EXTERN_C_BEGIN

typedef int32_t KoxStatus;

enum {
  KOX_OK = 0,
  KOX_ERROR = 1,
  KOX_COMM_ERROR = 2,
  KOX_INVALID_ARGUMENT = 3,
  KOX_NOT_FOUND = 4,
  KOX_ALREADY_DEFINED = 5,
  KOX_PERMISSION_DENIED = 6,
  KOX_TEMP_OUT_OF_RESOURCES = 7,
  KOX_OUT_OF_RESOURCES = 8,
  KOX_NO_SPACE = 9,
  KOX_BROKEN_CONNECTION = 10,
  KOX_COMMAND_NOT_FOUND = 11,
  KOX_LOGIN_FAILED = 12,
  KOX_SID_EXPIRED = 13,
  KOX_ILLEGAL_MAC = 14,
  KOX_ILLEGAL_SID = 15,
  KOX_INVALID_SESSION_IDENTITY = 16,
  KOX_EXPIRED = 17,
  KOX_INVALID_OPERATION = 21,
  KOX_SSL_REQUIRED = 22
};

/* Text of a status code: a constant, shared string (never freed by the
 * caller). Codes outside the table, negative ones included, read
 * "unknown error". Safe from any thread, before koxInit too. */
KOX_API const char *koxError2Txt(int status);

KOX_EXTERN_C_END

#endif /* KOX_STATUS_H */
