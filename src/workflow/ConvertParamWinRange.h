#pragma once

// The cutting dialog's state of its proposed range; see
// ConvertParamWinRange.cpp.

#include <QFutureWatcher>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/FileLease.h"
#include "workflow/ConvertParamWin.h"
#include "workflow/CutRangeReading.h"

// One table's extent as the background read hands it over.
struct TableExtentReport {
    std::string table;
    LayerTableExtent extent;
};

struct ConvertParamWin::RangeProposal {
    std::string path;  // the file the tables are read from; empty when the name is refused
    bool pathResolved = false;
    // What each table adds, for the dialog's lifetime while the file keeps
    // the stamp it had when they were read.
    std::optional<tv::os::FileStamp> stamp;
    std::map<std::string, LayerTableExtent> extents;
    // The range requests not yet settled, oldest first: the tables ticked at
    // each. They settle in order, as they would have one by one.
    std::vector<std::vector<std::string>> requests;
    bool okDeferred = false;

    // The background read, while one runs: its results count only while the
    // file keeps the stamp it started under.
    QFutureWatcher<TableExtentReport>* watcher = nullptr;
    std::shared_ptr<ExtentReadStop> stop;
    std::optional<tv::os::FileStamp> readStamp;
};
