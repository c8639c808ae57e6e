#pragma once
// Edit operations: the one way a WorkbookModel changes after reading. Every
// change is an EditOp record; applying it returns the records that undo it.
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/address.hpp"
#include "model/cell_map.hpp"
#include "model/chart_frame.hpp"
#include "model/styles.hpp"
#include "model/workbook.hpp"

namespace vantreo::ops {

// ---- errors ---------------------------------------------------------------

struct OpError {
  enum class Kind : std::uint8_t {
    SheetNotFound = 0,
    SheetIndexOutOfRange = 1,
    FormulaNotRewritable = 2,
    DefinedNameNotRewritable = 3,
    ChartRefNotRewritable = 4,
    ChartAnchorNotMovable = 5,
    ChartNotFound = 6,
    ChartFrameShifted = 7,
    NumFmtTableFull = 8,
    InvalidStyle = 9,
  };
  Kind kind = Kind::SheetNotFound;
  model::SheetId sheet{};     // SheetNotFound, FormulaNotRewritable
  std::uint64_t index = 0;    // SheetIndexOutOfRange
  model::CellRef cell{};      // FormulaNotRewritable
  std::string text;           // name, part, frame or the InvalidStyle message

  static OpError sheet_not_found(std::uint32_t s) { OpError e; e.kind = Kind::SheetNotFound; e.sheet = {s}; return e; }
  static OpError sheet_index_out_of_range(std::uint64_t i) {
    OpError e; e.kind = Kind::SheetIndexOutOfRange; e.index = i; return e;
  }
  static OpError formula_not_rewritable(std::uint32_t s, std::uint32_t row, std::uint32_t col) {
    OpError e; e.kind = Kind::FormulaNotRewritable; e.sheet = {s}; e.cell = model::cell_ref(row, col); return e;
  }
  static OpError with_text(Kind k, std::string t) { OpError e; e.kind = k; e.text = std::move(t); return e; }
  static OpError num_fmt_table_full() { OpError e; e.kind = Kind::NumFmtTableFull; return e; }
  static OpError invalid_style(std::string t) { return with_text(Kind::InvalidStyle, std::move(t)); }

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const OpError&, const OpError&) = default;
};

// A field held on the heap, so that a few large kinds do not widen every
// record (undo lists hold hundreds of thousands of SetCell records). Reads
// like the value; a moved-from field reads as T{}.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Boxed> && !std::same_as<std::remove_cvref_t<U>, T> &&
             std::constructible_from<T, U &&>)
  Boxed(U&& v) : p_(std::make_unique<T>(std::forward<U>(v))) {}  // NOLINT
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  const T& get() const noexcept { return p_ ? *p_ : empty(); }
  T& get() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  operator const T&() const noexcept { return get(); }  // NOLINT
  operator T&() { return get(); }                       // NOLINT
  const T& operator*() const noexcept { return get(); }
  T& operator*() { return get(); }
  const T* operator->() const noexcept { return &get(); }
  T* operator->() { return &get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a.get() == b.get(); }
  friend bool operator==(const Boxed& a, const T& b) { return a.get() == b; }

 private:
  static const T& empty() noexcept {
    static const T e{};
    return e;
  }
  std::unique_ptr<T> p_;
};

// ---- style patch and number-format mutation ----------------------------------

enum class ClearProperty : std::uint8_t {
  Bold = 0, Italic, Strikethrough, FontFamily, FontSize, TextColor, FillColor, Borders,
  HorizontalAlignment, VerticalAlignment, TextWrapping,
};
enum class HorizontalPatch : std::uint8_t { Left = 0, Center, Right };
enum class VerticalPatch : std::uint8_t { Top = 0, Middle, Bottom };
enum class TextWrapping : std::uint8_t { Overflow = 0, Wrap, Clip };
enum class BorderPreset : std::uint8_t { All = 0, Inner, Horizontal, Vertical, Outer, Left, Top, Right, Bottom, None };
enum class BorderLineStyle : std::uint8_t { Solid = 0, Dashed, Dotted, Double };

