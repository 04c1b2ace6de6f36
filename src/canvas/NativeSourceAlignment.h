#pragma once

// Which native shape of a GDS file loaded straight into the view is which
// source shape. A natively loaded layout carries no identity properties, so
// the file's own records are read once more, under a lease that proves they
// are the bytes the layout came from, and every BOUNDARY or BOX element is
// matched to the one native shape it became.
//
// The source shape ordinal of an element is its position among the BOUNDARY
// and BOX elements of its structure, counted from 0; it is the id under which
// the identity index lists the native shapes of that structure.
//
// Steps (any failure: false and an empty catalog):
//  1. lease the file; its SHA-256 must be the expected hash and the path must
//     still name it;
//  2. every (cell, layer) holding shapes under the cell forms a group whose
//     shape count must equal the number of ids the index lists for it, and
//     each cell's ids must be exactly 0 .. n-1;
//  3. scan the records: each element of a group is matched, by box,
//     properties and polygon, to a native shape of the group not yet taken;
//  4. every id of every group catalogued, at least one entry, the file still
//     the leased one.
// The scan decodes a payload only after checking that it has the form its
// record needs, and never reads past a record.

#include <QByteArray>

#include <string>

#include "canvas/DisplayIdentity.h"
#include "platform/klayout/Cell.h"
#include "platform/klayout/Layout.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

bool rebuildNativeSourceAlignment(const KLayoutSourceIdentityIndex& index, const db::Layout& layout,
                                  const db::Cell& cell, const std::string& path, const QByteArray& hash,
                                  NativeShapeCatalog& catalog);

// The same catalog for a layout the GDS import built itself (a published
// native preview), whose shapes carry the import's local shape ids: those
// ids run one after another through each structure's elements, so a shape's
// rank among its cell's ids is its ordinal. The file is not read. Any shape
// without an id, a gap in a cell's ids or a group that does not match the
// index: false and an empty catalog. The catalog still has to pass the
// identity validation of the view.
bool rebuildLocalShapeIdAlignment(const KLayoutSourceIdentityIndex& index, const db::Layout& layout,
                                  const db::Cell& cell, NativeShapeCatalog& catalog);
