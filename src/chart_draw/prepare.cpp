#include "chart_draw/prepare.hpp"

#include <unordered_map>
#include <unordered_set>

namespace vantreo::chart_draw {

namespace {

constexpr std::size_t kMaxLabelsRead = 4096;

template <class T>
const std::optional<T>& first_present(const std::array<const DataLabelSettings*, 4>& levels,
                                      std::optional<T> DataLabelSettings::*field) {
  static const std::optional<T> none;
  for (const DataLabelSettings* l : levels)
    if (l && (l->*field)) return l->*field;
  return none;
}

// A label's own text and runs, else those of the plot-level label.
struct LabelContent {
  const std::string* text = nullptr;
  const std::vector<LabelRun>* runs = nullptr;
};

LabelContent content_of(const DataLabel* l) {
  if (!l) return {};
  return {l->text ? &*l->text : nullptr, l->runs ? &*l->runs : nullptr};
}

// Places per-point labels into the records so that the lookup rule (a record
// without an index shadows every later record) still finds them: labelled
// points go before the first record without an index.
class LabelPlacer {
 public:
  LabelPlacer(std::vector<PointRecord>& records, bool series_no_fill)
      : records_(records), series_no_fill_(series_no_fill) {
    while (split_ < records_.size() && records_[split_].index) {
      position_.try_emplace(*records_[split_].index, Slot{false, split_});
      ++split_;
    }
  }

  void place(std::uint64_t i, std::optional<LabelSettings> settings, LabelContent content) {
    if (!settings) settings.emplace();  // deleted: shows nothing but still overrides
    PointRecord* r = nullptr;
    if (auto it = position_.find(i); it != position_.end()) {
      r = it->second.inserted ? &inserted_[it->second.at] : &records_[it->second.at];
    } else if (split_ < records_.size()) {
      inserted_.push_back(
          PointRecord{i, std::nullopt, std::nullopt, records_[split_].color, nullptr, nullptr, records_[split_].no_fill});
      position_.emplace(i, Slot{true, inserted_.size() - 1});
      r = &inserted_.back();
    } else {
      records_.push_back(PointRecord{i, std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr, series_no_fill_});
      position_.emplace(i, Slot{false, records_.size() - 1});
      r = &records_.back();
    }
    r->labels = std::move(settings);
    r->label_text = content.text;
    r->label_runs = content.runs;
  }

  void finish() {
    if (inserted_.empty()) return;
    records_.insert(records_.begin() + std::ptrdiff_t(split_), std::make_move_iterator(inserted_.begin()),
                    std::make_move_iterator(inserted_.end()));
  }

 private:
  struct Slot {
    bool inserted;
    std::size_t at;
  };
  std::vector<PointRecord>& records_;
  std::vector<PointRecord> inserted_;
  std::unordered_map<std::uint64_t, Slot> position_;
  std::size_t split_ = 0;
  bool series_no_fill_ = false;
};

std::optional<std::uint64_t> label_index(const DataLabel& l) {
  if (!l.idx || !(*l.idx >= 0) || *l.idx > 4294967295.0 || *l.idx != static_cast<double>(std::uint64_t(*l.idx)))
    return std::nullopt;
  return std::uint64_t(*l.idx);
}

template <class F>
void for_each_indexed_label(const DataLabels* labels, F&& f) {
  if (!labels || !labels->labels) return;
  const auto& list = *labels->labels;
  for (std::size_t k = 0; k < list.size() && k < kMaxLabelsRead; ++k)
    if (auto i = label_index(list[k])) f(*i, list[k]);
}

}  // namespace

std::optional<LabelSettings> resolve_label_settings(const std::array<const DataLabelSettings*, 4>& levels) {
  bool any = false;
  for (const DataLabelSettings* l : levels) any = any || l;
  if (!any) return std::nullopt;
  if (first_present(levels, &DataLabelSettings::deleted).value_or(false)) return std::nullopt;
  LabelSettings s;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it)
    if (*it && (*it)->text_props) s.text_props = (*it)->text_props->fill_unset_from(s.text_props);
  auto flag = [&](std::optional<bool> DataLabelSettings::*f) { return first_present(levels, f).value_or(false); };
  s.show_val = flag(&DataLabelSettings::show_val);
  s.show_cat_name = flag(&DataLabelSettings::show_cat_name);
  s.show_ser_name = flag(&DataLabelSettings::show_ser_name);
  s.show_percent = flag(&DataLabelSettings::show_percent);
  s.show_legend_key = flag(&DataLabelSettings::show_legend_key);
  s.show_bubble_size = flag(&DataLabelSettings::show_bubble_size);
  s.separator = first_present(levels, &DataLabelSettings::separator);
  s.position = first_present(levels, &DataLabelSettings::position);
  s.format_code = first_present(levels, &DataLabelSettings::format_code);
  return s;
}

