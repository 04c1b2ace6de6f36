#pragma once

// Small helpers the CIF and prepared-source tests share.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "TestSupport.h"

// A cancel check that answers true from its n-th call on (never with n 0),
// and counts the calls it saw.
struct CountingCancel {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    int cancelFrom = 0;
    std::function<void(int)> onCall;

    std::function<bool()> check() const {
        return [calls = calls, from = cancelFrom, onCall = onCall] {
            const int call = ++*calls;
            if (onCall) onCall(call);
            return from > 0 && call >= from;
        };
    }
};

// Writes text into folder/name and returns the path.
inline std::filesystem::path writeCif(const tvtest::TempDir& folder, const std::string& text,
                                      const std::string& name = "input.cif") {
    const std::filesystem::path path = folder / name;
    tvtest::writeFile(path, text);
    return path;
}

// n boxes of 10 x 10 in symbol 1 on layer 1, spread out so none overlap.
inline std::string manyBoxesCif(int n) {
    std::string text = "DS 1;\nL 1;\n";
    for (int i = 0; i < n; ++i) {
        text += "B 10 10 " + std::to_string((i % 1000) * 20) + " " + std::to_string((i / 1000) * 20) + ";\n";
    }
    return text + "DF;\nE\n";
}

// The text with every layer command, "L name" or "Lname", written "L k":
// names numbered from 1 in the order they first appear.
inline std::string numberedLayers(const std::string& text) {
    std::map<std::string, int> numbers;
    std::string out;
    std::size_t begin = 0;
    int depth = 0;
    const auto command = [&](std::size_t end) {
        const std::string whole = text.substr(begin, end - begin);
        const std::size_t first = whole.find_first_not_of(" \t\r\n");
        if (first != std::string::npos && whole[first] == 'L') {
            std::string name = whole.substr(first + 1);
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t\r\n") + 1);
            const int number = numbers.emplace(name, static_cast<int>(numbers.size()) + 1).first->second;
            out += whole.substr(0, first) + "L " + std::to_string(number);
        } else {
            out += whole;
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        if (c == '\n') depth = 0;
        if ((c == ';' && depth == 0) || c == '\n') {
            command(i);
            out += c;
            begin = i + 1;
        }
    }
    command(text.size());
    return out;
}
