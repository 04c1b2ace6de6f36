#pragma once

// The business projection of a sidecar read with one pass over its source
// rows, for layouts of millions of source occurrences. The reading in steps
// (the scoped source projection, then the document, each with its own
// statements, sorts and copies of every text) gives the answer; this pass
// gives the same document and the same refusal, from the same rows:
//  1. the scope check's preamble and the scope's cells, as the scoped
//     projection makes them;
//  2. the source rows once, in table order, each filed under its local
//     shape, with every cell name and instance path held once;
//  3. the local shapes in id order: each in scope is checked as the scoped
//     projection checks it (its occurrences ordered by ordinal, then row),
//     and each with a cell goes into the document with its occurrences;
//  4. GDSShapeSources, with the cross-check's statement, row by row against
//     the occurrences in scope, answering as the cross-check does.
// Where the pass cannot be sure to compare rows as SQLite's joins and orders
// would (key columns of another declared type, a key value of another kind,
// a NULL in a column the sidecar declares NOT NULL, a shape repeated by a
// join, a shape in scope without a cell, a shape the document refuses, any
// failed statement) it stops and leaves the file to the reading in steps.

#include <cstdint>
#include <functional>
#include <string>

#include "display_model/DisplayDocument.h"
#include "sidecar/SidecarReader.h"

struct sqlite3;

enum class SidecarPassOutcome {
    Read,        // document and top cell hold the projection
    Refused,     // message holds the refusal the reading in steps gives
    LeftToSteps  // the reading in steps must answer; reason says why
};

struct SidecarProjectionPass {
    SidecarPassOutcome outcome = SidecarPassOutcome::LeftToSteps;
    std::string message;
    const char* reason = "";
    DisplayDocument document;
    std::string topCellName;
};

// report: the open report of a current sidecar whose layout is a source
// layout. progress (may be empty) hears the source rows read and the
// GDSShapeSources rows checked against their totals; cancel is polled
// between rows (the connection's progress handler interrupts statements).
SidecarProjectionPass readSidecarProjectionInOnePass(sqlite3* connection, const SidecarOpenReport& report,
                                                     const SidecarCancelFunction& cancel,
                                                     const SidecarProgressFunction& progress);
