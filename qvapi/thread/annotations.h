#include "qvapi/base/ThreadAnnotations.h"  // IWYU pragma: export
