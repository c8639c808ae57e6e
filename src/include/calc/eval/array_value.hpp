#pragma once
// The value of a formula in array context: one value, a rectangle of
// values, or a function value made by LAMBDA.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/cell_value.hpp"
#include "model/error.hpp"

namespace vantreo::calc {

struct Expr;

// Largest number of elements of any array (2^20).
inline constexpr std::uint64_t kArrayElementLimit = 1'048'576;

// A function value made by LAMBDA. Copies of a Lambda share one of these.
struct LambdaValue {
  std::vector<std::string> params;  // as written
  std::shared_ptr<const Expr> body;  // a deep copy of the body node
  std::uint64_t call_cost = 0;       // cell units charged per application
};

class ArrayValue {
 public:
  enum class Form : std::uint8_t { Scalar, Array, Lambda };

  ArrayValue() noexcept = default;  // Scalar Empty
  ArrayValue(model::CellValue v) noexcept : scalar_(std::move(v)) {}  // NOLINT: a value is a Scalar
  static ArrayValue scalar(model::CellValue v) noexcept { return ArrayValue(std::move(v)); }
  static ArrayValue error(model::CellErrorKind e) noexcept { return ArrayValue(model::CellValue::error(e)); }
  static ArrayValue lambda(std::shared_ptr<const LambdaValue> f) noexcept {
    ArrayValue a;
    a.form_ = Form::Lambda;
    a.lambda_ = std::move(f);
    return a;
  }
  // The raw array form, without the checks of make_array: rows × cols must
  // equal values.size(). Builders outside this folder use make_array.
  static ArrayValue array_unchecked(std::uint64_t rows, std::uint64_t cols, std::vector<model::CellValue> values) {
    ArrayValue a;
    a.form_ = Form::Array;
    a.rows_ = rows;
    a.cols_ = cols;
    a.values_ = std::move(values);
    return a;
  }

  Form form() const noexcept { return form_; }
  bool is_scalar() const noexcept { return form_ == Form::Scalar; }
  bool is_array() const noexcept { return form_ == Form::Array; }
  bool is_lambda() const noexcept { return form_ == Form::Lambda; }
  bool is_error() const noexcept { return form_ == Form::Scalar && scalar_.is_error(); }

  // Shape: an Array its counts, anything else 1 × 1.
  std::uint64_t rows() const noexcept { return form_ == Form::Array ? rows_ : 1; }
  std::uint64_t cols() const noexcept { return form_ == Form::Array ? cols_ : 1; }
  // Scalar only.
  const model::CellValue& scalar_value() const noexcept { return scalar_; }
  model::CellValue& scalar_value() noexcept { return scalar_; }
  // Array only (empty otherwise).
  std::span<const model::CellValue> values() const noexcept { return values_; }
  std::vector<model::CellValue>& mutable_values() noexcept { return values_; }
  // Lambda only.
  const std::shared_ptr<const LambdaValue>& lambda_value() const noexcept { return lambda_; }

  // Scalar: its value; Array: row 0 column 0 (#N/A without elements);
  // Lambda: #VALUE!.
  model::CellValue into_scalar() &&;
  model::CellValue to_scalar() const;

 private:
  Form form_ = Form::Scalar;
  model::CellValue scalar_;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
  std::vector<model::CellValue> values_;
  std::shared_ptr<const LambdaValue> lambda_;
};

// Builds a result: no rows or columns, or a count that is not rows × cols,
// gives #VALUE!; more than kArrayElementLimit #NUM!; one value a Scalar.
ArrayValue make_array(std::uint64_t rows, std::uint64_t cols, std::vector<model::CellValue> values);

// Reading with broadcasting: a Scalar at every position, a Lambda #VALUE!,
// a one-row or one-column Array repeated along that axis, #N/A outside.
model::CellValue element_at(const ArrayValue& v, std::uint64_t row, std::uint64_t col);
// The element without broadcasting; #N/A outside the array.
model::CellValue element_at_strict(const ArrayValue& v, std::uint64_t row, std::uint64_t col);

// rows × cols when it fits in 64 bits and stays within kArrayElementLimit.
bool array_shape_ok(std::uint64_t rows, std::uint64_t cols) noexcept;

}  // namespace vantreo::calc
