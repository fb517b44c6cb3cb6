#pragma once
// Where a view stands on the app's screen, read from the shell's screen dump.

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pairingguide_testing {

// The centre, in screen points, of the first view of a screen dump whose
// line holds the text (frames in a dump are in their superview's points).
inline std::optional<std::pair<double, double>> centreOf(const std::string &dump, const std::string &text) {
    std::vector<std::pair<size_t, std::pair<double, double>>> origins;  // indentation → absolute origin
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        while (!origins.empty() && origins.back().first >= indent) origins.pop_back();
        double x, y, w, h;
        const size_t open = line.find(" (");
        if (open == std::string::npos || std::sscanf(line.c_str() + open, " (%lf, %lf, %lf, %lf)", &x, &y, &w, &h) != 4) continue;
        const auto base = origins.empty() ? std::pair<double, double>{0, 0} : origins.back().second;
        const std::pair<double, double> at{base.first + x, base.second + y};
        if (line.find(text) != std::string::npos) return std::pair<double, double>{at.first + w / 2, at.second + h / 2};
        origins.push_back({indent, at});
    }
    return std::nullopt;
}

}  // namespace pairingguide_testing
