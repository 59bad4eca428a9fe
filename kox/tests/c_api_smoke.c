/* Includes every public header as C and calls into the shared library. */
#include <stdio.h>
#include <string.h>

#include "kox/kox.h"

int main(void) {
  if (strcmp(koxError2Txt(0), "OK") != 0) {
    fprintf(stderr, "koxError2Txt(0) is wrong\n");
    return 1;
  }
  return 0;
}
