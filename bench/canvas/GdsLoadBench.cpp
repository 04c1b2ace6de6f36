// GUI-thread time of a GDS file read straight into the view and bound to its
// preview document (shapes without geometry, so the alignment scan runs),
// split by the P5_OPEN_TIMING fields; the alignment scan alone; and the
// SHA-256 of a source file, which runs at every load without a hash.
//
// Inputs (size argument): 0 a generated file of 10,000 polygons, 1 the real
// t166_au.gds (70,000 polygons in one cell), 2 a generated file of 1,000,000
// polygons in 1,000 cells.

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <regex>
#include <unistd.h>

#include "BenchSupport.h"
#include "GDS/GDSReader.h"
#include "GdsTestWriter.h"
#include "canvas/DisplayIdentity.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/NativeSourceAlignment.h"
#include "platform/klayout/InputStream.h"
#include "platform/klayout/Reader.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

namespace {

// Measures opening a GDS file in a canvas host, then two of its parts alone. Path, hash, preview
// document, identity index and a separately read layout are prepared once per input and shared by
// the load and scan benchmarks. The load benchmark makes a new host per iteration, captures what
// the load and the bind write to standard error, and turns the timing fields found there into
// averaged counters. The scan works on the prepared layout without a host, and the hash benchmark
// uses files of its own. The application object must exist before a host is created, so the load
// benchmark asks for it first.
QApplication* app() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_canvas_gds_load";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

// Lets a unique_ptr release the host through its own destroy function instead of delete. A
// unique_ptr does not call its deleter for a null pointer.
struct HostDeleter {
    void operator()(KLayoutPersistentCanvasHost* host) const { KLayoutPersistentCanvasHost::destroyOnGuiThread(host); }
};
using HostPtr = std::unique_ptr<KLayoutPersistentCanvasHost, HostDeleter>;

struct GdsInput {
    std::string path;
    std::string top;
    QByteArray hash;
    DisplayDocument document;  // the preview without geometry
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    std::unique_ptr<db::Layout> layout;
    std::int64_t polygons = 0;
};

// Builds an input at its first use and returns the stored one afterwards, so the costly
// preparation is paid once even though two benchmarks ask for it. The returned reference stays
// valid because the map owns each input through a pointer.
const GdsInput& gdsInput(std::int64_t which) {
    static std::map<std::int64_t, std::unique_ptr<GdsInput>> inputs;
    auto& slot = inputs[which];
    if (slot) return *slot;
    slot = std::make_unique<GdsInput>();
    GdsInput& in = *slot;
    if (which == 1) {
        in.path = (realGdsFolder() / "t166_au.gds").string();
    } else {
        const std::int64_t n = which == 0 ? 10000 : 1000000;
        in.path = benchInputFile("generated-" + std::to_string(n) + ".gds",
                                 [n] { return tvtest::generatedGdsStream(n); })
                      .string();
    }
    in.top = "TOP";
    in.hash = sourceFileSha256(in.path);
    const std::unique_ptr<GDSReader> reader =
        GDSReader::create(std::filesystem::path(in.path).wstring().c_str(), nullptr, {});
    DisplayDocumentSnapshot snapshot = reader->buildPreviewDocument(in.top, ShapeSyncState::PreviewOnly).snapshot();
    // The geometries are dropped before the document is restored, and the index is built from that
    // reduced document. An index built earlier would see the full shapes.
    snapshot.geometries.clear();
    in.document.restore(snapshot);
    // The count comes from the document, so the item rates follow the shapes really present, also
    // for the real file.
    in.polygons = static_cast<std::int64_t>(in.document.shapeCount());
    in.index = std::make_shared<const KLayoutSourceIdentityIndex>(in.document);
    in.layout = std::make_unique<db::Layout>();
    tl::InputStream stream(in.path);
    db::Reader(stream).read(*in.layout);
    return in;
}

// Standard error of the calls in between goes to a file; the P5_OPEN_TIMING
// fields found there are handed out.
class TraceCapture {
public:
    // Redirects descriptor 2 itself, so output written past the C stream is caught too. Flushing
    // first sends earlier text to the real standard error, and the duplicate keeps that target for
    // finish().
    TraceCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 2);
    }
    // Must be called once per capture, since it restores standard error and closes both the
    // duplicate and the file. The flush comes before the restore, so pending text still lands in
    // the file.
    std::map<std::string, double> finish() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::string text;
        // The redirected descriptor shares its position with the file, which stands at the end
        // after writing; without the rewind nothing would be read.
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
        std::fclose(file_);
        std::map<std::string, double> fields;
        const std::regex field("(host_[a-z_]+_ms|bind_[a-z_]+_ms)=(\\d+)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator(); ++it) {
            // A field that occurs more than once is summed: values 12 and 3 under one name give
            // 15.
            fields[(*it)[1]] += std::stod((*it)[2]);
        }
        return fields;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

