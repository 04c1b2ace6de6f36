#pragma once

// The code-and-message answer of a canvas command. Codes the canvas and the
// layout tabs use: 0 success, 1 a precondition is not met, 2 the command
// failed or is not supported in the current mode, 3 called off the GUI thread.

#include <QString>
#include <cstdint>

struct CanvasCommandResult {
    bool ok = true;
    std::int32_t code = 0;
    QString message;

    // Every failed command result is built here, so none leaves `ok` set.
    static CanvasCommandResult failure(std::int32_t code, const QString& message)
    {
        CanvasCommandResult result;
        result.ok = false;
        result.code = code;
        result.message = message;
        return result;
    }
};
