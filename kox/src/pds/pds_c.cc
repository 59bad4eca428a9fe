// The exported C functions of the PDS family.
#include "pds/pds.h"
