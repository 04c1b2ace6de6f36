#pragma once

// The "[TvBaseline]" lines of one stage in captured output. The stage is
// matched whole, so "import.db.x" does not pick up "import.db.x.total".

#include <regex>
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

// The stage of every "[TvBaseline]" line whose stage begins with prefix, in
// output order.
inline std::vector<std::string> baselineStages(const std::string& output, const std::string& prefix = "") {
    std::vector<std::string> stages;
    const std::regex stage(R"(\[TvBaseline\] stage=(\S+) )");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), stage); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        if (name.compare(0, prefix.size(), prefix) == 0) stages.push_back(name);
    }
    return stages;
}
