#include "seal.hpp"
