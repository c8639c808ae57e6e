#pragma once
// The number-format codes of cell formats, each parsed once for a run over
// many cells (one request, one export, one picture): the thread's cache of
// parsed codes keeps only short ones, and a long code shared by many cells
// would otherwise be parsed again for every cell.
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "model/cell_value.hpp"
#include "model/numfmt.hpp"
#include "model/styles.hpp"

namespace vantreo::model {

// A code with its parse; General, which needs none, is left unparsed.
struct FormatCode {
  std::string_view text;
  std::optional<ParsedNumberFormat> parsed;

  static std::optional<ParsedNumberFormat> parse(std::string_view code) {
    if (is_general_code(code)) return std::nullopt;
    return parse_number_format_cached(code);
  }
  static FormattedValue format(const CellValue& value, std::string_view text,
                               const std::optional<ParsedNumberFormat>& parsed, bool date1904) {
    // Unparsed is General, whatever its spelling: the empty spelling is read
    // at once, where a long one padded with blanks would be trimmed per cell.
    return parsed ? format_value(value, *parsed, date1904) : format_value(value, std::string_view(), date1904);
  }
  FormattedValue format(const CellValue& value, bool date1904) const { return format(value, text, parsed, date1904); }
};

// Codes by cell format index. The stylesheet holds the texts and must stay
// unchanged while this lives.
class FormatCodes {
 public:
  explicit FormatCodes(const Stylesheet& styles) : styles_(styles) {}

  const FormatCode& of(std::optional<std::uint32_t> xf) {
    const std::uint64_t key = xf ? *xf : UINT64_MAX;
    auto it = codes_.find(key);
    if (it == codes_.end()) {
      const std::string_view text = styles_.number_format_code(xf);
      it = codes_.emplace(key, FormatCode{text, FormatCode::parse(text)}).first;
    }
    return it->second;
  }

 private:
  const Stylesheet& styles_;
  std::unordered_map<std::uint64_t, FormatCode> codes_;
};

}  // namespace vantreo::model
