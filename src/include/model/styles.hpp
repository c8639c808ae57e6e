#pragma once
// The stylesheet: font, fill, border and cell-format tables, custom number
// formats and the two colour palettes; resolution of a cell-format index to a
// self-contained CellFormat, interning back into the tables, checkpoints for
// rolling back a failed edit, and colour resolution.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantreo::model {

struct Color {
  enum class Kind : std::uint8_t { Rgb = 0, Theme = 1, Indexed = 2, Auto = 3 };
  Kind kind = Kind::Auto;
  std::string rgb;        // Rgb: the text as written ("#rrggbb" when the model made it)
  std::uint8_t idx = 0;   // Theme: theme colour number; Indexed: palette entry
  double tint = 0.0;      // Theme only

  static Color from_rgb(std::string text) { Color c; c.kind = Kind::Rgb; c.rgb = std::move(text); return c; }
  static Color theme(std::uint8_t idx, double tint = 0.0) { Color c; c.kind = Kind::Theme; c.idx = idx; c.tint = tint; return c; }
  static Color indexed(std::uint8_t n) { Color c; c.kind = Kind::Indexed; c.idx = n; return c; }
  static Color automatic() { return Color{}; }

  bool is_rgb() const noexcept { return kind == Kind::Rgb; }
  bool is_theme() const noexcept { return kind == Kind::Theme; }
  bool is_indexed() const noexcept { return kind == Kind::Indexed; }
  bool is_auto() const noexcept { return kind == Kind::Auto; }

  // Same case, then: Rgb texts byte for byte; Theme index and tint as numbers
  // (NaN equals nothing, 0 equals -0); Indexed numbers; Auto always.
  friend bool operator==(const Color& a, const Color& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::Rgb: return a.rgb == b.rgb;
      case Kind::Theme: return a.idx == b.idx && a.tint == b.tint;
      case Kind::Indexed: return a.idx == b.idx;
      case Kind::Auto: return true;
    }
    return false;
  }
};

// Markup a file's styles part wrote that the fields beside it do not hold is
// carried as written (raw attribute text or child elements, without the
// white space between them), so an edit of a record keeps what it does not
// name and writes back what it changed. Records the model makes carry none
// (but the default font a workbook without one is given).

struct Font {
  std::optional<std::string> name;
  std::optional<double> size_pt;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  std::optional<Color> color;
  std::string underline_style;  // the kind of an underline other than single ("double", ...)
  std::string color_markup;     // the colour element as written, while `color` is what it read
  std::string kept;             // children such as vertAlign, outline, shadow, condense, extend
  std::string kept_with_name;   // family, charset and scheme: they describe the named font

  bool is_unset() const noexcept {
    return !name && !size_pt && !bold && !italic && !underline && !strike && !color && kept.empty() &&
           kept_with_name.empty();
  }
  friend bool operator==(const Font&, const Font&) = default;
};

// None when `solid` is absent, else Solid with that colour.
struct Fill {
  std::optional<Color> solid;
  std::string markup;  // the fill's children as written (pattern kinds, gradients): the model reads them only in part

  static Fill none() { return Fill{}; }
  static Fill solid_color(Color c) { Fill f; f.solid = std::move(c); return f; }
  bool is_none() const noexcept { return !solid.has_value() && markup.empty(); }
  friend bool operator==(const Fill&, const Fill&) = default;
};

enum class BorderStyle : std::uint8_t { Thin = 0, Medium, Thick, Dashed, Dotted, Double, Hair };

struct BorderEdge {
  BorderStyle style = BorderStyle::Thin;
  std::optional<Color> color;
  std::string style_name;    // the line style as written where `style` reads it in part (mediumDashed, dashDot, ...)
  std::string color_markup;  // the colour element as written, while `color` is what it read
  friend bool operator==(const BorderEdge&, const BorderEdge&) = default;
};

struct Border {
  std::optional<BorderEdge> left;
  std::optional<BorderEdge> right;
  std::optional<BorderEdge> top;
  std::optional<BorderEdge> bottom;
  std::string kept_attributes;  // diagonalUp, diagonalDown, outline
  std::string kept;             // diagonal, vertical and horizontal edges

