#include "platform/locale/date_components_formatter.h"

#include <cmath>
#include <vector>

namespace platform::locale {

std::optional<std::string> QFDateComponentsFormatter::stringFromTimeInterval(double seconds) const {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e15) return std::nullopt;
    auto total = static_cast<int64_t>(std::floor(seconds));
    int64_t units[3] = {total / 3600, (total / 60) % 60, total % 60};
    const char *abbreviated[3] = {"h", "m", "s"};
    // The largest shown unit is the first nonzero one (or seconds).
    int first = 0;
    while (first < 2 && units[first] == 0 && (collapses_ || (zeroBehavior_ & 2))) ++first;
    std::vector<int> shown;
    for (int i = first; i < 3; ++i) {
        if (units[i] == 0 && (zeroBehavior_ & 12) && !(i == first && shown.empty() && i == 2)) continue;
        shown.push_back(i);
    }
    if (shown.empty()) shown.push_back(2);
    if (maxUnits_ > 0 && static_cast<int64_t>(shown.size()) > maxUnits_) shown.resize(static_cast<size_t>(maxUnits_));
    std::string out;
    for (int i : shown) {
        if (unitsStyle_ == QFDateComponentsFormatterUnitsStyleAbbreviated) {
            if (!out.empty()) out += " ";
            out += std::to_string(units[i]) + abbreviated[i];
        } else {
            if (!out.empty()) out += ":";
            std::string v = std::to_string(units[i]);
            out += (out.empty() || v.size() > 1) ? v : "0" + v;
        }
    }
    return out;
}

}  // namespace platform::locale
