// Shared helpers of the unit tests live in test_support.h.
#include "support/test_support.h"
