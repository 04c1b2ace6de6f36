#pragma once

#include <string>

// For a caller that tells the user of a failure of the index itself and logs
// it once, in its own line with the file and the code: while an instance
// lives on a thread, the index store's reload and list read on that thread
// hand such failures to it instead of logging them as well.
class DBIndexFailuresReportedByCaller {
public:
    DBIndexFailuresReportedByCaller();
    ~DBIndexFailuresReportedByCaller();
    DBIndexFailuresReportedByCaller(const DBIndexFailuresReportedByCaller&) = delete;
    DBIndexFailuresReportedByCaller& operator=(const DBIndexFailuresReportedByCaller&) = delete;

    // Keeps line for the instance living on the calling thread, if any (the
    // first line only), and whether the failure was the index file's damage;
    // false, keeping nothing, without one.
    static bool take(const std::string& line, bool indexDamaged = false);
    // The first line taken; empty when none. A caller whose own step then
    // succeeded logs it itself.
    const std::string& taken() const { return taken_; }
    // Whether a failure taken was the index file's damage.
    bool indexDamaged() const { return indexDamaged_; }

private:
    DBIndexFailuresReportedByCaller* outer_;
    std::string taken_;
    bool indexDamaged_ = false;
};
