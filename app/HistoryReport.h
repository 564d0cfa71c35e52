// The update history of a device, as -I shows it: a text table or the "history" array.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "base/UpdaterDisplayInterface.h"
#include "store/History.h"

namespace HistoryReport {

// Records newest first, as History::Read gives them; nothing at all when there are none.
void Show(UpdaterDisplayInterface& display, const std::vector<HistoryRecord>& records);
nlohmann::json ToJson(const std::vector<HistoryRecord>& records);

}  // namespace HistoryReport
