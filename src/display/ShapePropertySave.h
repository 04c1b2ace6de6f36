#pragma once

// Writes a batch of property edits to one graph database in a single
// transaction: every row must be unchanged since the panel read it, edited
// geometry must come out valid, the dose of a GDS-backed row is mirrored into
// the layout sidecar and each touched table's generation goes up by one.
// Either the whole batch is committed or nothing is.

#include <QString>

#include <functional>
#include <vector>

#include "db/TvDBUtils.h"
#include "display/ShapeProperties.h"

struct ShapePropertyEdit {
    ShapeProperties baseline;  // the row as the panel read it
    double dose = 0.0;
    ShapeProperties edited;  // meaningful only with geometryEdited
    bool geometryEdited = false;
};

// Runs inside the transaction after every row is written; false rolls the
// save back with the text it left in error.
using ShapeCanvasUpdate = std::function<bool(ScopedSpatialiteDb& connection, QString& error)>;

bool saveShapeProperties(const QString& path, const std::vector<ShapePropertyEdit>& edits,
                         const ShapeCanvasUpdate& canvasUpdate, QString& error);

// Copies the dose of a source row into shape_attrs of the sidecar shape that
// carries the same GDS occurrence; nothing without GDSShapeSources. Throws.
void mirrorDoseToSidecar(sqlite3* connection, const ShapeRowKey& key, double dose);
