// Hiding one final occurrence of a published GDS file and showing it again:
// every hide and every show re-reads the whole file under its lease,
// flattens all occurrences into one tagged top cell, reads the result back
// against the identity index and publishes it in the view. The file read
// alone is measured beside it, so the rest is flattening, readback and
// publication.
//
// Inputs (size argument): 0 a generated 100 x 100 array (10,000
// occurrences), 1 the real t166_au.gds (70,000 polygons at the top), 2 a
// generated 1000 x 1000 array (1,000,000 occurrences). Setup (publication,
// the sidecar's document split per occurrence, the load) is not timed.

#include <QApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "BenchDataRoot.h"
#include "BenchSupport.h"
#include "CanvasHostTestSupport.h"
#include "FinalOccurrenceSplit.h"
#include "GdsTestWriter.h"
#include "platform/klayout/InputStream.h"
#include "platform/klayout/Reader.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"

namespace {

namespace fs = std::filesystem;
using Token = KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken;
using P = CanvasHostProbe;

// Times a hide and a show of one occurrence on a scene that is prepared once per input and then
// reused. Each iteration resolves a fresh identity token from the host's present state, hides with
// it, shows again with the stamps of the token the host kept, and clears the hidden state for the
// next round. Memory growth is the process peak after the pair less the peak before it. For that,
// the helper here writes 5 to the Linux clear_refs file, which lowers the recorded peak to the
// current resident size. A second benchmark reads the same files with the plain reader for
// comparison.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// With side 100 the array has 100 x 100 elements. Squares of 1000 units sit 2000 units apart, so
// neighbours never touch. The file name carries the side, which keeps the two generated sizes
// apart.
fs::path arrayFile(int side) {
    return benchInputFile("array-" + std::to_string(side) + ".gds", [side] {
        tvtest::GdsTestWriter w;
        w.beginStructure("A").boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}).endStructure();
        w.beginStructure("TOP").aref("A", side, side, {0, 0}, {side * 2000, 0}, {0, side * 2000}).endStructure();
        return w.finish();
    });
}


// One prepared input. The host is bound to the address of document and has owner as its dialog, so
// a scene is filled in place on the heap and must not move afterwards. A non-empty error means the
// setup stopped or the result is unusable.
struct Scene {
    fs::path file;
    DisplayDocument document;
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    FakeCanvasOwner owner;
    hosttest::HostPtr host;
    std::uint64_t hiddenId = 0;
    std::string error;

    // Builds the request a context menu would carry, with stamps read from the owner and the host
    // at this moment, and lets the host resolve the display id against it. The presented
    // generation and viewport are part of the stamps, so a token is fetched anew for each
    // iteration. An id that does not resolve yields a default token.
    Token token(std::uint64_t displayId) {
        PersistentContextRequest request;
        request.canonicalRequestSignature = owner.signature;
        request.openGeneration = owner.generation;
        request.sourceFileSignature = P::sourceHash(*host);
        request.presentedGeneration = P::presentedGeneration(*host);
        request.presentedViewportSignature = P::presentedViewportSignature(*host);
        return host->resolveContextIdentity(displayId, request).value_or(Token());
    }
};

