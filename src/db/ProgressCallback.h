#pragma once

// The two progress interfaces the database layer passes along without
// calling them itself. Implementations are borrowed by pointer, never owned,
// and may be called from worker threads.

#include <cstdint>
#include <string>

// Progress of one cut: the converter implements it per task and hands it to
// the shape store for the length of the passes.
class ProgressCallback {
public:
    virtual ~ProgressCallback() = default;
    // step is a ConvertStep value; percent runs from 0 to 100 over the cut.
    virtual void progress(std::uint32_t step, double percent) = 0;
    virtual void stage(std::uint32_t code) = 0;
    virtual void message(const std::string& text) = 0;
};

// Percent-and-cancel reports of long jobs (table loads, imports, cut jobs),
// implemented by the paint source, the database manager panel and the import
// adapters. Inside an implementation the thread cancel flag's free function
// must be called as ::isCancelled(), or the member below answers instead.
class ProgressCallbackPercents {
public:
    virtual ~ProgressCallbackPercents() = default;
    // 0 to 100.
    virtual void percent(double value) = 0;
    virtual void stage(int code) = 0;
    virtual bool isCancelled() = 0;
    virtual void detail(const std::string& text) = 0;
};
