#pragma once
// The entries of every catalogue row: scalar entries from the function
// families, array entries from this folder, reference forms. The engine
// hands this table to each evaluation (EvalContext::functions).
#include <cstdint>

#include "calc/eval/function_entry.hpp"

namespace vantreo::calc {

// Indexed by catalogue id; kCatalogSize entries.
FunctionTable function_entries() noexcept;

// The entries of one id below kCatalogSize.
const FunctionEntry& function_entry(std::uint8_t id) noexcept;

}  // namespace vantreo::calc
