// Platform stand-in: net.
#include "platform/platform.h"
