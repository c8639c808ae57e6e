#pragma once
// Which rows of each sheet the edits since the open may have written, so a
// save patches those rows of a worksheet part and copies the rest as read.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "model/address.hpp"
#include "ops/edit_op.hpp"

namespace vantreo::session {

class WrittenRows {
  struct SheetRows {
    bool whole = false;
    std::set<std::uint32_t> rows;
  };

 public:
  // Rows a change will note, gathered beforehand so that taking them in
  // cannot fail.
  class Pending {
   public:
    // `known`: the record the rows go to; rows it holds already are skipped.
    explicit Pending(const WrittenRows* known = nullptr) noexcept : known_(known) {}
    void note_ops(const ops::OpList& ops);
    void note_cells(std::span<const model::CellAddress> cells);
    // The rows of a format edit's range, as note_ops notes them.
    void note_range(std::uint32_t sheet, const model::CellRange& range);
    void note_everything() noexcept { everything_ = true; }

   private:
    friend class WrittenRows;
    void note_cell(std::uint32_t sheet, std::uint32_t row);
    const WrittenRows* known_;
    bool everything_ = false;
    std::vector<SheetRows> sheets_;
  };
  // Room for `p` (the sheets it names), made beforehand.
  void reserve(const Pending& p);
  void take(Pending&& p) noexcept;

  // Cell writes and style changes over a bounded range note their rows;
  // width, height, pane, link, chart, merge and name changes leave the cells
  // alone; anything else (rows, columns or sheets moving, renames) may touch
  // any cell of any sheet.
  // Per sheet, for the save: the written rows, ascending; none where they
  // are not known.
  std::vector<std::optional<std::vector<std::uint32_t>>> for_save(std::size_t sheet_count) const;

 private:
  static void note_row(SheetRows& s, std::uint32_t row);
  static SheetRows& sheet(std::vector<SheetRows>& sheets, std::uint32_t index);
  static void note_range(std::vector<SheetRows>& sheets, std::uint32_t sheet, const model::CellRange& range);

  bool everything_ = false;
  std::vector<SheetRows> sheets_;  // by model sheet index
};

}  // namespace vantreo::session
