// The typeface's bytes, pulled into read-only data when the module is built.
#include "render/font_data.hpp"

#ifndef VANTREO_CARLITO_PATH
#error "VANTREO_CARLITO_PATH must name Carlito-Regular.ttf"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global vantreo_carlito_begin\n"
    ".hidden vantreo_carlito_begin\n"
    "vantreo_carlito_begin:\n"
    ".incbin \"" VANTREO_CARLITO_PATH "\"\n"
    ".global vantreo_carlito_end\n"
    ".hidden vantreo_carlito_end\n"
    "vantreo_carlito_end:\n"
    ".previous\n");

extern "C" const unsigned char vantreo_carlito_begin[];
extern "C" const unsigned char vantreo_carlito_end[];

namespace vantreo::render {

std::span<const unsigned char> embedded_font_bytes() noexcept {
  return {vantreo_carlito_begin, std::size_t(vantreo_carlito_end - vantreo_carlito_begin)};
}

}  // namespace vantreo::render
