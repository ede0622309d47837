// Kept for one release, for callers that include it under this name: the
// header is <ravezavod/detail/fatal.hpp>, which may change in any release.
#pragma once

#include <ravezavod/detail/fatal.hpp>