void BM_LoadGdsFileAndBind(benchmark::State& state) {
    app();
    // Set before the load so the timing fields are written, and removed after the loop so that
    // later benchmarks run without them.
    qputenv("TARVELO_P5_OPEN_TIMING_TRACE", "1");
    // bindDocument is given a pointer to a document that can be changed, while the shared input is
    // handed out as const.
    GdsInput& in = const_cast<GdsInput&>(gdsInput(state.range(0)));
    std::map<std::string, double> totals;
    bool aligned = true;
    for (auto _ : state) {
        state.PauseTiming();
        HostPtr host(KLayoutPersistentCanvasHost::create());
        // The host gets a definite size before the load, because the request asks for a zoom to
        // fit.
        host->resize(800, 600);
        state.ResumeTiming();
        TraceCapture capture;
        KLayoutGdsLoadRequest request;
        request.path = in.path;
        request.topCellName = in.top;
        request.zoomFit = true;
        const KLayoutGdsLoadResult loaded = host->loadGdsFile(request);
        if (loaded.ok) host->bindDocument(&in.document, in.index, false);
        // Collected before the result is tested, so standard error is restored on the failing path
        // as well.
        const auto fields = capture.finish();
        if (!loaded.ok) {
            state.SkipWithError(loaded.message.toStdString().c_str());
            break;
        }
        aligned = aligned && host->hostSideRecord().identityAligned;
        for (const auto& [name, ms] : fields) totals[name] += ms;
        state.PauseTiming();
        // Tearing down the host and its layout is kept out of the load time.
        host.reset();
        state.ResumeTiming();
    }
    qunsetenv("TARVELO_P5_OPEN_TIMING_TRACE");
    if (!aligned) state.SkipWithError("not aligned");
    for (const auto& [name, ms] : totals) {
        // The library divides by the number of iterations: a total of 30 ms over 3 iterations is
        // shown as 10.
        state.counters[name] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
    }
    state.SetItemsProcessed(state.iterations() * in.polygons);
}
BENCHMARK(BM_LoadGdsFileAndBind)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {0, 1, 2});
});

void BM_AlignmentScan(benchmark::State& state) {
    const GdsInput& in = gdsInput(state.range(0));
    // The lookup returns a pair whose second member is the cell index used below.
    const auto top = in.layout->cell_by_name(in.top);
    for (auto _ : state) {
        // Each scan fills an empty catalog, and it gets the hash ready made, computed once with
        // the input.
        NativeShapeCatalog catalog;
        if (!rebuildNativeSourceAlignment(*in.index, *in.layout, in.layout->cell(top.second), in.path, in.hash, catalog)) {
            state.SkipWithError("alignment failed");
            break;
        }
        benchmark::DoNotOptimize(catalog);
    }
    state.SetItemsProcessed(state.iterations() * in.polygons);
}
BENCHMARK(BM_AlignmentScan)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {0, 1, 2}); });

// Megabytes hashed per run; the figure to read is the time per 100 MB.
void BM_SourceFileSha256(benchmark::State& state) {
    const std::int64_t megabytes = state.range(0);
    const std::string path = benchInputFile("hash-" + std::to_string(megabytes) + ".bin", [megabytes] {
                                 std::string bytes(static_cast<std::size_t>(megabytes) << 20, '\0');
                                 // The bytes vary but are the same in each run. The product is
                                 // shifted down by 24 bits and the cast keeps the lowest 8: i = 1
                                 // gives 0x9E and i = 2 gives 0x3C.
                                 for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
                                 return bytes;
                             }).string();
    for (auto _ : state) {
        const QByteArray hash = sourceFileSha256(path);
        // A SHA-256 digest is 32 raw bytes, so another length means the file was not hashed.
        if (hash.size() != 32) state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(hash);
    }
    // The shift turns megabytes into bytes, as for the file size: 4 becomes 4,194,304.
    state.SetBytesProcessed(state.iterations() * (megabytes << 20));
}
BENCHMARK(BM_SourceFileSha256)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {4, 100}); });

}  // namespace

BENCHMARK_MAIN();
