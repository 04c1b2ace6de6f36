#pragma once

// Executes one cut request: every CutTask against one source database.
//
// 1. run installs the request's cancel flag on its own thread, checks that
//    every task names the same database file and holds that file's shared
//    in-memory copy for the whole request.
// 2. One job per task runs on the runner's worker threads, FIFO. When some
//    task is bound to a standard source, run reserves the file for writing
//    for the whole request; the bound tasks then share that reservation and
//    run side by side, each on its own connections (TarveloConverter::
//    shareRequestReservation). When the file cannot be reserved, jobs of
//    bound tasks take the request's scope mutex and run one at a time, each
//    reserving the file itself. Unbound tasks run side by side, taking turns
//    on the shared copy's connection.
// 3. Each task's ConverterCallBack turns the engine's reports into one
//    overall percent (the mean of the registered tasks, capped at 99 until
//    run ends), stage codes and "label + step text" details for the sink.
// 4. run waits for every started job and returns the first failure in task
//    order, or a success after reporting 100. No exception leaves run, and
//    the copy, the flag and the scope are given back on every path.
//
// Locks: the pool's own mutex guards the queue; callbackMutex guards
// registeredCallbacks (shared while the tasks report, alone while the list
// changes) and is never held while the sink is called, so a sink may call
// back into the runner. lastReportedPercent moves by compare and exchange.
// The sink must accept calls from any worker thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "GDS/GdsReaderWorkerPool.h"
#include "db/CuttingThreadContext.h"
#include "db/ProgressCallback.h"
#include "db/RequestSourceFacts.h"
#include "workflow/ConversionResult.h"
#include "workflow/CutTask.h"

class CutJobRunner;

// Progress of one task, shared between its job and run. Registered with the
// runner by run; unregisters itself when its last owner lets go, after which
// its percent no longer counts in the mean and its stage codes are dropped.
class ConverterCallBack : public ProgressCallback {
public:
    ConverterCallBack(std::string label, CutJobRunner* runner);
    ~ConverterCallBack() override;
    ConverterCallBack(const ConverterCallBack&) = delete;
    ConverterCallBack& operator=(const ConverterCallBack&) = delete;

    void progress(std::uint32_t step, double percent) override;
    void stage(std::uint32_t code) override;
    void message(const std::string& text) override;

    // Members, in this order. percent is written by the task's thread and
    // read by every task's under the runner's callbackMutex, shared.
    std::atomic<double> percent{0.0};
    std::int32_t lastStep = 0;
    bool hasStep = false;
    std::string label;  // "图层 <layer> · <target>\n"
    CutJobRunner* runner = nullptr;
};

// The detail text of a converter step (ConvertStep value); any unknown step
// reads "正在处理切割图形...".
std::string cutStepText(std::uint32_t step);

class CutJobRunner {
public:
    // Starts the worker threads at once: threadCount of them, or one per
    // hardware thread when 0 (at least one). sink may be null and is not owned.
    CutJobRunner(std::vector<CutTask> tasks, ProgressCallbackPercents* sink, std::string databaseName,
                 SharedCancelFlag cancelFlag, unsigned threadCount = 0);
    // Queued jobs still run; then the threads are joined.
    ~CutJobRunner();
    CutJobRunner(const CutJobRunner&) = delete;
    CutJobRunner& operator=(const CutJobRunner&) = delete;

    // Once, on the background job's thread; blocks until every started task
    // has ended.
    ConversionResult run();

    // The body of one task's job, on a worker thread. databasePath is the
    // request's resolved file, whose shared copy run holds. A null
    // scopeMutex says that run holds the file's reservation for the request,
    // which a bound task then shares, with the request's sourceFacts (may be
    // null). Exceptions of the engine pass through; run turns them into a
    // stage-2 failure.
    ConversionResult runCutTask(const CutTask& task, const std::string& databasePath,
                                const std::shared_ptr<ConverterCallBack>& callback,
                                const std::shared_ptr<std::mutex>& scopeMutex,
                                const std::shared_ptr<RequestSourceFacts>& sourceFacts = nullptr);

    // A callback for one task with the given label, counted in the mean from
    // now on (run registers one per submitted task this way).
    std::shared_ptr<ConverterCallBack> registerCallback(std::string label);

    std::size_t threadCount() const { return pool.threadCount(); }

    // Members, in this order.
    std::string databaseName;
    ProgressCallbackPercents* sink = nullptr;  // borrowed
    std::vector<CutTask> tasks;
    std::atomic<double> lastReportedPercent{0.0};
    GdsReaderWorkerPool pool;
    SharedCancelFlag cancelFlag;
    // Held shared by the tasks' reports, which only read the list, and
    // alone by whatever changes it: a step reports every row, and the tasks
    // on other threads would otherwise wait on each other's reports.
    std::shared_mutex callbackMutex;
    std::vector<ConverterCallBack*> registeredCallbacks;  // guarded by callbackMutex

private:
    friend class ConverterCallBack;
    ConversionResult runRequest();
    bool cancelRaised() const;
    // The new overall percent to send, or a negative value when nothing is
    // to be sent; of reports racing for one rise, one is taken.
    double takeReport(double candidate);
};
