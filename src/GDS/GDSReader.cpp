#include "GDS/GDSReader.h"

#include <QString>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "GDS/KLayoutStableSourceLease.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "db/ProgressCallback.h"
#include "db/TarveloShapes.h"
#include "platform/gdsii/GdsReader.h"
#include "platform/os/Process.h"
#include "utils/BaselineProfiler.h"
#include "utils/DataPaths.h"

namespace {

// The parsed library holds micrometres; 1e-3 is the curve tolerance kept with paths.
constexpr double kUserUnitMetres = 1e-6;
constexpr double kReadTolerance = 1e-3;
// Read code for an exception caught around leasing, hashing and reading; the
// GDSII reader never uses it.
constexpr int kReadExceptionCode = 8;

}  // namespace

bool parseEnvFlag(const char* value) {
    if (value == nullptr || *value == '\0') return false;
    std::string lowered(value);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered != "0" && lowered != "false" && lowered != "off" && lowered != "no";
}

GDSReader::StageMark::StageMark(const StageObserver& observer, const char* beginName, const char* endName)
    : observer_(observer), endName_(endName) {
    if (observer_) observer_(beginName);
}

GDSReader::StageMark::~StageMark() {
    if (observer_) observer_(endName_);
}

std::unique_ptr<GDSReader> GDSReader::create(const wchar_t* sourcePath, ProgressCallbackPercents* progressCallback,
                                             StageObserver stageObserver) {
    return std::make_unique<GDSReader>(sourcePath, progressCallback, std::move(stageObserver));
}

GDSReader::GDSReader(const wchar_t* path, ProgressCallbackPercents* callback, StageObserver observer)
    : progressCallback(callback), stageObserver(std::move(observer)), sourcePath(path != nullptr ? path : L"") {
    deferSpatialIndex = parseEnvFlag(std::getenv("TARVELO_GDS_DEFER_SPATIAL_INDEX"));
    const bool baseline = BaselineProfiler::enabled();
    const std::int64_t t0 = tv::os::monotonicNanoseconds();

    int errorCode = 0;
    {
        StageMark mark(stageObserver, "file-read-begin", "file-read-end");
        try {
            // Hashing and reading a large file take seconds: both look at
            // the cancel now and then.
            const std::function<bool()> stop = [this] { return isCancelled(); };
            QString leaseError;
            std::shared_ptr<KLayoutStableSourceLease> lease =
                KLayoutStableSourceLease::acquire(QString::fromStdWString(sourcePath), leaseError, stop);
            if (!lease) {
                lastError = "GDS 源文件身份读取失败：" + leaseError.toStdString();
                failed.exchange(true);
                return;
            }
            sourceSha256Hex = lease->sha256().toHex().toStdString();
            // The parse reads the leased handle itself, so the hash and the
            // library come from the same file even if the path changes meanwhile.
            tv::gdsii::GdsReadStatus status;
            library =
                tv::gdsii::readGdsDescriptor(lease->descriptor(), kUserUnitMetres, kReadTolerance, status, stop);
            errorCode = status.errorCode();
            readErrorMessage = status.message;
            lease.reset();
        } catch (const std::exception& e) {
            errorCode = kReadExceptionCode;
            readErrorMessage = std::string("GDSII read raised an exception: ") + e.what();
        } catch (...) {
            errorCode = kReadExceptionCode;
            readErrorMessage = "GDSII read raised an exception";
        }
    }
    readErrorCode = errorCode;
    // A damaged file ends later as "no cells" or as a refused build; this line
    // is where the user finds why.
    // The constructor reports read failures only through its members, so a log
    // that cannot be written (no current folder) does not end it.
    // A cancelled read is no damage to report.
    if (errorCode != 0 && errorCode != static_cast<int>(tv::gdsii::GdsReadCode::Cancelled)) {
        try {
            logStage("import.gds.read", 0.0,
                     {{"level", "WARN"}, {"code", std::to_string(errorCode)}, {"message", quoteLogValue(readErrorMessage)}});
        } catch (const std::exception&) {
        }
    }

    if (baseline) {
        BaselineRecord record;
        record.scope = "gds";
        record.item = pathStem(sourcePath);
        record.count = library.cell_array.size();
        record.addField("cell_count", library.cell_array.size());
        record.addField("error_code", errorCode);
        BaselineProfiler::record("import.gds.read.file", (tv::os::monotonicNanoseconds() - t0) / 1000000, record);
    }

    // A warning code skips the index without failing the reader: the native
    // build refuses such a source for the warning's own cause (skipped
    // records, bytes after ENDLIB) or its audit's (missing or repeated
    // structures), and the persistence builds its own index.
    if (errorCode == 0) {
        StageMark mark(stageObserver, "identity-index-begin", "identity-index-end");
        if (!buildDisplayIdentityIndex(lastError)) failed.exchange(true);
    }
}

GDSReader::~GDSReader() {
    // Queued tasks read the library and the members below the pool, so they
    // run to their end before anything is freed.
    workerPool.stop();
    // Writers still open (a persistence that never reached its own
    // finalization) are committed or rolled back and saved while the
    // library they came from still exists; a destructor must not throw.
    try {
        finalizeWrites();
    } catch (...) {
    }
    library = tv::gdsii::Library();
}

bool GDSReader::isCancelled() const { return progressCallback != nullptr && progressCallback->isCancelled(); }

void GDSReader::logStage(const std::string& stage, double percent, const std::vector<LogField>& fields) {
    std::vector<LogField> all;
    all.reserve(fields.size() + 1);
    all.push_back({"source_path", quoteLogValue(pathToString(sourcePath))});
    all.insert(all.end(), fields.begin(), fields.end());
    const std::int64_t elapsedMs =
        persistenceStarted ? (tv::os::monotonicNanoseconds() - persistenceStartNs) / 1000000 : 0;
    writeImportLogLine(stage, percent, elapsedMs, all);
}

void GDSReader::reportProgress(double percent) {
    if (isCancelled()) return;
    const std::int64_t now = tv::os::monotonicNanoseconds();
    constexpr std::int64_t kLogIntervalNs = 2000000000;
    if (lastLoggedPercent < 0.0 || percent == 100.0 || percent - lastLoggedPercent >= 1.0 ||
        now - lastLogTimeNs >= kLogIntervalNs) {
        logStage("import.gds.progress", percent, {});
        lastLoggedPercent = percent;
        lastLogTimeNs = now;
    }
    if (progressCallback == nullptr || percent - lastReportedPercent < 0.01) return;
    lastReportedPercent = percent == 100.0 ? 0.0 : percent;
    progressCallback->percent(percent);
}
