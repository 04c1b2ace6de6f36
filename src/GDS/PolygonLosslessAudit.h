#pragma once

// Proof, polygon by polygon, that a parsed GDS library fits a native layout
// with 32-bit integer coordinates in its own database unit without changing
// any geometry. Nothing is ever skipped: a polygon that fails ends the build.
//
// The audit of one polygon, in order:
//   1. a missing polygon fails ("为空");
//   2. its dose property must read (code 5);
//   3. repeated consecutive vertices and the closing vertex are dropped from
//      the library's own point list;
//   4. every vertex must convert exactly (codes 10, 11);
//   5. spikes are removed only when area and region stay identical; the
//      library's point list is shortened with them;
//   6. a contour that repeats a vertex, or 7. that is not simple, must turn
//      into one polygon with holes of the same area and region; that polygon
//      is what the native layout then holds;
//   8. anything else passes with its vertices as they are.
// The changes of steps 3 and 5 stay in the library for every later reader.

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "GDS/NativeLayoutResult.h"
#include "platform/gdsii/GdsLibrary.h"
#include "platform/klayout/Polygon.h"

// Polygons the audit turned into a hull with holes, by source polygon.
using ConvertedPolygons = std::unordered_map<const tv::gdsii::Polygon*, db::Polygon>;

// Asked within one polygon's audit each time some thousands of vertices,
// edges or edge pairs were handled (well under a millisecond of work apart;
// never for a small polygon); true cancels the audit.
using AuditCancelPoll = std::function<bool()>;

// Audits polygon polygonIndex (from 0) of the cell. False with `failure` set
// (codes 5, 7, 10, 11, or 15 when `cancelled` answered true); true when the
// polygon may be built, in which case a conversion the audit made is in
// `converted`. A cancelled audit leaves the library as far as it got: the
// steps 3 and 5 it finished stay, as they would have anyway.
bool auditPolygonLossless(const tv::gdsii::Library& library, const std::string& cellName, std::size_t polygonIndex,
                          tv::gdsii::Polygon* polygon, double databaseUnitMetres, ConvertedPolygons& converted,
                          NativeLayoutResult& failure, const AuditCancelPoll& cancelled = {});

// Code 7 with the user-facing text naming the cell, the 1-based polygon
// number, layer, datatype and vertex count (0 for a missing polygon).
NativeLayoutResult formatPolygonFailure(const std::string& cellName, std::size_t polygonIndex,
                                        const tv::gdsii::Polygon* polygon, const std::string& reason);

// The polygon's vertices in native coordinates (user unit 1e-6, factor 1).
// False with code 10 (overflow) or 11 (anything else) in `failure`; the first
// failing vertex decides.
bool toNativePoints(const tv::gdsii::Polygon& polygon, double databaseUnitMetres, std::vector<db::Point>& native,
                    NativeLayoutResult& failure);

// Removes vertices that repeat a neighbour or turn straight back (spikes)
// while more than three remain, and keeps the result only when the contour's
// area and merged region are unchanged; then source and native lists are
// both shortened to the kept vertices. False: fewer than 3 vertices, a
// removal that would leave fewer than 4, or a change of area or region.
bool cleanSpikesLosslessly(tv::gdsii::Polygon& source, std::vector<db::Point>& native);

// A vertex that comes back later in the contour; neighbours and the closing
// repeat of the first vertex do not count.
bool hasRepeatedVertex(const std::vector<db::Point>& native);

// No two non-adjacent edges touch or cross and the area is non-zero. Up to 256
// vertices every pair of source edges is tested in doubles; above, a sweep
// over the native edges sorted by their left end.
bool isSimpleContour(const tv::gdsii::Polygon& source, const std::vector<db::Point>& native);

// The contour merged into exactly one polygon with at least one hole, of the
// same signed area and the same region; false otherwise.
bool convertToHolesLosslessly(const std::vector<db::Point>& native, db::Polygon& out);
