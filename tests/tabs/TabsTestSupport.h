#pragma once

// Fixtures of the tab tests: the offscreen QApplication, display documents
// built shape by shape, and layer sets over real SpatiaLite tables in a data
// root of the test's own.

#include <QObject>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CanvasHostTestSupport.h"
#include "TestSupport.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "db/Multilayers.h"
#include "db/TarveloShapes.h"
#include "display_model/DisplayDocument.h"
#include "platform/klayout/RecursiveShapeIterator.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "spatialite/SpatialiteFixture.h"
#include "tabs/ShapeDrawDialog.h"

namespace tabtest {

// The canvas tests' offscreen application and event-loop spin.
using hosttest::app;
using hosttest::spinUntil;

// The boxes the tab's canvas shows, placed in its top cell, as a sorted list.
inline std::vector<std::array<int, 4>> shownBoxes(const ShapeDrawDialog& tab) {
    std::vector<std::array<int, 4>> boxes;
    const lay::LayoutViewBase* v = tab.persistentCanvasHost()->view();
    const lay::CellView& cv = v->cellview(static_cast<unsigned>(v->active_cellview_index()));
    for (db::LayerIterator l = cv.layout()->begin_layers(); !l.at_end(); ++l) {
        for (db::RecursiveShapeIterator it(*cv.layout(), *cv.cell(), (*l).first, false); !it.at_end(); ++it) {
            const db::Box b = it.shape().bbox().transformed(it.trans());
            boxes.push_back({b.left(), b.bottom(), b.right(), b.top()});
        }
    }
    std::sort(boxes.begin(), boxes.end());
    return boxes;
}

// Runs a hide or show of a tab (trigger) and waits for its answer: the host
// builds the flat view on a worker. True when the command was accepted.
inline bool answeredVisibility(QObject& tab, const std::function<void()>& trigger) {
    const char* const accepted = "persistentOccurrenceVisibilityAccepted";
    tab.setProperty(accepted, QVariant());
    trigger();
    return spinUntil([&] { return tab.property(accepted).isValid(); }) && tab.property(accepted).toBool();
}

// One shape of a fixture document: a box in pm in a cell.
struct ShapeFields {
    std::uint64_t id = 0;
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    std::string cell = "top";
    std::string source = "db";
    std::int64_t dbRowId = -1;
    int bindingLayer = 255;  // 255: no binding
    std::int64_t bindingShapeId = -1;
    ShapeSyncState sync = ShapeSyncState::Synced;
};

inline DisplayShapeId makeShape(const ShapeFields& field) {
    DisplayShapeId shape;
    shape.displayId = field.id;
    shape.source = field.source;
    shape.cellName = field.cell;
    shape.dbRowId = field.dbRowId;
    shape.binding.layer = static_cast<std::uint8_t>(field.bindingLayer);
    shape.binding.shapeId = field.bindingShapeId;
    shape.minX = field.minX;
    shape.minY = field.minY;
    shape.maxX = field.maxX;
    shape.maxY = field.maxY;
    shape.syncState = field.sync;
    return shape;
}

// A document with the cells "top" and "hidden" (the second one not visible)
// and the given shapes.
inline DisplayDocument makeDocument(const std::vector<ShapeFields>& fields) {
    DisplayDocument document("top");
    document.addCell("top", ShapeSyncState::Synced);
    document.addCell("hidden", ShapeSyncState::Synced);
    document.setCellVisible("hidden", false);
    for (const ShapeFields& field : fields) {
        if (!document.addShape(makeShape(field))) ADD_FAILURE() << "shape " << field.id << " not added";
    }
    return document;
}

// Squares written into layer tables of databases in the "db" folder of a data
// root of the test's own.
class LayerFiles {
public:
    explicit LayerFiles(std::initializer_list<const char*> databases) {
        for (const char* name : databases) {
            tvtest::copySpatialiteTemplate(root_.path() / "db" / (std::string(name) + ".db"));
        }
    }

    // Ids of the boxes (minX, minY, maxX, maxY) written as polygons.
    std::vector<std::int64_t> write(const std::string& database, const std::string& table, std::uint8_t layer,
                                    const std::vector<std::array<std::int64_t, 4>>& boxes) {
        TarveloShapes shapes(database, table, layer);
        std::vector<std::int64_t> ids;
        for (const auto& b : boxes) {
            ids.push_back(shapes.addPolygon({{b[0], b[1]}, {b[2], b[1]}, {b[2], b[3]}, {b[0], b[3]}, {b[0], b[1]}},
                                            1.0, ""));
        }
        EXPECT_EQ(shapes.save(), TvErrSuccess);
        return ids;
    }

    const std::filesystem::path& path() const { return root_.path(); }

private:
    tvtest::DataRoot root_;
};

}  // namespace tabtest
