#include "model/cell_value.hpp"
