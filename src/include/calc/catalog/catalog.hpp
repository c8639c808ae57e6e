#pragma once
// The catalogue of worksheet functions: name, alias, argument counts,
// lifting and flags of every function, read from functions.def. It sits below the
// parser; the entries of the same rows are bound above the evaluator
// (calc/array/registry.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantreo::calc {

// Function id of a name that no scalar worksheet function has.
inline constexpr std::uint8_t kUnknownFunctionId = 255;
// A maximum argument count that bounds nothing.
inline constexpr std::uint32_t kAnyCount = UINT32_MAX;

// Which arguments a call in array context maps element by element onto the
// scalar entry: none, every one, the first, the second, the criteria of
// COUNTIFS (positions 1, 3, ..., 9) or of SUMIFS and its kin (2, 4, ..., 10).
enum class Lifting : std::uint8_t { None, Every, First, Second, CountIfsCriteria, SumIfsCriteria };

// What the engine must know about a call before it runs (the flags column).
// A result that may change with no precedent changing.
inline constexpr std::uint8_t kVolatile = 1;
// May stand where a reference is needed: the row has a reference entry.
inline constexpr std::uint8_t kReturnsReference = 2;
// A plain reference as the first argument is read for its place and size
// only, never for its cells.
inline constexpr std::uint8_t kReferenceArgs = 4;
// The cells it reads are known only once it runs (its target is computed).
inline constexpr std::uint8_t kComputedRefs = 8;

// What the file format writes before a function's name (the prefix column).
// Names of the original format take none; functions added later take
// "_xlfn." (on the name, or only on the alias where the alias is the newer
// function), FILTER and SORT "_xlfn._xlws.", and LET and LAMBDA "_xlfn."
// with "_xlpm." before each name they bind: every other argument before the
// last for LET, every argument before the last for LAMBDA.
enum class FilePrefix : std::uint8_t { None, Xlfn, XlfnAlias, XlfnXlws, XlfnLet, XlfnLambda };

inline constexpr std::string_view kFuturePrefix = "_xlfn.";
inline constexpr std::string_view kWorksheetPrefix = "_xlws.";
inline constexpr std::string_view kParameterPrefix = "_xlpm.";

enum class FunctionId : std::uint8_t {
#define VANTREO_FUNCTION(id, ...) id,
#include "calc/catalog/functions.def"
#undef VANTREO_FUNCTION
};

// Rows of the catalogue.
inline constexpr std::size_t kCatalogSize = 0
#define VANTREO_FUNCTION(...) +1
#include "calc/catalog/functions.def"
#undef VANTREO_FUNCTION
    ;
// Ids 0..176 have a scalar entry: the ids the parser stores in a call.
inline constexpr std::size_t kFunctionCount = 177;
static_assert(kCatalogSize < kUnknownFunctionId);

struct FunctionInfo {
  std::string_view name;
  std::string_view alias;  // empty when none
  std::uint32_t min_args = 0;
  std::uint32_t max_args = kAnyCount;
  Lifting lifting = Lifting::None;
  std::uint8_t flags = 0;  // kVolatile, kReturnsReference, ...
  FilePrefix prefix = FilePrefix::None;
  bool scalar = false;  // has a scalar entry
  bool array = false;   // has an entry for array context
};

// The row of an id below kCatalogSize.
const FunctionInfo& function_info(std::uint8_t id) noexcept;
inline const FunctionInfo& function_info(FunctionId id) noexcept { return function_info(std::uint8_t(id)); }

// The flags of a call's stored id; none for an id without a row.
inline std::uint8_t function_flags(std::uint8_t id) noexcept { return id < kCatalogSize ? function_info(id).flags : 0; }

inline bool arg_count_fits(const FunctionInfo& f, std::size_t count) noexcept {
  return count >= f.min_args && count <= f.max_args;
}

// The row of a written name: "_xlfn." and then "_xlws." are dropped (ASCII
// case ignored) and ASCII letters compared without case; none when no row
// has the name or the alias.
std::optional<std::uint8_t> find_function(std::string_view written) noexcept;

// Drops `prefix` from the front of `s` when it is there, ASCII case ignored.
bool drop_file_prefix(std::string_view& s, std::string_view prefix) noexcept;

// The prefix the file format writes before `bare`, a name or the alias of
// row `f` written without prefixes: "", "_xlfn." or "_xlfn._xlws.".
std::string_view file_prefix(const FunctionInfo& f, std::string_view bare) noexcept;

// The scalar id of a written name; kUnknownFunctionId when the name has no
// scalar entry.
std::uint8_t function_id_by_name(std::string_view name) noexcept;

// The first name of an id ("SUM"); empty for ids outside the catalogue.
std::string_view function_name(std::uint8_t id) noexcept;

// True when the written name has an entry for array context.
bool is_array_function_name(std::string_view written) noexcept;

// The lifted argument positions (from 0) of a partly lifted function; none
// for Lifting::None and Lifting::Every.
std::optional<std::span<const std::uint8_t>> lifted_positions(Lifting lifting) noexcept;

}  // namespace vantreo::calc
