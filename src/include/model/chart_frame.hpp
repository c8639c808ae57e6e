#pragma once
// Chart frames of a sheet's drawing: which chart part sits where on the grid,
// and the cell references the chart reads. Plain values; the chart code fills
// and interprets them, the model only stores and compares them.
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantreo::model {

enum class AnchorEditAs : std::uint8_t { TwoCell = 0, OneCell = 1, Absolute = 2 };

// Offsets, extents and positions are EMU.
struct AnchorCell {
  std::uint32_t col = 0;
  std::int64_t col_off = 0;
  std::uint32_t row = 0;
  std::int64_t row_off = 0;
  friend bool operator==(const AnchorCell&, const AnchorCell&) = default;
};

struct AnchorExtent {
  std::int64_t cx = 0;
  std::int64_t cy = 0;
  friend bool operator==(const AnchorExtent&, const AnchorExtent&) = default;
};

struct AnchorPos {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const AnchorPos&, const AnchorPos&) = default;
};

enum class ChartAnchorKind : std::uint8_t { TwoCell = 0, OneCell = 1, Absolute = 2 };

struct TwoCellAnchor {
  AnchorCell from;
  AnchorCell to;
  AnchorEditAs edit_as = AnchorEditAs::TwoCell;
  friend bool operator==(const TwoCellAnchor&, const TwoCellAnchor&) = default;
};

struct OneCellAnchor {
  AnchorCell from;
  AnchorExtent extent;
  friend bool operator==(const OneCellAnchor&, const OneCellAnchor&) = default;
};

struct AbsoluteAnchor {
  AnchorPos pos;
  AnchorExtent extent;
  friend bool operator==(const AbsoluteAnchor&, const AbsoluteAnchor&) = default;
};

struct ChartAnchor {
  using TwoCell = TwoCellAnchor;
  using OneCell = OneCellAnchor;
  using Absolute = AbsoluteAnchor;

  // The alternative's index is the anchor's tag.
  std::variant<TwoCell, OneCell, Absolute> value;

  ChartAnchor() = default;
  ChartAnchor(TwoCell a) : value(a) {}   // NOLINT: implicit by design
  ChartAnchor(OneCell a) : value(a) {}   // NOLINT
  ChartAnchor(Absolute a) : value(a) {}  // NOLINT

  ChartAnchorKind kind() const noexcept { return static_cast<ChartAnchorKind>(value.index()); }
  const TwoCell* two_cell() const noexcept { return std::get_if<TwoCell>(&value); }
  const OneCell* one_cell() const noexcept { return std::get_if<OneCell>(&value); }
  const Absolute* absolute() const noexcept { return std::get_if<Absolute>(&value); }
  TwoCell* two_cell() noexcept { return std::get_if<TwoCell>(&value); }
  OneCell* one_cell() noexcept { return std::get_if<OneCell>(&value); }
  Absolute* absolute() noexcept { return std::get_if<Absolute>(&value); }

  // Same kind and every field of that kind equal.
  friend bool operator==(const ChartAnchor&, const ChartAnchor&) = default;
};

enum class ChartRefKind : std::uint8_t {
  SeriesName = 0,
  Categories = 1,
  Values = 2,
  BubbleSize = 3,
  Title = 4,
  DataLabels = 5,
  Other = 6,
};

struct ChartRef {
  ChartRefKind kind = ChartRefKind::Other;
  std::string formula;  // as authored, e.g. Sheet1!$B$2:$B$9
  friend bool operator==(const ChartRef&, const ChartRef&) = default;
};

inline constexpr std::size_t kMaxChartFramesPerSheet = 4096;

struct ChartFrame {
  std::string part;      // chart part path, no leading "/"
  std::string drawing;   // drawing part path
  std::uint64_t anchor_index = 0;  // among all anchors of the drawing, charts or not
  ChartAnchor anchor;
  std::vector<ChartRef> refs;

  // Whether this frame holds `part_path` at exactly `at`.
  bool matches_anchor(std::string_view part_path, const ChartAnchor& at) const noexcept {
    return part == part_path && anchor == at;
  }
  friend bool operator==(const ChartFrame&, const ChartFrame&) = default;
};

}  // namespace vantreo::model
