// Platform stand-in: time.
#include "platform/platform.h"
