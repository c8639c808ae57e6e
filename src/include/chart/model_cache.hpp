#pragma once
// The chart models a workbook keeps between renders: each chart part loaded
// as one sheet shows it, its caches brought up to date with the cells.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chart/chart_model.hpp"
#include "model/workbook.hpp"

namespace vantreo::chart {

class ChartModelCache {
 public:
  // The model of chart part `part` (its bytes as the package holds them) as
  // sheet `sheet_name` of `workbook` shows it; null when the part cannot be
  // loaded. An entry serves while neither the bytes nor the workbook's
  // `generation` change; the refresh and the loading run under the lock.
  std::shared_ptr<const ChartModel> model(std::string_view part, std::string_view bytes, std::string_view sheet_name,
                                          const model::WorkbookModel& workbook, std::uint64_t generation) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const ChartModel> model;
    std::uint64_t fingerprint = 0;
    std::uint64_t generation = 0;
  };
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Entry> entries_;  // by part path, NUL, sheet name
};

// SipHash-1-3, both keys zero, over the bytes and their count.
std::uint64_t chart_part_fingerprint(std::string_view bytes) noexcept;

struct ChartRefresh {
  // The part with the caches of its references regenerated from the cells,
  // or nothing when it holds nothing to regenerate or any step fails.
  std::optional<std::string> bytes;
  // A reference held more points than a picture draws.
  bool past_budget = false;
  // Series (by their order in the part) whose plotted cells are all hidden.
  std::vector<std::uint64_t> left_out_series;
};

ChartRefresh refresh_chart_part(std::string_view bytes, const std::vector<model::Sheet>& sheets,
                                std::string_view sheet_name);

}  // namespace vantreo::chart
