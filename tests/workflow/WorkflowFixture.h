#pragma once

// Standard source databases and cutting dialogs for the workflow tests: shape
// tables written with plain SQL through a connection of the test's own, a
// catalog row per table, index entries of a layer set, and the answering of
// the dialog's modal message boxes.

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "workspace/DBIndexEntry.h"

class QApplication;
class ConvertParamWin;
class QWidget;

namespace wftest {

QApplication* app();

struct FixtureShape {
    std::string type;    // "Polygon" or "Circle"
    std::string wkt;     // the geometry
    std::int64_t centerX = 0;
    std::int64_t centerY = 0;
    double radius = 0;   // circles only
};

// "POLYGON((x0 y0, x1 y0, x1 y1, x0 y1, x0 y0))".
FixtureShape rectangle(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
// A circle whose stored geometry is its bounding square.
FixtureShape circle(std::int64_t cx, std::int64_t cy, double radius);

// A SpatiaLite file with shape tables and, unless told otherwise, the catalog
// "tv_graph_tables" of a standard source.
class SourceDatabase {
public:
    explicit SourceDatabase(std::filesystem::path path, bool withCatalog = true);
    const std::filesystem::path& path() const { return path_; }
    // The table and, with a catalog, its row (cell, layer, unit 1000,
    // contract version 1).
    void addLayerTable(const std::string& table, const std::vector<FixtureShape>& shapes, const std::string& cell,
                       int layer);
    // n unit squares along x in one statement.
    void addSquares(const std::string& table, std::int64_t n, const std::string& cell, int layer);
    void exec(const std::string& sql);

private:
    void registerTable(const std::string& table, const std::string& cell, int layer);

    std::filesystem::path path_;
    bool withCatalog_;
};

// A layer-set entry: baseName, database stem, kind, path, cell and one layer
// description per number (tables "<set>_Layer_<n>").
DBIndexEntry layerSetEntry(const std::string& setName, const std::string& databaseName, const std::string& kind,
                           const std::string& sourcePath, const std::string& cell, const std::vector<int>& layers);

// Turns the event loop until done holds; false after limitMs.
bool turnUntil(const std::function<bool()>& done, int limitMs = 60000);
// Until the dialog's proposed range is in (the bounds of a large database
// are read in the background).
bool waitForRange(const ConvertParamWin& dialog);

// Presses OK of the dialog and answers the message box it may show; the box's
// text, or empty when none was shown.
QString pressOk(ConvertParamWin& dialog);

// Runs handler on the next modal widget that appears while action runs.
void withNextModal(const std::function<void(QWidget*)>& handler, const std::function<void()>& action);

std::string fileBytes(const std::filesystem::path& path);

// A data root of the test's own with the workspace database "chipdb" that
// fill() writes; the file must be byte-identical when the test ends.
class ChipDatabaseTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual void fill(SourceDatabase& database) = 0;
    // After the test itself changed the file.
    void rememberBytes() { bytesBefore = fileBytes(databasePath); }

    tvtest::DataRoot root;
    std::string databasePath;
    std::unique_ptr<SourceDatabase> database;
    std::string bytesBefore;
};
// Open descriptors of this process that name the file.
int openDescriptorsOf(const std::filesystem::path& path);

}  // namespace wftest
