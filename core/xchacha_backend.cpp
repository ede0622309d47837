#include "xchacha_backend.hpp"
