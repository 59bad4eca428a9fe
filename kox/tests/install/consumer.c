/* A program built against an installed kox: a PDS value put and read back,
 * an MD5 digest, and the hardware-address text of the C library's
 * ether_ntoa, whose header is included beside the library's. Exits 0 when
 * all come out right. */
#include <netinet/ether.h>
#include <stdio.h>
#include <string.h>

#include <kox/kox.h>

int main(void) {
  PDS *pds = pdsCreate();
  if (pds == NULL) return 1;
  int32_t rate = 0;
  int ok = pdsPut_INT(pds, "samplerate", 60) == 0 &&
           pdsGet_INT(pds, "samplerate", &rate) == 0 && rate == 60;
  pdsDelete(pds);

  static const char kText[] = "abc";
  static const char kExpected[] = "900150983cd24fb0d6963f7d28e17f72";
  KoxMD5Context context;
  unsigned char digest[16];
  char hex[33];
  koxMD5Init(&context);
  koxMD5Update(&context, kText, strlen(kText));
  koxMD5Final(digest, &context);
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  ok = ok && strcmp(hex, kExpected) == 0;

  static const unsigned char kMac[6] = {0x02, 0xab, 0x00, 0x10, 0xff, 0x01};
  const char *mac = ether_ntoa((const struct ether_addr *)kMac);
  ok = ok && mac != NULL && strcmp(mac, "2:ab:0:10:ff:1") == 0;

  if (!ok) fprintf(stderr, "consumer: wrong PDS value, digest or address\n");
  return ok ? 0 : 1;
}
