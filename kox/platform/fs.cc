// Platform stand-in: fs.
#include "platform/platform.h"