struct BorderPatch {
  std::optional<BorderPreset> preset;
  std::optional<BorderLineStyle> style;
  std::optional<std::string> color;
  friend bool operator==(const BorderPatch&, const BorderPatch&) = default;
};

struct StylePatch {
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<bool> strikethrough;
  std::optional<std::string> font_family;
  std::optional<double> font_size;
  std::optional<std::string> text_color;
  std::optional<std::string> fill_color;
  std::optional<BorderPatch> borders;
  std::optional<HorizontalPatch> horizontal_alignment;
  std::optional<VerticalPatch> vertical_alignment;
  std::optional<TextWrapping> text_wrapping;
  std::vector<ClearProperty> clear;
  friend bool operator==(const StylePatch&, const StylePatch&) = default;
};

struct NumberFormatMutation {
  enum class Kind : std::uint8_t {
    Automatic = 0, PlainText, Number, Percent, Scientific, Currency, Date, Time, Custom,
    IncreaseDecimal, DecreaseDecimal,
  };
  Kind kind = Kind::Automatic;
  std::string pattern;  // Custom only
  friend bool operator==(const NumberFormatMutation&, const NumberFormatMutation&) = default;
};

// ---- the record ---------------------------------------------------------------

// A cell as it stood before a rename rewrote its formula.
struct CapturedCell {
  model::CellAddress address;
  model::Cell cell;
  friend bool operator==(const CapturedCell&, const CapturedCell&) = default;
};

enum class EditKind : std::uint8_t {
  SetCell = 0, InsertRows, DeleteRows, InsertColumns, DeleteColumns, SetColumnWidth, SetRowHeight,
  SetFreezePane, SetHyperlinks, SetColumnStyles, SetCharts, MoveChartFrame, AddMerge, RemoveMerge,
  PatchStyle, SetNumberFormat, RestoreFormats, InsertSheet, RemoveSheet, RenameSheet, SetDefinedNames,
  RestoreSheetName,
};

// How a cell write lands.
enum class CellWrite : std::uint8_t {
  Typed,    // as a user's input: a value inside a spill's area blocks it
  Restyle,  // only the format changes; the content stays as stored
  Exact,    // the cell and the array range anchored at it, as they stood (an
            // undo over arrays and spills): what it holds is no one's input
};

