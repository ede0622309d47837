#include "aad.hpp"