  bool is_empty() const noexcept {
    return !left && !right && !top && !bottom && kept_attributes.empty() && kept.empty();
  }
  friend bool operator==(const Border&, const Border&) = default;
};

enum class HorizontalAlignment : std::uint8_t {
  General = 0, Left, Center, Right, Fill, Justify, CenterContinuous, Distributed,
};
enum class VerticalAlignment : std::uint8_t { Top = 0, Center, Bottom, Justify, Distributed };

struct Alignment {
  std::optional<HorizontalAlignment> horizontal;
  std::optional<VerticalAlignment> vertical;
  bool wrap_text = false;
  bool shrink_to_fit = false;
  std::string kept;  // other attributes: indent, textRotation, readingOrder, ...

  bool is_default() const noexcept {
    return !horizontal && !vertical && !wrap_text && !shrink_to_fit && kept.empty();
  }
  friend bool operator==(const Alignment&, const Alignment&) = default;
};

inline constexpr std::uint16_t kFirstCustomNumFmtId = 164;
inline constexpr std::uint16_t kLastCustomNumFmtId = 65535;

struct NumberFormat {
  enum class Kind : std::uint8_t { Builtin = 0, Custom = 1 };
  Kind kind = Kind::Builtin;
  std::uint16_t id = 0;   // Builtin: the standard format number (0 is General)
  std::string pattern;    // Custom: the format code

  static NumberFormat builtin(std::uint16_t id) { NumberFormat f; f.id = id; return f; }
  static NumberFormat custom(std::string pattern) {
    NumberFormat f; f.kind = Kind::Custom; f.pattern = std::move(pattern); return f;
  }
  bool is_builtin() const noexcept { return kind == Kind::Builtin; }
  bool is_custom() const noexcept { return kind == Kind::Custom; }
  friend bool operator==(const NumberFormat& a, const NumberFormat& b) noexcept {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::Builtin ? a.id == b.id : a.pattern == b.pattern;
  }
};

// An entry of `num_fmts`: a custom number format as the styles part numbers it.
struct NumFmt {
  std::uint16_t id = 0;
  std::string code;
  friend bool operator==(const NumFmt&, const NumFmt&) = default;
};

struct CellXf {
  std::optional<std::uint32_t> font;
  std::optional<std::uint32_t> fill;
  std::optional<std::uint32_t> border;
  std::optional<std::uint16_t> num_fmt_id;  // absent means General
  std::optional<Alignment> alignment;       // absent means the default alignment
  std::string kept_attributes;              // xfId, quotePrefix, pivotButton, applyProtection, ...
  std::string kept;                         // children other than alignment: protection, extLst
  // Which of the apply flags (number format, font, fill, border, alignment:
  // bits 0 to 4) the file left out; a left-out flag reads as set, so only
  // how the record is written depends on them.
  std::uint8_t unwritten_applies = 0;
  // The ids of the parts whose apply flag the file wrote off (the fields
  // above are then absent): what the record names all the same.
  std::optional<std::uint32_t> unapplied_font, unapplied_fill, unapplied_border;
  std::optional<std::uint16_t> unapplied_num_fmt_id;

  // Field by field, the apply flags as they read (how the record is written
  // aside); with `general_either_way`, an absent number format and 0 alike.
  bool same_as(const CellXf& b, bool general_either_way) const noexcept {
    const bool numbers = general_either_way ? num_fmt_id.value_or(0) == b.num_fmt_id.value_or(0)
                                            : num_fmt_id == b.num_fmt_id;
    return numbers && font == b.font && fill == b.fill && border == b.border && alignment == b.alignment &&
           kept_attributes == b.kept_attributes && kept == b.kept && unapplied_font == b.unapplied_font &&
           unapplied_fill == b.unapplied_fill && unapplied_border == b.unapplied_border &&
           unapplied_num_fmt_id == b.unapplied_num_fmt_id;
  }
  friend bool operator==(const CellXf& a, const CellXf& b) noexcept { return a.same_as(b, false); }
};

