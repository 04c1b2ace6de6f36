#pragma once

// The sidecar's rows as a business projection reads them into a document:
// the cells, the instances, the top cell, each local shape and each of its
// source rows. Both reads of a projection (the one in steps, statement by
// statement, and the one that passes over the source rows once) build their
// documents through these, so a shape is the same shape whichever read made
// it. Each reader statement's failure puts the connection's SQLite text into
// the message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "sidecar/SidecarReader.h"
#include "utils/SqliteStatement.h"

struct sqlite3;

bool sidecarTableExists(sqlite3* connection, const char* name, bool& exists, std::string& message);

// The layout's cells (refusing an empty or repeated name and a layout
// without cells), its instances in id order, and the top cell the document
// chooses among the cells marked top (the report's top cell when none is).
bool readSidecarCells(sqlite3* connection, std::int64_t layoutId, DisplayDocument& document, std::string& message);
bool readSidecarInstances(sqlite3* connection, std::int64_t layoutId, DisplayDocument& document, std::string& message);
bool chooseSidecarTopCell(sqlite3* connection, std::int64_t layoutId, const SidecarOpenReport& report,
                          DisplayDocument& document, std::string& message);

// The statement of the layout's local shapes with their attributes and edit
// geometry, in shape id order. Its first fourteen columns are the ones
// localShapeOf reads; extraColumns (", a, b" or empty) follow them. With
// cellsLeft the shapes whose cell is missing come too, with a NULL cell name.
std::string localShapesSql(bool hasGeometryTable, bool cellsLeft, const char* extraColumns);

// The document's record of the local shape on the row, and its geometry
// when it is drawn on the canvas and its text parses.
DisplayShapeId localShapeOf(const SqliteStatement& row, const SharedText& topCellName,
                            std::optional<DisplayShapeGeometry>& geometry);

// Appends a source row's occurrence to the shape: an empty source cell is
// the shape's own; the first occurrence gives the shape its layer, datatype
// and instance path and the binding its source.
void addSourceOccurrence(DisplayShapeId& shape, SourceOccurrence occurrence);
// The same for all of a shape's occurrences at once, the shape holding them
// already in their order.
void completeSourceOccurrences(DisplayShapeId& shape);
