// The exported status texts.
#include "kox/status.h"
#include "status/status.h"

extern "C" {

const char* koxError2Txt(int status) { return kox::StatusText(status); }

}  // extern "C"
