#include "workflow/CutJobRunner.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "Converter/CuttingInputChecks.h"
#include "Converter/TarveloConverter.h"
#include "db/SqliteConnectionLease.h"
#include "db/TarveloShapes.h"
#include "db/TvDBMemory.h"
#include "db/TvDBUtils.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"

namespace {

constexpr int kRefused = 3;
constexpr int kNoCopy = 5;
constexpr int kReservationFailed = 12;
constexpr int kGenericFailure = 35;
constexpr int kCancelled = 36;
constexpr int kTaskStage = 1;
constexpr int kMachineryStage = 2;
constexpr double kReportStep = 0.01;
constexpr double kRunningCap = 99.0;
constexpr auto kScopePoll = std::chrono::milliseconds(20);

ConversionResult cancelled() { return makeConversionFailure(kTaskStage, kCancelled, -1, {}); }

std::int64_t layerOf(const CutTask& task) { return static_cast<std::int64_t>(task.parameters.layer); }

// Two spellings of one file must give one text: the shared copies are keyed
// by the path's bytes.
std::string resolvedDatabasePath(const CutTask& task, const std::string& databaseName) {
    const std::string given =
        !task.databasePath.empty() ? task.databasePath : dataFilePath("db", databaseName + ".db");
    return std::filesystem::absolute(std::filesystem::path(given)).lexically_normal().string();
}

// Gives the shared copy back on every way out of run.
class HeldCopy {
public:
    HeldCopy() = default;
    HeldCopy(const HeldCopy&) = delete;
    HeldCopy& operator=(const HeldCopy&) = delete;
    ~HeldCopy() {
        if (held_) TvDBMemory::release(TvDBMemory::registry(), path_);
    }
    // Null when no copy was handed out; throws as TvDBMemory::acquire.
    TvDBMemory* acquire(const std::string& path) {
        TvDBMemory* copy = TvDBMemory::acquire(TvDBMemory::registry(), path);
        path_ = path;
        held_ = copy != nullptr;
        return copy;
    }

private:
    std::string path_;
    bool held_ = false;
};

// The source file's write reservation for a whole request: with it the
// scoped tasks read the file side by side, each in a read transaction of its
// own, instead of reserving it one after another. Never commits anything.
class RequestReservation {
public:
    RequestReservation() = default;
    RequestReservation(const RequestReservation&) = delete;
    RequestReservation& operator=(const RequestReservation&) = delete;
    ~RequestReservation() {
        if (begun_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }
    // False, holding nothing, when the file cannot be opened or another
    // connection is writing it (no waiting: the tasks then reserve it one
    // after another and report what they meet).
    bool take(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
        begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
        return begun_;
    }

private:
    sqlite3* db_ = nullptr;
    bool begun_ = false;
};

// Tables a task may not meet on the shared copy of path: a missing source,
// which opening a table object would create and the cut would then report as
// an empty success, and a target naming a table that is not an earlier cut's
// own result (a source layer, a GDS or catalog table), which the cut would
// drop and replace in the copy every holder shares and may save. 0 when
// neither, 3 when refused, 5 without a copy, 36 when cancelled while the
// copy's connection was busy.
int checkTaskTables(const std::string& path, const CutTask& task, const SharedCancelFlag& flag) {
    ScopedThreadCancelFlag installed(flag);
    HeldCopy copy;
    TvDBMemory* shared = nullptr;
    try {
        shared = copy.acquire(path);
    } catch (...) {
        return isCancelled() ? kCancelled : kNoCopy;
    }
    if (shared == nullptr) return kNoCopy;
    SqliteConnectionLease lease(shared->db.handle);
    if (!lease.acquired()) return isCancelled() ? kCancelled : kNoCopy;
    if (!tableExists(lease.connection(), task.sourceTable)) {
        TV_LOG(LogLevel::ERROR, "Cut source table " << task.sourceTable << " does not exist");
        return kRefused;
    }
    bool ok = false;
    const std::set<std::string> columns = tableColumnNames(lease.connection(), task.targetTable, ok);
    if (!ok || (!columns.empty() && (columns.count("xNum") == 0 || columns.count("yNum") == 0))) {
        TV_LOG(LogLevel::ERROR, "Cut target " << task.targetTable << " names a table that is not a cut result");
        return kRefused;
    }
    return 0;
}

}  // namespace

std::string cutStepText(std::uint32_t step) {
    switch (step) {
        case 0: return "正在初始化切割...";
        case 1: return "正在裁剪主场范围...";
        case 2: return "正在查找相交图形...";
        case 3: return "正在整理独立图形...";
        case 4: return "正在分组相交图形...";
        case 5: return "正在合并相交图形...";
        case 6: return "正在整理待切割图形...";
        case 7: return "正在切割主场图形...";
        case 8: return "正在切割子场图形...";
        case 9: return "正在建立反色区域...";
        case 10: return "正在归并子场内小圆...";
        case 11: return "正在执行子场黑白翻转...";
        case 12: return "正在整理子场切割结果...";
        case 13: return "正在进行梯形切割...";
        case 14: return "正在归并小圆结果...";
        case 15: return "正在回填图形属性...";
        case 16: return "正在更新子场编号...";
        case 17: return "正在整理切割结果，准备保存...";
        default: return "正在处理切割图形...";
    }
}

ConverterCallBack::ConverterCallBack(std::string text, CutJobRunner* owner) : label(std::move(text)), runner(owner) {}

ConverterCallBack::~ConverterCallBack() {
    if (runner == nullptr) return;
    const std::unique_lock<std::shared_mutex> lock(runner->callbackMutex);
    auto& list = runner->registeredCallbacks;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void ConverterCallBack::progress(std::uint32_t step, double value) {
    if (!hasStep || static_cast<std::int32_t>(step) != lastStep) {
        lastStep = static_cast<std::int32_t>(step);
        hasStep = true;
        message(cutStepText(step));
    }
    if (runner == nullptr) return;
    double report = -1.0;
    {
        const std::shared_lock<std::shared_mutex> lock(runner->callbackMutex);
        const auto& list = runner->registeredCallbacks;
        if (std::find(list.begin(), list.end(), this) == list.end()) return;
        percent.store(value);
        const double share = 1.0 / static_cast<double>(list.size());
        double mean = 0.0;
        for (const ConverterCallBack* callback : list) mean += callback->percent.load() * share;
        report = runner->takeReport(std::min(mean, kRunningCap));
    }
    if (report >= 0.0) runner->sink->percent(report);
}

void ConverterCallBack::stage(std::uint32_t code) {
    if (runner == nullptr) return;
    bool send = false;
    {
        const std::shared_lock<std::shared_mutex> lock(runner->callbackMutex);
        const auto& list = runner->registeredCallbacks;
        send = runner->sink != nullptr && std::find(list.begin(), list.end(), this) != list.end();
    }
    if (send) runner->sink->stage(static_cast<int>(code));
}

void ConverterCallBack::message(const std::string& text) {
    if (runner != nullptr && runner->sink != nullptr) runner->sink->detail(label + text);
}

CutJobRunner::CutJobRunner(std::vector<CutTask> taskList, ProgressCallbackPercents* progressSink, std::string name,
                           SharedCancelFlag flag, unsigned threads)
    : databaseName(std::move(name)),
      sink(progressSink),
      tasks(std::move(taskList)),
      pool(threads != 0 ? threads : std::thread::hardware_concurrency()),
      cancelFlag(std::move(flag)) {}

CutJobRunner::~CutJobRunner() {
    // Jobs still queued hold callbacks that unregister under callbackMutex:
    // they must end while every member is alive.
    pool.stop();
}

bool CutJobRunner::cancelRaised() const { return cancelFlag != nullptr && cancelFlag->load(); }

double CutJobRunner::takeReport(double candidate) {
    if (sink == nullptr) return -1.0;
    double last = lastReportedPercent.load();
    while (candidate - last >= kReportStep) {
        if (lastReportedPercent.compare_exchange_weak(last, candidate)) return candidate;
    }
    return -1.0;
}

std::shared_ptr<ConverterCallBack> CutJobRunner::registerCallback(std::string label) {
    auto callback = std::make_shared<ConverterCallBack>(std::move(label), this);
    const std::unique_lock<std::shared_mutex> lock(callbackMutex);
    registeredCallbacks.push_back(callback.get());
    return callback;
}

ConversionResult CutJobRunner::run() {
    // Every failure the request can meet is turned into a result on its way;
    // this only keeps a throwing sink or allocation from crossing the job's
    // thread.
    ConversionResult result;
    try {
        result = runRequest();
    } catch (...) {
        result = makeConversionFailure(kMachineryStage, kGenericFailure, -1, {});
    }
    // One line per request, whatever ended it; the panel shows the same text.
    try {
        const std::string file = tasks.empty() ? std::string() : resolvedDatabasePath(tasks.front(), databaseName);
        if (result.succeeded()) {
            TV_LOG(LogLevel::INFO, "Cut finished: file=\"" << logOneLine(file) << "\" tasks=" << tasks.size());
        } else if (result.errorCode == kCancelled) {
            TV_LOG(LogLevel::INFO, "Cut cancelled: file=\"" << logOneLine(file) << "\"");
        } else {
            TV_LOG_FAILURE("Cut", result.errorCode, file, result.toMessage());
        }
    } catch (...) {
    }
    return result;
}

ConversionResult CutJobRunner::runRequest() {
    ScopedThreadCancelFlag installed(cancelFlag);
    if (cancelRaised()) return cancelled();

    const auto firstLayer = [&] { return tasks.empty() ? std::int64_t{-1} : layerOf(tasks.front()); };
    const auto firstTarget = [&] { return tasks.empty() ? std::string() : tasks.front().targetTable; };

    std::string path;
    try {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            const std::string own = resolvedDatabasePath(tasks[i], databaseName);
            if (i == 0) {
                path = own;
            } else if (own != path) {
                return makeConversionFailure(kTaskStage, kRefused, layerOf(tasks[i]), tasks[i].targetTable);
            }
        }
    } catch (...) {
        return makeConversionFailure(kTaskStage, kRefused, firstLayer(), firstTarget());
    }

    HeldCopy copy;
    if (!tasks.empty()) {
        if (sink != nullptr) sink->stage(0);
        try {
            if (copy.acquire(path) == nullptr) return makeConversionFailure(kTaskStage, kNoCopy, firstLayer(), firstTarget());
        } catch (...) {
            if (cancelRaised()) return cancelled();
            return makeConversionFailure(kTaskStage, kNoCopy, firstLayer(), firstTarget());
        }
    }

    ConversionResult combined;
    // While the request holds the file its scoped tasks are running cuts,
    // also those still waiting for a worker; the marks go after the file.
    std::vector<std::unique_ptr<RunningCutMark>> marks;
    // Held until every job has ended; without it the scoped tasks take turns.
    RequestReservation reservation;
    const bool scoped = std::any_of(tasks.begin(), tasks.end(), [](const CutTask& t) { return t.scopePresent; });
    const bool reserved = scoped && !cancelRaised() && reservation.take(path);
    if (reserved) {
        for (const CutTask& task : tasks) {
            if (task.scopePresent) marks.push_back(std::make_unique<RunningCutMark>(path, task.sourceTable));
        }
    }
    // Declared after the copy so that they go first: a callback's last owner
    // unregisters it, and the copy outlives every job's use of it.
    const auto scopeMutex = reserved ? std::shared_ptr<std::mutex>() : std::make_shared<std::mutex>();
    const auto sourceFacts = reserved ? std::make_shared<RequestSourceFacts>() : std::shared_ptr<RequestSourceFacts>();
    std::vector<std::shared_ptr<ConverterCallBack>> callbacks;
    std::vector<std::future<ConversionResult>> futures;
    callbacks.reserve(tasks.size());
    futures.reserve(tasks.size());
    for (const CutTask& task : tasks) {
        if (cancelRaised()) {
            combined = cancelled();
            break;
        }
        try {
            auto callback =
                registerCallback("图层 " + std::to_string(layerOf(task)) + " · " + task.targetTable + "\n");
            callbacks.push_back(callback);
            futures.push_back(pool.submit([task, path, runner = this, callback, scopeMutex, sourceFacts] {
                return runner->runCutTask(task, path, callback, scopeMutex, sourceFacts);
            }));
        } catch (...) {
            combined = makeConversionFailure(kMachineryStage, kGenericFailure, layerOf(task), task.targetTable);
            break;
        }
    }

    for (std::size_t i = 0; i < futures.size(); ++i) {
        ConversionResult own;
        if (!futures[i].valid()) {
            own = makeConversionFailure(kMachineryStage, kGenericFailure, layerOf(tasks[i]), tasks[i].targetTable);
        } else {
            try {
                own = futures[i].get();
            } catch (...) {
                own = makeConversionFailure(kMachineryStage, kGenericFailure, layerOf(tasks[i]), tasks[i].targetTable);
            }
        }
        if (combined.succeeded() && !own.succeeded()) combined = std::move(own);
    }

    if (combined.succeeded()) {
        if (takeReport(100.0) >= 0.0) sink->percent(100.0);
        return ConversionResult{};
    }
    return combined;
}

ConversionResult CutJobRunner::runCutTask(const CutTask& task, const std::string& databasePath,
                                          const std::shared_ptr<ConverterCallBack>& callback,
                                          const std::shared_ptr<std::mutex>& scopeMutex,
                                          const std::shared_ptr<RequestSourceFacts>& sourceFacts) {
    // Polled rather than waited for, so that a waiting task notices a cancel.
    std::unique_lock<std::mutex> scope;
    if (task.scopePresent && scopeMutex != nullptr) {
        scope = std::unique_lock<std::mutex>(*scopeMutex, std::try_to_lock);
        while (!scope.owns_lock()) {
            if (cancelRaised()) return cancelled();
            std::this_thread::sleep_for(kScopePoll);
            scope.try_lock();
        }
    }
    if (cancelRaised()) return cancelled();

    TarveloConverter converter;
    converter.setProgressCallback(callback.get());
    converter.setParameters(task.parameters);
    converter.setExportGrid(task.mainRow, task.mainCol, task.chipSizeX, task.chipSizeY);
    if (task.scopePresent) converter.setSourceScope(task.scope);
    if (task.scopePresent && scopeMutex == nullptr) converter.shareRequestReservation(sourceFacts);
    converter.reportErrorOnly();

    const int tables = checkTaskTables(databasePath, task, cancelFlag);
    if (tables == kCancelled) return cancelled();
    if (tables != 0) return makeConversionFailure(kTaskStage, tables, layerOf(task), task.targetTable);

    TarveloShapes source(databaseName, task.sourceTable, databasePath);
    CuttingThreadContext::current().lastWriteFailure = CutWriteFailure{};
    CuttingThreadContext::current().lastSmallShapeFailure = CutSmallShapeFailure{};
    const std::unique_ptr<TarveloShapes> result =
        converter.convertWithCancelFlag(&source, task.targetTable, cancelFlag);
    if (result == nullptr) return makeConversionFailure(kTaskStage, kGenericFailure, layerOf(task), task.targetTable);
    if (result->error != TvErrSuccess) {
        ConversionResult failure =
            makeConversionFailure(kTaskStage, static_cast<int>(result->error), layerOf(task), task.targetTable);
        failure.message = cutWriteFailureText(CuttingThreadContext::current().lastWriteFailure);
        if (failure.message.empty()) {
            failure.message = smallShapeFailureText(CuttingThreadContext::current().lastSmallShapeFailure);
        }
        if (failure.message.empty() && result->error == kReservationFailed) {
            failure.message = sourceHolderText(converter.sourceHolder(), databasePath, layerOf(task));
        }
        return failure;
    }
    return ConversionResult{};
}