// The resolved, self-contained format of a cell. The default value is what a
// cell without a style shows.
struct CellFormat {
  Font font;
  Fill fill;
  Border border;
  Alignment alignment;
  NumberFormat number_format;  // "numberFormat" in serialised forms

  bool is_default() const noexcept {
    return font.is_unset() && fill.is_none() && border.is_empty() && alignment.is_default() &&
           number_format.is_builtin() && number_format.id == 0;
  }
  friend bool operator==(const CellFormat&, const CellFormat&) = default;
};

inline constexpr std::size_t kThemeColorCount = 12;

// dk1, lt1, dk2, lt2, accent1..accent6, hlink, folHlink.
const std::array<std::string_view, kThemeColorCount>& default_theme_colors() noexcept;

struct ThemePalette {
  std::array<std::string, kThemeColorCount> colors;
  ThemePalette();  // the default theme colours
  friend bool operator==(const ThemePalette&, const ThemePalette&) = default;
};

// The lengths of the five tables, taken before an edit.
struct StyleCheckpoint {
  std::size_t fonts = 0;
  std::size_t fills = 0;
  std::size_t borders = 0;
  std::size_t cell_xfs = 0;
  std::size_t num_fmts = 0;
  friend bool operator==(const StyleCheckpoint&, const StyleCheckpoint&) = default;
};

struct StyleError {
  enum Kind : std::uint8_t { NumFmtTableFull };
  Kind kind = NumFmtTableFull;
  constexpr StyleError(Kind k) noexcept : kind(k) {}  // NOLINT: implicit by design
  std::string_view display() const noexcept { return "number format table is full"; }
  friend bool operator==(const StyleError&, const StyleError&) = default;
};

struct StyleIndexes;  // interning lookup caches (styles.cpp)

struct Stylesheet {
  std::vector<Font> fonts;
  std::vector<Fill> fills;
  std::vector<Border> borders;
  std::vector<CellXf> cell_xfs;
  std::vector<NumFmt> num_fmts;
  ThemePalette theme;
  std::vector<std::string> indexed_colors;  // the workbook's own palette; empty for the standard one
  // Ids the file's differential formats (conditional formats, tables) give
  // codes of their own: not cell formats, and never taken by a new code.
  std::vector<std::uint16_t> differential_num_fmt_ids;

  Stylesheet();
  ~Stylesheet();
  // Copies take the tables only: the lookup caches start empty and rebuild
  // themselves on demand.
  Stylesheet(const Stylesheet& o);
  Stylesheet& operator=(const Stylesheet& o);
  Stylesheet(Stylesheet&& o) noexcept;
  Stylesheet& operator=(Stylesheet&& o) noexcept;

  // The resolved format of a cell_xfs index; absent or out of range gives the default.
  CellFormat cell_format(std::optional<std::uint32_t> xf) const;
  // The same with the parts the record names but does not apply: what an
  // edit of the record starts from and keeps.
  CellFormat named_format(std::optional<std::uint32_t> xf) const;
  // Exactly the stylesheet of a new workbook.
  bool is_default() const noexcept;
  StyleCheckpoint checkpoint() const noexcept {
    return {fonts.size(), fills.size(), borders.size(), cell_xfs.size(), num_fmts.size()};
  }
  // The code of a custom id (the first entry with it), or nothing.
  const std::string* custom_code(std::uint16_t id) const noexcept;
  // The code the file's own entry gives an id, where one counts: every id of
  // 164 or more, and one below that the built-in table has no code for
  // (Excel writes its accounting formats 41 to 44 so); else nothing.
  const std::string* file_code(std::uint16_t id) const noexcept;
  // The code that displays a cell_xfs index: the file's code, else the
  // built-in one, else "General".
  std::string_view number_format_code(std::optional<std::uint32_t> xf) const noexcept;

  // Tables, theme and palette; the caches are ignored.
  friend bool operator==(const Stylesheet& a, const Stylesheet& b) noexcept {
    return a.fonts == b.fonts && a.fills == b.fills && a.borders == b.borders && a.cell_xfs == b.cell_xfs &&
           a.num_fmts == b.num_fmts && a.theme == b.theme && a.indexed_colors == b.indexed_colors;
  }

