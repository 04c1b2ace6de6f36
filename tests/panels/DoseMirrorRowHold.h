#pragma once

// A check of the rows a batch dose would refuse, held inside its row loop by
// the check's row hook: the panel tests and the window tests stop it there.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "display/ShapePropertySave.h"

namespace paneltest {

// Holds each row of a table whose name starts with tablePrefix (every table
// when empty): until the check is asked to stop (honourStop) or until
// released, 20 s at most.
struct RowHold {
    explicit RowHold(std::string prefix = {}) : tablePrefix(std::move(prefix)) {}

    const std::string tablePrefix;
    std::atomic<bool> honourStop{true};
    std::atomic<bool> released{false};
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    std::atomic<bool> stopAsked{false};  // seen while held

    void install(const std::shared_ptr<RowHold>& self) {
        setDoseMirrorRowHook([self](const ShapeRowKey& row, const std::function<bool()>& stopRequested) {
            if (!row.tableName.starts_with(self->tablePrefix)) return;
            ++self->entered;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!self->released && std::chrono::steady_clock::now() < until) {
                if (stopRequested()) {
                    self->stopAsked = true;
                    if (self->honourStop) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ++self->left;
        });
    }
};

}  // namespace paneltest
