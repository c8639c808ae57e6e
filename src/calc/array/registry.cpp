#include "calc/array/registry.hpp"

#include <cstddef>
#include <expected>
#include <iterator>
#include <type_traits>

#include "calc/array/fn_entries.hpp"
#include "calc/array/lambda.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/functions/entries.hpp"
#include "calc/functions/reference_forms.hpp"

namespace vantreo::calc {

namespace {

// The catalogue's mark of an entry a function does not have.
constexpr std::nullptr_t none = nullptr;

// A reference form that fails with an error of its own is still a
// reference form: its failure is the call's error, never "no reference".
template <auto F>
constexpr ReferenceEntry reference_entry() {
  if constexpr (std::is_null_pointer_v<decltype(F)> || std::is_same_v<decltype(F), ReferenceEntry>) {
    return F;
  } else {
    return [](CallArgs args, EvalContext& ctx) -> RefOutcome {
      auto r = F(args, ctx);
      if (!r) return std::unexpected(r.error());
      return *r;
    };
  }
}

constexpr FunctionEntry kEntries[] = {
#define VANTREO_FUNCTION(id, name, alias, min, max, lifting, flags, prefix, scalar, flag, array, reference) \
  {scalar, flag, array, reference_entry<reference>()},
#include "calc/catalog/functions.def"
#undef VANTREO_FUNCTION
};
static_assert(std::size(kEntries) == kCatalogSize);

}  // namespace

FunctionTable function_entries() noexcept { return kEntries; }

const FunctionEntry& function_entry(std::uint8_t id) noexcept { return kEntries[id]; }

}  // namespace vantreo::calc