struct EditOp {
  struct SetCell {
    model::CellAddress address;
    model::Cell cell;
    CellWrite how = CellWrite::Typed;
    std::optional<model::ArrayRange> array;  // Exact: the array range anchored here
    friend bool operator==(const SetCell&, const SetCell&) = default;
  };
  struct InsertRows { std::uint32_t sheet = 0, at = 0, count = 0; friend bool operator==(const InsertRows&, const InsertRows&) = default; };
  struct DeleteRows { std::uint32_t sheet = 0, at = 0, count = 0; friend bool operator==(const DeleteRows&, const DeleteRows&) = default; };
  struct InsertColumns { std::uint32_t sheet = 0, at = 0, count = 0; friend bool operator==(const InsertColumns&, const InsertColumns&) = default; };
  struct DeleteColumns { std::uint32_t sheet = 0, at = 0, count = 0; friend bool operator==(const DeleteColumns&, const DeleteColumns&) = default; };
  struct SetColumnWidth {
    std::uint32_t sheet = 0, column = 0;
    std::optional<double> width;
    friend bool operator==(const SetColumnWidth&, const SetColumnWidth&) = default;
  };
  struct SetRowHeight {
    std::uint32_t sheet = 0, row = 0;
    std::optional<double> height;
    friend bool operator==(const SetRowHeight&, const SetRowHeight&) = default;
  };
  struct SetFreezePane {
    std::uint32_t sheet = 0;
    std::optional<model::FreezePane> pane;
    friend bool operator==(const SetFreezePane&, const SetFreezePane&) = default;
  };
  struct SetHyperlinks {
    std::uint32_t sheet = 0;
    std::vector<model::Hyperlink> hyperlinks;
    friend bool operator==(const SetHyperlinks&, const SetHyperlinks&) = default;
  };
  struct SetColumnStyles {
    std::uint32_t sheet = 0;
    std::vector<model::ColumnStyle> column_styles;
    friend bool operator==(const SetColumnStyles&, const SetColumnStyles&) = default;
  };
  struct SetCharts {
    std::uint32_t sheet = 0;
    std::vector<model::ChartFrame> charts;
    friend bool operator==(const SetCharts&, const SetCharts&) = default;
  };
  struct MoveChartFrame {
    std::uint32_t sheet = 0;
    std::string frame;  // drawing path, "#", anchor index
    std::string part;
    Boxed<model::ChartAnchor> expected;
    Boxed<model::ChartAnchor> anchor;
    friend bool operator==(const MoveChartFrame&, const MoveChartFrame&) = default;
  };
  struct AddMerge { std::uint32_t sheet = 0; model::CellRange range; friend bool operator==(const AddMerge&, const AddMerge&) = default; };
  struct RemoveMerge { std::uint32_t sheet = 0; model::CellRange range; friend bool operator==(const RemoveMerge&, const RemoveMerge&) = default; };
  struct PatchStyle {
    std::uint32_t sheet = 0;
    model::CellRange range;
    Boxed<StylePatch> patch;
    friend bool operator==(const PatchStyle&, const PatchStyle&) = default;
  };
  struct SetNumberFormat {
    std::uint32_t sheet = 0;
    model::CellRange range;
    NumberFormatMutation format;
    friend bool operator==(const SetNumberFormat&, const SetNumberFormat&) = default;
  };
  struct RestoreFormats {
    std::vector<model::CellFormat> formats;  // row-major grid
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    model::CellRange range;
    std::uint32_t sheet = 0;
    friend bool operator==(const RestoreFormats&, const RestoreFormats&) = default;
  };
  struct InsertSheet { std::uint64_t index = 0; std::string name; friend bool operator==(const InsertSheet&, const InsertSheet&) = default; };
  struct RemoveSheet { std::uint64_t index = 0; friend bool operator==(const RemoveSheet&, const RemoveSheet&) = default; };
  struct RenameSheet { std::uint32_t sheet = 0; std::string name; friend bool operator==(const RenameSheet&, const RenameSheet&) = default; };
  struct SetDefinedNames {
    std::vector<model::DefinedName> defined_names;
    friend bool operator==(const SetDefinedNames&, const SetDefinedNames&) = default;
  };
  struct RestoreSheetName {
    std::uint32_t sheet = 0;
    std::string name;
    std::vector<CapturedCell> cells;
    friend bool operator==(const RestoreSheetName&, const RestoreSheetName&) = default;
  };

  // Alternatives in the order of EditKind.
  using Node = std::variant<SetCell, InsertRows, DeleteRows, InsertColumns, DeleteColumns, SetColumnWidth,
                            SetRowHeight, SetFreezePane, SetHyperlinks, SetColumnStyles, SetCharts, MoveChartFrame,
                            AddMerge, RemoveMerge, PatchStyle, SetNumberFormat, RestoreFormats, InsertSheet,
                            RemoveSheet, RenameSheet, SetDefinedNames, RestoreSheetName>;
  Node node;

  template <class T>
  EditOp(T v) : node(std::move(v)) {}  // NOLINT: implicit by design

  EditKind kind() const noexcept { return static_cast<EditKind>(node.index()); }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(node); }
  template <class T>
  const T& as() const noexcept { return *std::get_if<T>(&node); }
  template <class T>
  T& as() noexcept { return *std::get_if<T>(&node); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&node); }

  friend bool operator==(const EditOp& a, const EditOp& b) { return a.node == b.node; }
};

// Undo lists of structural edits hold one record per rewritten formula.
static_assert(sizeof(EditOp) <= 96);

// The kind's name ("SetCell", ...).
std::string_view edit_kind_name(EditKind k) noexcept;

using OpList = std::vector<EditOp>;
using OpResult = std::expected<OpList, OpError>;

// Applies one record in place; returns the records that undo it.
OpResult apply_operation(model::WorkbookModel& model, const EditOp& op);

// Applies a step all or nothing; returns the step that undoes it. On failure
// the model is exactly as it was.
OpResult replay_operations(model::WorkbookModel& model, const OpList& records);

}  // namespace vantreo::ops
