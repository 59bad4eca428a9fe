// Platform stand-in: sync.
#include "platform/platform.h"
