#include "chart/services.hpp"

#include "chart/drawing.hpp"
#include "chart/inventory.hpp"
#include "chart/write_back.hpp"

namespace vantreo::chart {

read::ReadHooks chart_read_hooks() {
  read::ReadHooks h;
  h.read_sheet_drawing = read_sheet_drawing;
  h.chart_inventory_for = chart_inventory_hooks;
  return h;
}

write::ChartWriteBack chart_write_back() { return write_back_charts; }

}  // namespace vantreo::chart
