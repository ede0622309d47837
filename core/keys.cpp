#include "keys.hpp"