PreparedSeries prepare_series(const ChartSeries& series, const DataLabels* plot_labels) {
  PreparedSeries out;
  out.series = &series;
  const DataLabels* own = series.data_labels ? &*series.data_labels : nullptr;
  out.labels = resolve_label_settings({nullptr, own, nullptr, plot_labels});
  if (out.labels && !out.labels->format_code) out.labels->format_code = series.format_code;
  if (series.points) {
    for (const DataPointOverride& o : *series.points) {
      std::optional<std::uint64_t> index;
      if (o.idx) {
        if (!(*o.idx >= 0) || *o.idx > 4294967295.0 || *o.idx != double(std::uint64_t(*o.idx))) continue;
        index = std::uint64_t(*o.idx);
      }
      out.points.push_back(PointRecord{index, o.explosion, out.labels,
                                       o.color.empty() ? std::nullopt : std::optional<std::string>(o.color),
                                       nullptr, nullptr, o.no_fill});
    }
  }

  std::unordered_map<std::uint64_t, const DataLabel*> plot_by_index;
  for_each_indexed_label(plot_labels, [&](std::uint64_t i, const DataLabel& l) { plot_by_index.try_emplace(i, &l); });
  LabelPlacer placer(out.points, series.no_fill);
  std::unordered_set<std::uint64_t> handled;
  for_each_indexed_label(own, [&](std::uint64_t i, const DataLabel& l) {
    handled.insert(i);
    const auto p = plot_by_index.find(i);
    const DataLabel* plot_label = p == plot_by_index.end() ? nullptr : p->second;
    LabelContent content = content_of(&l);
    if (!content.text && !content.runs) content = content_of(plot_label);
    placer.place(i, resolve_label_settings({&l.settings, own, plot_label ? &plot_label->settings : nullptr, plot_labels}),
                 content);
  });
  for_each_indexed_label(plot_labels, [&](std::uint64_t i, const DataLabel& l) {
    if (!handled.insert(i).second) return;
    placer.place(i, resolve_label_settings({nullptr, own, &l.settings, plot_labels}), content_of(&l));
  });
  placer.finish();
  for (PointRecord& r : out.points)
    if (r.labels && !r.labels->format_code) r.labels->format_code = series.format_code;
  return out;
}

PreparedChart prepare_chart(const ChartModel& model) {
  PreparedChart c;
  if (model.text_style) c.text_props = *model.text_style;
  if (model.title_style) c.title_text_props = *model.title_style;
  if (model.legend && model.legend->text_style) c.legend_text_props = *model.legend->text_style;
  for (const ChartPlot& plot : model.plots) {
    PreparedPlot p;
    p.plot = &plot;
    for (const ChartSeries& s : plot.series)
      p.series.push_back(prepare_series(s, plot.data_labels ? &*plot.data_labels : nullptr));
    c.plots.push_back(std::move(p));
  }
  return c;
}

}  // namespace vantreo::chart_draw
