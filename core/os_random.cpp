#include "os_random.hpp"
