#include "aes_backend.hpp"
