#pragma once
#include <span>

namespace vantreo::render {

// Carlito Regular as built into the module; no file is read at run time.
std::span<const unsigned char> embedded_font_bytes() noexcept;

}  // namespace vantreo::render
