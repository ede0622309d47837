#include "tarnwell.hpp"
