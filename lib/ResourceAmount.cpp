/*
 * Provides the default settings object that ResourceAmountTime::get() returns.
 */
#include "lib/ResourceAmount.h"

namespace {
ResourceAmountTime processSettings;
}

ResourceAmountTime* ResourceAmountTime::current_ = &processSettings;
