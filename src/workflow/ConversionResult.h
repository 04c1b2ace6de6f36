#pragma once

// The outcome of one cut request: what the cut job runner returns, what the
// panel's future carries back to the GUI thread and what the user reads.
// A plain value; the default is a success.

#include <cstdint>
#include <string>

struct ConversionResult {
    // TarveloErr code: 0 success, 35 generic failure, 36 cancelled, any other
    // code of the cutting engine.
    std::int32_t errorCode = 0;
    // 0 none; 1 a task's own cutting, 2 the background machinery around it;
    // 3 to 10 name the steps of an exposure-database output.
    std::int32_t failedStage = 0;
    std::int64_t layer = -1;    // layer of the failed task, -1 when none
    std::string targetTable;    // UTF-8; target of the failed task, empty when none
    std::string message;        // UTF-8; optional detail, shown on its own line

    // Both the code and the stage are 0: a stage alone still marks a failure.
    bool succeeded() const { return errorCode == 0 && failedStage == 0; }
    // The user text (UTF-8).
    std::string toMessage() const;
};

// A failure of the given stage; a code of 0 would read as a success, so it
// becomes the generic failure 35.
ConversionResult makeConversionFailure(int failedStage, int errorCode, std::int64_t layer, std::string targetTable);

struct CutWriteFailure;

// The cause of a failed cut-result write in the user's words, naming the file
// or its folder: disk full, folder not writable, file locked, read or write
// error. Empty when the write failed for no reason SQLite or the system gave.
std::string cutWriteFailureText(const CutWriteFailure& failure);

struct CutSmallShapeFailure;

// The fragment the small-shape rule could not write, in the user's words:
// which shape it was cut from (or, under reverse tone, which sub field's
// exposure), where it lies, why the rule failed on it and what the user can
// change. Empty when the last write met no such fragment.
std::string smallShapeFailureText(const CutSmallShapeFailure& failure);

enum class SourceHolder;

// Beside code 12, what holds the source file a cut could not reserve, naming
// the file and the layer: a cut of this layer or of another one already
// running, or another writer. Empty when nothing is known.
std::string sourceHolderText(SourceHolder holder, const std::string& file, std::int64_t layer);
