#pragma once
// Argument readers shared by the text and logical functions: texts under
// the character limit, whole numbers, optional numbers, capped building of
// produced text, and linear-time substring search.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "calc/eval/context.hpp"
#include "calc/functions/registry.hpp"
#include "calc/syntax/ast.hpp"
#include "model/error.hpp"

namespace vantreo::calc::text_args {

// An empty position in the argument list (stored as an Empty value node).
inline bool is_omitted(const Expr& node) noexcept {
  const auto* v = node.get_if<Expr::Value>();
  return v && v->value.is_empty();
}
// Present and not omitted.
inline bool has_arg(CallArgs args, std::size_t i) noexcept { return i < args.size() && !is_omitted(args[i]); }

// Argument i as text (numbers as number_to_text writes them, booleans as
// TRUE/FALSE, Empty as ""); #VALUE! from 32,768 characters on.
std::expected<std::string, model::CellErrorKind> text_arg(CallArgs args, EvalContext& ctx, std::size_t i);

// Truncated toward zero, saturating at the signed 64-bit limits; NaN is 0.
std::int64_t whole_number(double x) noexcept;
// Argument i read with arg_number, as a whole number.
std::expected<std::int64_t, model::CellErrorKind> whole_arg(CallArgs args, EvalContext& ctx, std::size_t i);

// 0 when absent or omitted (nothing evaluated); numeric text is read, date
// text is not.
std::expected<double, model::CellErrorKind> optional_number_arg(CallArgs args, EvalContext& ctx, std::size_t i);

// Appends `piece` when the buffer stays below 32,768 characters; `count`
// is the buffer's character count. False leaves both untouched.
bool push_text_capped(std::string& buf, std::string_view piece, std::size_t& count);

// Byte offset of character `n` of `s` (s.size() past the end); characters
// are counted as bytes that are not UTF-8 continuation bytes.
std::size_t char_offset(std::string_view s, std::size_t n) noexcept;

// Finds a fixed byte pattern in linear time (failure table for long
// patterns, direct comparison for short ones).
class Finder {
 public:
  explicit Finder(std::string_view needle);
  // First occurrence at or after `from`, or npos. An empty needle matches
  // at `from`.
  std::size_t find(std::string_view hay, std::size_t from) const;
  // Every occurrence in order, overlapping ones included; `visit(pos)`
  // returns false to stop.
  template <class Visit>
  void each(std::string_view hay, Visit&& visit) const;
  std::size_t size() const noexcept { return needle_.size(); }

 private:
  static constexpr std::size_t kShort = 16;
  std::string_view needle_;
  std::vector<std::uint32_t> fail_;  // longest proper border of each prefix
};

template <class Visit>
void Finder::each(std::string_view hay, Visit&& visit) const {
  const std::size_t m = needle_.size();
  if (m == 0 || hay.size() < m) return;
  if (fail_.empty()) {
    for (std::size_t p = hay.find(needle_); p != std::string_view::npos; p = hay.find(needle_, p + 1))
      if (!visit(p)) return;
    return;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle_[k]) k = fail_[k - 1];
    if (hay[i] == needle_[k]) ++k;
    if (k == m) {
      if (!visit(i + 1 - m)) return;
      k = fail_[k - 1];
    }
  }
}

}  // namespace vantreo::calc::text_args
