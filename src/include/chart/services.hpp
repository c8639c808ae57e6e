#pragma once
// The chart parts as the reader and the patch-saving writer call them.
#include "read/workbook_reader.hpp"
#include "write/patch.hpp"

namespace vantreo::chart {

// Frames read from every worksheet's drawings, and the chart inventory.
read::ReadHooks chart_read_hooks();
write::ChartWriteBack chart_write_back();

}  // namespace vantreo::chart
