// Damaged database files must be refused by every loader, never loaded, kept
// or written back: the shared in-memory copy of a store and the sidecar's two
// file readers, on the same files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCryptographicHash>
#include <QByteArray>

#include <functional>
#include <string>

#include "SidecarTestFiles.h"
#include "TestSupport.h"
#include "db/TvDBMemory.h"
#include "sidecar/SidecarReader.h"

namespace {

namespace fs = std::filesystem;

// TOP with 300 squares, shape tables included: a store and a sidecar in one
// file of a few dozen pages.
const fs::path& validTemplate() {
    static const fs::path path = sidecartest::writeOnce("damage-valid.db", tvtest::flatLayout(300), {true});
    return path;
}

std::string sha256(const fs::path& path) {
    const std::string bytes = tvtest::readFile(path);
    return QCryptographicHash::hash(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::size_t pageSize(const std::string& bytes) {
    const std::size_t size = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    return size == 1 ? 65536 : size;
}

// Deterministic bytes that no page format accepts.
void garble(std::string& bytes, std::size_t from, std::size_t to) {
    std::uint32_t state = 0x9e3779b9u;
    for (std::size_t i = from; i < to && i < bytes.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
}

bool loaded(const std::string& path) {
    return TvDBMemory::runIfNotLoaded(TvDBMemory::registry(), path, [] { return 0; }) == 1;
}

// The code acquire threw (0 when it loaded; the copy is then released).
int storeLoad(const std::string& path) {
    try {
        TvDBMemory::acquire(TvDBMemory::registry(), path);
    } catch (int code) {
        return code;
    } catch (TarveloErr code) {
        return 1000 + code;
    }
    TvDBMemory::release(TvDBMemory::registry(), path);
    return 0;
}

TEST(DamagedDatabase, RefusedByTheStoreCopyAndTheSidecarReadersAndLeftAsItWas) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        int storeCode;           // what acquire throws; 0 loads
        std::string sqliteText;  // in the sidecar readers' message and the store's log
    };
    const std::vector<Case> cases = {
        {"valid", [](std::string&) {}, 0, ""},
        // quick_check's own finding: the zeros SQLite reads for the lost half.
        {"cut inside the last page", [](std::string& b) { b.resize(b.size() - pageSize(b) / 2); }, SQLITE_CORRUPT,
         "*** in database main ***"},
        {"garbage pages after an intact first page", [](std::string& b) { garble(b, pageSize(b), b.size()); },
         SQLITE_CORRUPT, "malformed"},
        {"first page's tree damaged behind the file header", [](std::string& b) { garble(b, 100, 140); },
         SQLITE_CORRUPT, "malformed"},
        // The copy itself fails on the source: the log names the source's
        // reason, not the empty destination's "not an error".
        {"file header damaged", [](std::string& b) { garble(b, 0, 16); }, SQLITE_NOTADB, "file is not a database"},
    };
    tvtest::TempDir dir;
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / ("d" + std::to_string(serial++) + ".db");
        std::string bytes = tvtest::readFile(validTemplate());
        ASSERT_GT(bytes.size(), 8 * pageSize(bytes));
        c.damage(bytes);
        tvtest::writeFile(path, bytes);
        const std::string before = sha256(path);

        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int code = storeLoad(path.string());
        const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.storeCode) << log;
        EXPECT_FALSE(loaded(path.string())) << "nothing registered";
        if (c.storeCode != 0) {
            EXPECT_NE(log.find(c.sqliteText), std::string::npos) << log;
            EXPECT_EQ(log.find("not an error"), std::string::npos) << log;
        }

        const SidecarSourceProfile profile = readSidecarSourceProfile(path.string());
        const SidecarProjection projection = loadSidecarProjection(path.string(), nullptr);
        EXPECT_EQ(profile.ok, c.storeCode == 0) << profile.message;
        EXPECT_EQ(projection.ok, c.storeCode == 0) << projection.message;
        if (c.storeCode != 0) {
            EXPECT_NE(profile.message.find(c.sqliteText), std::string::npos) << profile.message;
            EXPECT_NE(projection.message.find(c.sqliteText), std::string::npos) << projection.message;
        }
        EXPECT_EQ(sha256(path), before) << "the file is left byte for byte";

        // The same path loads once a valid file is back.
        fs::copy_file(validTemplate(), path, fs::copy_options::overwrite_existing);
        EXPECT_EQ(storeLoad(path.string()), 0);
        EXPECT_TRUE(readSidecarSourceProfile(path.string()).ok);
    }
}

}  // namespace