Scene& scene(std::int64_t which) {
    // Kept to the end of the process: widgets must not outlive the
    // application object in static destruction.
    static std::map<std::int64_t, Scene*> scenes;
    // The slot is a reference into the map, so the assignment below also stores the scene. A
    // failed setup stays stored as well: later calls get it back with its error, and the host may
    // not exist in it yet. Callers have to test error first.
    Scene*& slot = scenes[which];
    if (slot) return *slot;
    // Qt needs its application object before the first widget is constructed.
    hosttest::app();
    benchDataRoot();
    slot = new Scene();
    Scene& s = *slot;
    s.file = which == 1 ? realGdsFolder() / "t166_au.gds" : arrayFile(which == 0 ? 100 : 1000);
    const tvtest::PublishedGds published = tvtest::publishGds(s.file);
    if (!published.published()) {
        s.error = "not published: " + published.state.resultText;
        return s;
    }
    const SidecarSourceProfile profile = readSidecarSourceProfile(published.database.string());
    SidecarProjection projection = loadSidecarProjection(published.database.string(), [] { return false; });
    if (!profile.ok || !projection.ok) {
        s.error = "no sidecar document";
        return s;
    }
    // The snapshot is split before anything is built on it, so the document, the identity index
    // and the id to hide all refer to single occurrences.
    DisplayDocumentSnapshot snap = projection.document.snapshot();
    finaltest::splitPerFinalOccurrence(snap);
    s.document.restore(snap);
    s.index = std::make_shared<const KLayoutSourceIdentityIndex>(s.document);
    s.host = hosttest::shownHost();
    // These values end up in the tokens through the owner, so they are set once, before the first
    // token is made, and stay fixed.
    s.owner.coordinator = true;
    s.owner.generation = 3;
    s.owner.signature = QStringLiteral("request-1");
    s.host->setOwnerDialog(&s.owner);
    KLayoutGdsLoadRequest request;
    request.path = s.file.string();
    request.topCellName = profile.topCellName;
    // The profile holds the hash as hex text, while the request takes raw bytes: two digits become
    // one byte.
    request.sourceHash = QByteArray::fromHex(QByteArray::fromStdString(profile.sourceHash));
    request.expectedDbuPm = profile.dbuPm;
    if (!s.host->loadGdsFile(request).ok) {
        s.error = "load failed";
        return s;
    }
    s.host->bindDocument(&s.document, s.index, false);
    if (!s.host->hostSideRecord().identityAligned) s.error = "not aligned";
    // The last key of the shape map is the one hidden, so the choice is the same in each run. The
    // map must not be empty.
    s.hiddenId = s.document.shapeMap().rbegin()->first;
    return s;
}

void BM_HideAndShowOneOccurrence(benchmark::State& state) {
    Scene& s = scene(state.range(0));
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    double hideMs = 0;
    double showMs = 0;
    std::uint64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Resolving the token and resetting the peak are preparation and stay outside the measured
        // time. The reset comes before the first reading, or an earlier, higher peak would hide
        // the growth of this iteration.
        const Token t = s.token(s.hiddenId);
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        const CanvasCommandResult hide = s.host->hideSelectedOccurrences({t});
        hideMs += static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (!hide.ok) {
            state.SkipWithError(hide.message.toStdString().c_str());
            break;
        }
        const std::vector<Token> hidden = s.host->hiddenOccurrences();
        // The stamps passed to the show come from the hidden token itself. The reference points
        // into the vector, which must stay alive until the call returns.
        const Token& h = hidden.front();
        timer.restart();
        const CanvasCommandResult shown =
            s.host->showHiddenOccurrences(hidden, h.openGeneration, h.canonicalRequestSignature, h.sourceFileSignature,
                                          h.presentedGeneration, h.presentedViewportSignature);
        showMs += static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (!shown.ok) {
            state.SkipWithError(shown.message.toStdString().c_str());
            break;
        }
        state.PauseTiming();
        s.host->clearHiddenOccurrenceState();
        const std::uint64_t after = tv::os::memoryCounters().peakWorkingSetBytes;
        // The counters are unsigned, so a peak that did not rise has to give 0 instead of
        // wrapping. The largest growth of the iterations is kept, not their mean.
        peak = std::max(peak, after > before ? after - before : 0);
        state.ResumeTiming();
    }
    // The lower bound of 1 keeps the averages defined when no iteration was counted.
    const double n = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["hide_ms"] = hideMs / n;
    state.counters["show_ms"] = showMs / n;
    state.counters["peak_growth_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["occurrences"] = static_cast<double>(s.index->size());
    // The factor 2 counts one pass for the hide and one for the show: 10,000 occurrences make
    // 20,000 items per iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.index->size()) * 2);
}
BENCHMARK(BM_HideAndShowOneOccurrence)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {0, 1, 2});
});

// The file read every hide and show starts with.
void BM_FileRead(benchmark::State& state) {
    const fs::path file = state.range(0) == 1 ? realGdsFolder() / "t166_au.gds" : arrayFile(state.range(0) == 0 ? 100 : 1000);
    for (auto _ : state) {
        // A new layout for each read keeps the iterations equal; creating and destroying it is
        // part of the measured time.
        db::Layout layout;
        tl::InputStream stream(file.string());
        db::Reader(stream).read(layout);
        benchmark::DoNotOptimize(layout);
    }
}
BENCHMARK(BM_FileRead)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {0, 1, 2}); });

}  // namespace

// A main of its own creates the application before the benchmark library starts.
int main(int argc, char** argv) {
    hosttest::app();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
