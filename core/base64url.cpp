#include "base64url.hpp"
