#pragma once

// The "[TvBaseline]" lines of one stage in captured output. The stage is
// matched whole, so "import.db.x" does not pick up "import.db.x.total".

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> baselineLines(const std::string& output, const std::string& stage) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.find("stage=" + stage + " ") != std::string::npos) lines.push_back(line);
    }
    return lines;
}
