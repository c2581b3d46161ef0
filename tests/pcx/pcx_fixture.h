// The pcx test builder under its older name, for the end-to-end suite until
// it includes tests/support/pcx_builder.h itself.
#pragma once

#include "tests/support/pcx_builder.h"

namespace pcxtest = support::pcx;
