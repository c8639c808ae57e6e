#include "chart/services.hpp"

#include "chart/drawing.hpp"
#include "chart/inventory.hpp"
#include "chart/write_back.hpp"

namespace vantreo::chart {

read::ReadHooks chart_read_hooks() {
  // Each chart part is parsed once per open: the inventory takes the
  // verdicts recorded while the frames were read.
  auto verdicts = std::make_shared<ChartVerdicts>();
  read::ReadHooks h;
  h.read_sheet_drawing = [verdicts](const opc::PartList& parts, std::string_view sheet_part,
                                    std::vector<std::string>& unread) {
    return read_sheet_drawing_recording(parts, sheet_part, unread, verdicts.get());
  };
  h.chart_inventory_for = [verdicts](const model::WorkbookModel& model) { return chart_inventory_hooks(model, verdicts); };
  return h;
}

write::ChartWriteBack chart_write_back() { return write_back_charts; }

}  // namespace vantreo::chart
