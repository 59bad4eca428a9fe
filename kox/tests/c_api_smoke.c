/* Includes every public header as C and calls into the shared library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kox/kox.h"

/* The C library's header declares ether_ntoa as kox/netid.h does. */
#include <netinet/ether.h>

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,     \
              __LINE__, #cond);                                  \
      ++failures;                                                \
    }                                                            \
  } while (0)

int main(void) {
  CHECK(strcmp(koxError2Txt(0), "OK") == 0);
  CHECK(strcmp(koxError2Txt(-1), "unknown error") == 0);
  CHECK(sslUseSSL() == 4); /* no TLS mode before koxInit */

  /* A PDS built, copied as bytes and read back through another handle. */
  PDS *pds = pdsCreate();
  CHECK(pds != NULL);
  CHECK(pdsPut_PCH(pds, "qos", "QOS_CPU_USAGE") == 0);
  CHECK(pdsPut_INT(pds, "samplerate", 60) == 0);
  CHECK(pdsPut_F(pds, "samplevalue", 12.5) == 0);
  CHECK(pdsCount(pds) == 3);
  PDS *copy = pdsSet(pds->buffer, (size_t)pds->used);
  CHECK(copy != NULL);
  char *text = NULL;
  int32_t rate = 0;
  double value = 0;
  CHECK(pdsGet_PCH(copy, "qos", &text) == 0);
  CHECK(text != NULL && strcmp(text, "QOS_CPU_USAGE") == 0);
  free(text);
  CHECK(pdsGet_INT(copy, "samplerate", &rate) == 0 && rate == 60);
  CHECK(pdsGet_F(copy, "samplevalue", &value) == 0 && value == 12.5);
  CHECK(pdsGet_INT(copy, "absent", &rate) == 1);
  pdsDelete(copy);
  pdsDelete(pds);

  /* MD5 of "abc" (RFC 1321). */
  KoxMD5Context md5;
  unsigned char digest[16];
  static const unsigned char expected[16] = {
      0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  koxMD5Init(&md5);
  koxMD5Update(&md5, "abc", 3);
  koxMD5Final(digest, &md5);
  CHECK(memcmp(digest, expected, 16) == 0);

  /* Hardware-address text. */
  static const unsigned char mac[6] = {0x02, 0xab, 0x00, 0x10, 0xff, 0x01};
  CHECK(strcmp(ether_ntoa((const struct ether_addr *)mac),
               "2:ab:0:10:ff:1") == 0);

  if (failures == 0) printf("C interface: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
