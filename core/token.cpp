#include "token.hpp"
