// Platform stand-in: console.
#include "platform/platform.h"
