#pragma once

// Small helpers the CIF and prepared-source tests share.

#include <filesystem>
#include <functional>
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
