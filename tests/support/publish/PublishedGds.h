#pragma once

// Imports a GDSII file into the workspace of the data root in force (a
// test's tvtest::DataRoot) the way the program does: the reader, the top
// cells, the native layout of the chosen root, then the publication.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/ImportProgressState.h"
#include "GDS/NativeLayoutResult.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "workspace/GdsPublication.h"

class DBIndexStore;

namespace tvtest {

struct PublishedGds {
    std::unique_ptr<GDSReader> reader;  // the reader that published (its library stays readable)
    std::vector<std::string> tops;      // top cells in file order
    std::string root;                   // the published top cell
    NativeLayoutResult native;          // the native build of root
    std::unique_ptr<PreparedLayoutGeometry> layout;  // taken from the reader; null when the build failed
    ImportProgressState state;          // the publication's outcome
    std::string name;                   // index Name of the database; empty unless Completed
    std::filesystem::path database;     // <data root>/db/<name>.db; empty unless Completed

    bool published() const { return state.stage == ImportStage::Completed && !database.empty(); }
};

// Publishes file with root as top cell (the first top cell in file order when
// empty). Without a store the call uses a store of its own on the index of
// the data root in force, so tests of one process may use several roots;
// DBIndexStore::instance() keeps the first root it saw (use it in a child).
// options reach the publication (its phases, for faults at a phase's start).
PublishedGds publishGds(const std::filesystem::path& file, const std::string& root = {},
                        DBIndexStore* store = nullptr, const GdsPublicationOptions& options = {});

}  // namespace tvtest
