#include "open.hpp"
