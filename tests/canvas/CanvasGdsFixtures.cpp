/*
 * Reads one GDS file along two independent routes, so that canvas tests can compare them: a
 * klayout layout for the view's side, and a display document with its identity index for the
 * import's side. The returned struct owns the layout, and its top cell pointer refers into that
 * layout, so the pointer must not outlive it. Failures are thrown instead of returned half filled.
 */
#include "CanvasGdsFixtures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "GDS/GDSReader.h"
#include "canvas/DisplayIdentity.h"
#include "platform/klayout/InputStream.h"
#include "platform/klayout/Reader.h"

namespace canvastest {

DisplayDocument withoutGeometry(const DisplayDocument& document) {
    DisplayDocumentSnapshot snapshot = document.snapshot();
    snapshot.geometries.clear();
    DisplayDocument stripped;
    if (!stripped.restore(snapshot)) throw std::runtime_error("document snapshot without geometry was refused");
    return stripped;
}

NativeGds readNativeGds(const std::filesystem::path& path, const std::string& topCell, bool keepGeometry) {
    NativeGds gds;
    gds.path = path;
    gds.hash = sourceFileSha256(path.string());
    gds.layout = std::make_unique<db::Layout>();
    {
        // The enclosing block ends the stream and its reader before GDSReader opens the same path.
        tl::InputStream stream(path.string());
        db::Reader reader(stream);
        reader.read(*gds.layout);
    }
    const auto top = gds.layout->cell_by_name(topCell);
    if (!top.first) throw std::runtime_error("top cell missing: " + topCell);
    gds.top = &gds.layout->cell(top.second);
    const std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
    // An error code alone is tolerated as long as some cells were read.
    if (reader->readErrorCode != 0 && reader->library.cell_array.empty()) {
        throw std::runtime_error("GDS read failed: " + reader->readErrorMessage);
    }
    const DisplayDocument preview = reader->buildPreviewDocument(topCell, ShapeSyncState::PreviewOnly);
    gds.document = keepGeometry ? preview : withoutGeometry(preview);
    gds.index = std::make_shared<const KLayoutSourceIdentityIndex>(gds.document);
    return gds;
}

std::vector<std::pair<std::size_t, std::size_t>> gdsRecordSpans(const std::string& bytes) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        // Big-endian, header included: bytes 01 04 give 260. The casts keep bytes above 127 from
        // going negative.
        const std::size_t length = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
        // A zero length would otherwise loop forever at one offset.
        if (length < 4 || at + length > bytes.size()) break;
        spans.emplace_back(at, length);
        at += length;
    }
    return spans;
}

std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace canvastest
