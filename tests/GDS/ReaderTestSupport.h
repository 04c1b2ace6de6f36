#pragma once

// Small fixtures the reader tests share.

#include <cstddef>
#include <string>
#include <vector>

#include "db/ProgressCallback.h"

// Records every percent; answers cancelled from its cancelAtPoll-th question
// on (0: never).
class RecordingProgress : public ProgressCallbackPercents {
public:
    explicit RecordingProgress(std::size_t cancelAtPoll = 0) : cancelAtPoll_(cancelAtPoll) {}

    void percent(double value) override { percents.push_back(value); }
    void stage(int) override {}
    bool isCancelled() override {
        ++polls;
        return cancelAtPoll_ != 0 && polls >= cancelAtPoll_;
    }
    void detail(const std::string&) override {}

    std::vector<double> percents;
    std::size_t polls = 0;

private:
    std::size_t cancelAtPoll_;
};