  // Code that rewrites table entries in place (rather than appending or
  // truncating) calls this so interning does not trust stale lookups.
  void invalidate_indexes() noexcept;

  // Interning state; not part of the value.
  std::unique_ptr<StyleIndexes> indexes_;

 private:
  CellFormat resolve(const CellXf& x) const;
};

inline StyleCheckpoint style_checkpoint(const Stylesheet& s) noexcept { return s.checkpoint(); }

// Find-or-append of the parts and the CellXf; `num_fmt_id` absent means General.
std::uint32_t intern_cell_xf(Stylesheet& s, const CellFormat& format, std::optional<std::uint16_t> num_fmt_id);
// For a Builtin number format with this id; id 0 records no number format.
std::uint32_t intern_cell_format_with_id(Stylesheet& s, const CellFormat& format, std::uint16_t id);
// For a Custom number format with this code; finds or adds the num_fmts entry.
std::expected<std::uint32_t, StyleError> intern_cell_format_with_code(Stylesheet& s, const CellFormat& format,
                                                                      std::string_view code);
// Dispatches on the format's own number format.
std::expected<std::uint32_t, StyleError> intern_cell_format(Stylesheet& s, const CellFormat& format);
// The default format a workbook without styles gets at index 0 before its
// first style is interned, so that no interned style lands on the index every
// unstyled cell uses.
void seed_default_styles(model::Stylesheet& styles);

// The index of the format a cell of index `base` (none: the default, index 0)
// takes once its format reads as `next` (as named_format reads it): `base`
// when that is what it reads already; else its record as read with only the
// parts that changed found or added, none for index 0 and for a format with
// nothing set.
std::expected<std::optional<std::uint32_t>, StyleError> intern_edited_format(Stylesheet& s,
                                                                            std::optional<std::uint32_t> base,
                                                                            const CellFormat& next);
// The format as the collaborative document holds it: without the markup
// its records carry as the file wrote them.
CellFormat without_markup(CellFormat f);
// For a format as the collaborative document holds it: the first cell format
// that reads as it, the markup of its records aside; else a new one naming
// the first font, fill and border that read as its parts (the file's records
// as written, where one does), the missing parts appended without markup.
std::expected<std::uint32_t, StyleError> intern_resolved_format(Stylesheet& s, const CellFormat& format);

// Shortens each of the five tables to its recorded length.
void truncate_to_checkpoint(Stylesheet& s, const StyleCheckpoint& cp) noexcept;

// What interning appends to a stylesheet from the first `begin` on, cut back
// again unless kept: an edit can then intern into the stylesheet it edits,
// with its lookups warm, instead of into a copy of it.
class StyleAppends {
 public:
  StyleAppends() = default;
  StyleAppends(StyleAppends&& o) noexcept : styles_(std::exchange(o.styles_, nullptr)), mark_(o.mark_) {}
  StyleAppends& operator=(StyleAppends&& o) noexcept {
    if (this != &o) {
      roll_back();
      styles_ = std::exchange(o.styles_, nullptr);
      mark_ = o.mark_;
    }
    return *this;
  }
  ~StyleAppends() { roll_back(); }
  void begin(Stylesheet& s) noexcept {
    if (styles_) return;
    styles_ = &s;
    mark_ = s.checkpoint();
  }
  void keep() noexcept { styles_ = nullptr; }
  void roll_back() noexcept {
    if (styles_) truncate_to_checkpoint(*styles_, mark_);
    styles_ = nullptr;
  }

 private:
  Stylesheet* styles_ = nullptr;
  StyleCheckpoint mark_;
};

// "#rrggbb" through the theme and indexed palettes, or nothing.
std::optional<std::string> resolve_color(const Stylesheet& s, const Color& c);
// The built-in indexed palette, entries 0..63 ("#rrggbb").
const std::array<std::string_view, 64>& builtin_indexed_colors() noexcept;

}  // namespace vantreo::model
