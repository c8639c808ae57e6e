#include "calc/eval/array_value.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

CellValue ArrayValue::into_scalar() && {
  switch (form_) {
    case Form::Scalar: return std::move(scalar_);
    case Form::Array:
      if (rows_ == 0 || cols_ == 0 || values_.empty()) return CellValue::error(CellErrorKind::NA);
      return std::move(values_.front());
    case Form::Lambda: break;
  }
  return CellValue::error(CellErrorKind::Value);
}

CellValue ArrayValue::to_scalar() const {
  switch (form_) {
    case Form::Scalar: return scalar_;
    case Form::Array:
      if (rows_ == 0 || cols_ == 0 || values_.empty()) return CellValue::error(CellErrorKind::NA);
      return values_.front();
    case Form::Lambda: break;
  }
  return CellValue::error(CellErrorKind::Value);
}

bool array_shape_ok(std::uint64_t rows, std::uint64_t cols) noexcept {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(rows, cols, &n)) return false;
  return n <= kArrayElementLimit;
}

ArrayValue make_array(std::uint64_t rows, std::uint64_t cols, std::vector<CellValue> values) {
  if (rows == 0 || cols == 0) return ArrayValue::error(CellErrorKind::Value);
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(rows, cols, &n)) return ArrayValue::error(CellErrorKind::Num);
  if (n != values.size()) return ArrayValue::error(CellErrorKind::Value);
  if (n > kArrayElementLimit) return ArrayValue::error(CellErrorKind::Num);
  if (n == 1) return ArrayValue(std::move(values.front()));
  return ArrayValue::array_unchecked(rows, cols, std::move(values));
}

CellValue element_at(const ArrayValue& v, std::uint64_t row, std::uint64_t col) {
  switch (v.form()) {
    case ArrayValue::Form::Scalar: return v.scalar_value();
    case ArrayValue::Form::Lambda: return CellValue::error(CellErrorKind::Value);
    case ArrayValue::Form::Array: break;
  }
  if (v.rows() == 1) row = 0;
  if (v.cols() == 1) col = 0;
  if (row >= v.rows() || col >= v.cols()) return CellValue::error(CellErrorKind::NA);
  return v.values()[row * v.cols() + col];
}

CellValue element_at_strict(const ArrayValue& v, std::uint64_t row, std::uint64_t col) {
  switch (v.form()) {
    case ArrayValue::Form::Scalar:
      if (row == 0 && col == 0) return v.scalar_value();
      return CellValue::error(CellErrorKind::NA);
    case ArrayValue::Form::Lambda: return CellValue::error(CellErrorKind::Value);
    case ArrayValue::Form::Array: break;
  }
  if (row >= v.rows() || col >= v.cols()) return CellValue::error(CellErrorKind::NA);
  return v.values()[row * v.cols() + col];
}

}  // namespace vantreo::calc
