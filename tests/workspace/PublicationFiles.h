#pragma once

// A staging source that stages the graph-database fixture the way the
// import's reader stages a file, with hooks to fail, throw or cancel halfway,
// and the checks of what a publication left in the "db" folder and the index.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "StagedFiles.h"
#include "WorkspaceFiles.h"
#include "workspace/GdsPublication.h"

namespace wstest {

inline const std::wstring kSource = L"/data/in/chip.gds";

class FakeStaging : public GdsStagingSource {
public:
    explicit FakeStaging(const Workspace& ws) : dbFolder_(ws.dbFolder()) {}
    explicit FakeStaging(std::filesystem::path dbFolder) : dbFolder_(std::move(dbFolder)) {}

    void setProgressCallback(ProgressCallbackPercents* callback) override { callback_ = callback; }

    void persistStaging(const std::string& taskId, ImportProgressState& status, std::vector<GdsStagedOutput>& outputs,
                        std::vector<IngestDisplayRowBinding>& bindings) override {
        ++calls;
        this->taskId = taskId;
        status.setStage(ImportStage::WritingDatabase, 0.0, "prepare gds staging");
        const std::filesystem::path task = dbFolder_ / ".gds-staging" / taskId;
        std::filesystem::create_directories(task);
        writeStagedDatabase(task / "target-0.db");
        if (callback_ != nullptr) {
            for (double percent : reports) callback_->percent(percent);
        }
        if (during) during(taskId);
        if (result) {
            result(status);
            if (status.stage != ImportStage::WritingDatabase) std::filesystem::remove_all(task);
            return;
        }
        if (callback_ != nullptr && callback_->isCancelled()) {
            std::filesystem::remove_all(task);
            status.markCancelled("GDS staging persistence cancelled");
            return;
        }
        for (int i = 0; i < outputCount; ++i) {
            outputs.push_back(stagedRecord(stagedLayout(), task / "target-0.db", dbFolder_ / "chip.db", "chip"));
        }
        bindings = {{1, 1}, {4, 1}};
        status.setStage(ImportStage::WritingDatabase, 100.0, "GDS staging prepared");
    }

    ProgressCallbackPercents* callback() const { return callback_; }

    std::function<void(const std::string& taskId)> during;  // after the file is written; may throw
    std::function<void(ImportProgressState&)> result;      // replaces the outcome when set
    std::vector<double> reports = {40.0};  // percents the staging reports
    int outputCount = 1;
    int calls = 0;
    std::string taskId;

private:
    std::filesystem::path dbFolder_;
    ProgressCallbackPercents* callback_ = nullptr;
};

// Percents seen by the caller, and its cancellation answer.
class RecordingProgress : public ProgressCallbackPercents {
public:
    void percent(double value) override { percents.push_back(value); }
    void stage(int) override {}
    bool isCancelled() override { return false; }
    void detail(const std::string&) override {}
    std::vector<double> percents;
};

// The status's own text: detail for Completed and Cancelled, result text for Failed.
inline std::string outcomeText(const ImportProgressState& state) {
    return state.stage == ImportStage::Failed ? state.resultText : state.detail;
}

// Rows of the index marked as published from a GDS source: "baseName|Name|sourcePath|sourceCellName".
inline std::vector<std::string> publishedRows(const Workspace& ws) {
    if (!std::filesystem::exists(ws.index())) return {};
    SqliteTestConnection db(ws.index(), SQLITE_OPEN_READONLY, kPlain);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(),
                       "SELECT baseName||'|'||Name||'|'||sourcePath||'|'||sourceCellName FROM DBIndex WHERE "
                       "sourceKind = 'gds' ORDER BY 1;",
                       -1, &statement, nullptr);
    std::vector<std::string> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    return rows;
}

// Every file name left in the "db" folder and below ".gds-staging", sorted.
inline std::vector<std::string> dbFolderNames(const Workspace& ws) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ws.dbFolder())) {
        names.push_back(std::filesystem::relative(entry.path(), ws.dbFolder()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace wstest
