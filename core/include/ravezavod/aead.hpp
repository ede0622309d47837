// Kept for one release, for callers that include it under this name: the
// header is <ravezavod/detail/aead.hpp>, which may change in any release.
#pragma once

#include <ravezavod/detail/aead.hpp>
