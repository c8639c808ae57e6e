// Any text either reads or fails cleanly; what reads writes back compactly,
// counts exactly and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = vantreo::json::parse(text);
  if (!v) {
    if (!v.error().has_position()) std::abort();
    return 0;
  }
  std::string out = vantreo::json::to_json(*v);
  if (vantreo::json::value_len(*v) != out.size()) std::abort();
  auto again = vantreo::json::parse(out);
  if (!again || !(*again == *v)) std::abort();
  return 0;
}
