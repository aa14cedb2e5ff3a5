// Placeholder until the library is written.
#include "host/LumoFunction.h"
