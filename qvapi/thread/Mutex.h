#include "qvapi/base/Mutex.h"  // IWYU pragma: export
