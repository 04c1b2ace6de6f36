/*
 * Writes parsed EBW cells and their placed entities into a SQLite database as shape rows. An
 * occurrence goes from cell coordinates through a Transform to whole-picometre paths, and from
 * there into one or more rows whose extra JSON tells where they came from. The free functions
 * build the outlines; EbwImportWriter keeps the table index, the insert statements and the running
 * counts that all rows share. The calls belong in the order begin, writeSourceTables, the
 * occurrences, close, commit. Errors and cancellation both surface as std::runtime_error, so
 * commit must be reached only when close has returned normally.
 */
#include "import/EbwImportDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "import/PreparedSourceImport.h"
#include "platform/clipper/Clipper64.h"
#include "platform/clipper/ClipperOffset.h"
#include "utils/SqliteStatement.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Twice kEbwCoordinateLimitPm, so that half a width, the distance an outline is offset, stays
// inside the coordinate range.
constexpr double kWidthLimit = 4294966000000.0;
constexpr std::int64_t kMaxCurveSegments = 1000000;
// Small curves get at least this many segments, however coarse the tolerance.
constexpr std::int64_t kMinCurveSegments = 16;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

SqliteStatement prepareOrThrow(sqlite3* db, const std::string& sql) {
    SqliteStatement statement(db, sql);
    if (!statement.ok()) fail(std::string(sqlite3_errmsg(db)) + " SQL: " + sql);
    return statement;
}

void execOrThrow(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The text is copied before the message is freed, and fail comes last because it throws
        // and would skip the free.
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        fail(text + " SQL: " + sql);
    }
}

void stepDoneOrThrow(sqlite3* db, sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    // Makes the statement ready for its next row, with no value left over from this one.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

void bindTextOrThrow(sqlite3_stmt* statement, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass temporaries such
    // as metadata.dump().
    if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        fail("Bind failed");
    }
}

// A single quote never reaches the stored text, so the extra JSON can be
// pasted into SQL by any later tool without breaking its quoting.
std::string withoutApostrophes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\'') {
            // In dumped JSON an apostrophe can stand only inside a string, where this escape reads
            // back as the same character.
            out += "\\u0027";
        } else {
            out += c;
        }
    }
    return out;
}

// Expects valid JSON text; an object without the member comes back with the same content.
std::string withoutPointArray(const std::string& original) {
    nlohmann::json object = nlohmann::json::parse(original);
    object.erase("PointArray");
    return object.dump();
}

// Brings an angle into one positive turn. fmod keeps the sign of its argument, so a negative
// remainder is lifted: -π/2 becomes 3π/2.
double normalizedAngle(double angle) {
    double reduced = std::fmod(angle, kTwoPi);
    if (reduced < 0) reduced += kTwoPi;
    return reduced;
}

// Turns a centre line into the outline of its stroke. The path must already be transformed, since
// only the width is scaled here.
void widenLine(const EbwEntity& entity, const Transform& transform, double tolerance, const Path64& path,
               Paths64& out) {
    // Without a width the centre line itself is the result, and writeOccurrence stores it as a
    // line row instead of an area.
    if (entity.lineWidth == 0.0) {
        out.push_back(path);
        return;
    }
    EndType end = EndType::Butt;
    if (entity.entityType == static_cast<std::int32_t>(EbwEntityType::Rectangle)) {
        // The four corners form a closed loop, so the stroke runs round all sides and the
        // rectangle's lineType plays no part.
        end = EndType::Joined;
    } else if (entity.lineType == 1) {
        end = EndType::Round;
    } else if (entity.lineType == 2) {
        end = EndType::Square;
    }
    ClipperOffset offset(2.0, tolerance);
    offset.AddPath(path, JoinType::Miter, end);
    Paths64 solution;
    // The offset applies to each side of the path, hence the half: scale 2 and line width 100 give
    // 100 on each side, 200 in all.
    if (!offset.Execute(transform.scale() * entity.lineWidth * 0.5, solution) || solution.empty()) {
        fail("Line width collapsed");
    }
    out = std::move(solution);
}

// Approximates a curve by chords that stray from it by no more than the tolerance, measured after
// the transform, then adds one contour, or two for a ring.
void appendCurves(const EbwEntity& entity, const Transform& transform, double tolerance, Paths64& out) {
    const auto type = static_cast<EbwEntityType>(entity.entityType);
    // For a given angular step the larger radius has the larger chord error, so it sets the step
    // for the whole shape.
    const double r = std::max(entity.radius1, entity.radius2);
    // A chord over the angle step lies r(1 - cos(step/2)) inside the arc; solving for the
    // tolerance gives this cosine. With tolerance 1000 and scaled radius 1000000 it is 0.999, the
    // step is about 0.0894, and a full turn takes 71 segments.
    const double x = 1.0 - tolerance / (transform.scale() * r);
    // A tolerance above twice the radius would push the cosine below -1, where acos has no value.
    const double c = std::max(std::min(x, 1.0), -1.0);
    const double step = 2.0 * std::acos(c);
    // The step becomes 0 when the tolerance is so small beside the radius that the cosine rounds
    // to 1.
    if (!(step > 0.0) || !std::isfinite(step)) fail("Curve tolerance underflow");

    double start = 0.0;
    double sweep = kTwoPi;
    if (type == EbwEntityType::Sector || type == EbwEntityType::RingArc) {
        const double d = entity.endAngle - entity.angle;
        if (std::fabs(d) <= 1e-14) fail("Ambiguous zero-sweep arc");
        sweep = std::fmod(d, kTwoPi);
        // Arcs run from start towards growing angles: from 3π/2 to π/2 the difference is -π and
        // the sweep π. Angles a whole turn apart leave remainder 0 and become a full turn.
        if (sweep <= 0.0) sweep += kTwoPi;
        start = entity.angle;
    }
    const double wanted = std::ceil(sweep / step);
    // Compared as a double, before the cast, because a huge count would not fit the integer.
    if (!(wanted <= static_cast<double>(kMaxCurveSegments))) fail("Curve exceeds point budget");
    const std::int64_t n = std::max(static_cast<std::int64_t>(wanted), kMinCurveSegments);

    auto sample = [&](double rx, double ry, double rot, bool reverse) {
        return sampleEbwArc(entity, n, start, sweep, rx, ry, rot, reverse);
    };
    switch (type) {
        case EbwEntityType::Ellipse:
            out.push_back(transformToPath64(sample(entity.radius1, entity.radius2, entity.angle, false), transform));
            break;
        case EbwEntityType::Circle:
            out.push_back(transformToPath64(sample(entity.radius1, entity.radius1, 0.0, false), transform));
            break;
        case EbwEntityType::Sector: {
            std::vector<EbwPoint> points = sample(entity.radius1, entity.radius1, 0.0, false);
            // Closing the arc through the centre makes the pie slice; the first and last arc
            // points become the ends of its straight sides.
            points.push_back({entity.centerX, entity.centerY});
            out.push_back(transformToPath64(points, transform));
            break;
        }
        case EbwEntityType::RingArc: {
            std::vector<EbwPoint> points = sample(entity.radius2, entity.radius2, 0.0, false);
            // The inner arc runs backwards, so that the contour goes out along one arc and returns
            // along the other without crossing itself.
            std::vector<EbwPoint> inner = sample(entity.radius1, entity.radius1, 0.0, true);
            points.insert(points.end(), inner.begin(), inner.end());
            out.push_back(transformToPath64(points, transform));
            break;
        }
        case EbwEntityType::Ring:
            out.push_back(transformToPath64(sample(entity.radius2, entity.radius2, 0.0, false), transform));
            // A contour of its own: the even-odd union in writeOccurrence turns it into the hole.
            out.push_back(transformToPath64(sample(entity.radius1, entity.radius1, 0.0, true), transform));
            break;
        default: fail("Unsupported contour type");
    }
}

// Rounding to whole picometres can bring separate points together; such a path, or one with fewer
// than two points, has no length left to draw.
bool collapsed(const Path64& path) {
    if (path.size() < 2) return true;
    return std::all_of(path.begin(), path.end(), [&](const Point64& p) { return p == path.front(); });
}

}  // namespace

// One number stands for both axes, so the matrix must scale x and y equally; rotation and
// mirroring do not disturb it.
double Transform::scale() const { return std::hypot(m00, m10); }
// A negative determinant means the transform reverses the turning direction.
bool Transform::mirrored() const { return m00 * m11 - m10 * m01 < 0.0; }
double Transform::rotation() const { return std::atan2(m10, m00); }

// The range is tested before the cast, since converting a double that does not fit the integer is
// undefined. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t checkedRound(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= kEbwCoordinateLimit) fail("Transformed coordinate out of range");
    return static_cast<std::int64_t>(std::round(value));
}

// Keeps the number and order of the points, even where rounding makes neighbours equal.
Path64 transformToPath64(const std::vector<EbwPoint>& points, const Transform& transform) {
    Path64 path;
    path.reserve(points.size());
    for (const EbwPoint& p : points) {
        const EbwPoint mapped = transform.apply(p.x, p.y);
        const std::int64_t x = checkedRound(mapped.x);
        path.push_back(Point64{x, checkedRound(mapped.y)});
    }
    return path;
}

std::string formatWktRing(const Path64& path, bool closed) {
    std::string text;
    text.reserve(path.size() * 24);
    if (closed) {
        appendClosedRing(text, path, kWktCompactSeparator);
    } else {
        appendCoordinateList(text, path, kWktCompactSeparator);
    }
    return text;
}

// Path and ring must be different objects, because assign overwrites ring while reading path. A
// ring that is already closed gets no second closing point, and an empty one stays empty.
void closeEbwRing(const Path64& path, Path64& ring) {
    ring.assign(path.begin(), path.end());
    if (!ring.empty() && !(ring.back() == ring.front())) ring.push_back(ring.front());
}

// Returns segments + 1 points, both ends included, so a full turn ends where it began. Segments
// must be at least 1, as it is the divisor.
std::vector<EbwPoint> sampleEbwArc(const EbwEntity& entity, std::int64_t segments, double start, double sweep,
                                   double radiusX, double radiusY, double rotation, bool reverse) {
    std::vector<EbwPoint> points;
    points.reserve(static_cast<std::size_t>(segments) + 1);
    const double cr = std::cos(rotation);
    const double sr = std::sin(rotation);
    for (std::int64_t i = 0; i <= segments; ++i) {
        // Reversing visits the very same angles from the last to the first.
        const std::int64_t k = reverse ? segments - i : i;
        // Worked out from the index rather than by adding steps, so rounding errors do not pile up
        // along the arc.
        const double t = start + static_cast<double>(k) * sweep / static_cast<double>(segments);
        const double ct = std::cos(t);
        const double st = std::sin(t);
        // The point is taken on the unrotated ellipse, turned by rotation, then moved to the
        // centre.
        points.push_back({cr * radiusX * ct - sr * radiusY * st + entity.centerX,
                          sr * radiusX * ct + cr * radiusY * st + entity.centerY});
    }
    return points;
}

// Gives the outline of one entity in transformed picometres, with rings left open. A line or
// unfilled rectangle of width 0 gives its bare path instead. Points, polylines and cell references
// are refused; writeOccurrence handles the first two without calling here.
Paths64 buildEbwContour(const EbwEntity& entity, const Transform& transform, double curveTolerancePm) {
    const double scale = transform.scale();
    const double width = scale * entity.lineWidth;
    // The negated comparisons also refuse NaN, which would pass a plain "too large" test.
    if (!std::isfinite(scale) || !(scale > 0.0) || !std::isfinite(width) || !(width < kWidthLimit)) {
        fail("Transformed width/scale out of range");
    }
    std::vector<EbwPoint> points = entity.points;
    const auto type = static_cast<EbwEntityType>(entity.entityType);
    if (type == EbwEntityType::Rectangle) {
        const double ca = std::cos(entity.angle);
        const double sa = std::sin(entity.angle);
        const double corners[4][2] = {{-entity.radius1, -entity.radius2},
                                      {entity.radius1, -entity.radius2},
                                      {entity.radius1, entity.radius2},
                                      {-entity.radius1, entity.radius2}};
        // Each corner is turned about the centre: half sizes 100 and 50 with angle π/2 send corner
        // (100, -50) to (50, 100).
        for (const auto& corner : corners) {
            points.push_back({corner[0] * ca - corner[1] * sa + entity.centerX,
                              corner[0] * sa + corner[1] * ca + entity.centerY});
        }
    }
    Paths64 paths;
    if (type == EbwEntityType::Line || (type == EbwEntityType::Rectangle && !entity.fill)) {
        widenLine(entity, transform, curveTolerancePm, transformToPath64(points, transform), paths);
    } else if (type == EbwEntityType::Rectangle || type == EbwEntityType::Polygon) {
        paths.push_back(transformToPath64(points, transform));
    } else if (entity.entityType >= 6 && entity.entityType <= 10) {
        appendCurves(entity, transform, curveTolerancePm, paths);
    } else {
        fail("Unsupported contour type");
    }
    return paths;
}

// What the rows of one occurrence have in common. Only the part number changes from row to row;
// entity is borrowed and must outlive the context.
struct EbwImportWriter::RowContext {
    std::size_t table = 0;
    const EbwEntity* entity = nullptr;
    double dose = 0.0;
    std::int64_t centerX = 0;
    std::int64_t centerY = 0;
    std::int64_t radius1 = 0;
    bool hasRadius2 = false;
    std::int64_t radius2 = 0;
    double angle1 = 0.0;
    double angle2 = 0.0;
    nlohmann::json extra;
    // The number of the next row, from 0; after the last row it is also how many were written.
    std::uint64_t part = 0;
};

EbwImportWriter::EbwImportWriter(sqlite3* db, const EbwImportOptions& options, EbwImportResult& result)
    : db_(db), options_(options), result_(result) {}

EbwImportWriter::~EbwImportWriter() = default;

// Cancellation travels as an exception, so it unwinds from any depth the way an error does.
void EbwImportWriter::checkCancel() const {
    if (options_.cancel && options_.cancel()) fail("EBW import cancelled");
}

// IMMEDIATE takes the write lock now, so a competing writer shows up here and not halfway through
// the import.
void EbwImportWriter::begin() { execOrThrow(db_, "BEGIN IMMEDIATE;"); }
void EbwImportWriter::commit() { execOrThrow(db_, "COMMIT;"); }

// Creates the bookkeeping tables and stores the untouched source text. It also changes the cells:
// polylines and polygons lose the PointArray in their original text afterwards.
void EbwImportWriter::writeSourceTables(std::vector<EbwCell>& cells, const nlohmann::json& remainingDocument) {
    execOrThrow(db_, std::string(kPreparedGraphTablesDdl) +
                         "CREATE TABLE EBWImport(version INTEGER NOT NULL,sourcePath TEXT NOT NULL,metadata TEXT NOT "
                         "NULL);CREATE TABLE EBWCellSources(handle INTEGER PRIMARY KEY,name TEXT NOT NULL);CREATE "
                         "TABLE EBWEntitySources(handle INTEGER PRIMARY KEY,cellHandle INTEGER NOT NULL,original TEXT "
                         "NOT NULL);CREATE TABLE EBWImportCounts(tableName TEXT PRIMARY KEY,entityCount "
                         "INTEGER,rowCount INTEGER);");

    nlohmann::json metadata = remainingDocument;
    // The cells get tables of their own below, so the metadata keeps only the rest of the
    // document.
    if (metadata.is_object()) metadata.erase("CellList");
    metadata["curveTolerancePm"] = options_.curveTolerancePm;

    SqliteStatement import = prepareOrThrow(db_, "INSERT INTO EBWImport VALUES(1,?,?);");
    bindTextOrThrow(import.get(), 1, options_.sourcePath);
    bindTextOrThrow(import.get(), 2, metadata.dump());
    stepDoneOrThrow(db_, import.get());

    SqliteStatement cellRows = prepareOrThrow(db_, "INSERT INTO EBWCellSources VALUES(?,?);");
    for (const EbwCell& cell : cells) {
        sqlite3_bind_int64(cellRows.get(), 1, static_cast<sqlite3_int64>(cell.handle));
        bindTextOrThrow(cellRows.get(), 2, cell.name);
        stepDoneOrThrow(db_, cellRows.get());
    }

    SqliteStatement entityRows = prepareOrThrow(db_, "INSERT INTO EBWEntitySources VALUES(?,?,?);");
    for (EbwCell& cell : cells) {
        for (EbwEntity& entity : cell.entities) {
            checkCancel();
            // The handle is the primary key, so two entities with one handle, even in different
            // cells, make the insert fail.
            sqlite3_bind_int64(entityRows.get(), 1, static_cast<sqlite3_int64>(entity.handle));
            sqlite3_bind_int64(entityRows.get(), 2, static_cast<sqlite3_int64>(cell.handle));
            bindTextOrThrow(entityRows.get(), 3, entity.original);
            stepDoneOrThrow(db_, entityRows.get());
            if (entity.entityType == static_cast<std::int32_t>(EbwEntityType::Polyline) ||
                entity.entityType == static_cast<std::int32_t>(EbwEntityType::Polygon)) {
                // Must follow the insert, which needs the full text. The shortened copy goes into
                // the extra JSON of every row, where a long vertex list would be repeated; the
                // vertices stay in entity.points.
                entity.original = withoutPointArray(entity.original);
            }
        }
    }
}

// Returns the index of the table for one top cell and layer, creating the table on first use.
// cells_ must already be set.
std::size_t EbwImportWriter::outputTableFor(std::size_t topCell, std::int32_t layer) {
    const auto key = std::make_pair(topCell, layer);
    if (auto found = tableIndex_.find(key); found != tableIndex_.end()) return found->second;

    const EbwCell& top = (*cells_)[topCell];
    // Built from numbers and fixed text, for example EBW_12_Layer_3, so it can go into the SQL
    // below unquoted.
    const std::string name = "EBW_" + std::to_string(top.handle) + "_Layer_" + std::to_string(layer);
    if (createShapeTableWithBlob(db_, name) != 0) fail("Create EBW source table failed");
    SqliteStatement catalog = prepareOrThrow(db_, std::string(kPreparedGraphTableInsert) + ";");
    bindTextOrThrow(catalog.get(), 1, name);
    bindTextOrThrow(catalog.get(), 2, top.name);
    sqlite3_bind_int(catalog.get(), 3, layer);
    stepDoneOrThrow(db_, catalog.get());

    auto statement = std::make_unique<SqliteStatement>(prepareOrThrow(
        db_, "INSERT INTO " + name +
                 "(type,dose,centerX,centerY,radius1,radius2,angle1,angle2,orgID,groupID,extra,geometry) "
                 "VALUES(?,?,?,?,?,?,?,?,?,-1,?," +
                 kImportGeometryValue + ");"));
    const std::size_t index = result_.tables.size();
    tableIndex_.emplace(key, index);
    result_.tables.push_back(EbwOutputTable{name, top.name, layer, 0, 0});
    // The index taken above serves both result_.tables and statements_, so the two must grow
    // together.
    statements_.push_back(std::move(statement));
    return index;
}

// Writes one placed entity: computes the values its rows share, builds its geometry, then writes a
// row for the point, the line or each separate area.
void EbwImportWriter::writeOccurrence(const EbwEntity& entity, std::size_t cell, std::size_t topCell,
                                      const Transform& transform, double doseFactor,
                                      const std::string& instancePath) {
    RowContext context;
    context.table = outputTableFor(topCell, entity.layer);
    context.entity = &entity;
    const auto type = static_cast<EbwEntityType>(entity.entityType);
    const EbwPoint center = transform.apply(entity.centerX, entity.centerY);
    const double scale = transform.scale();
    context.centerY = checkedRound(center.y);
    context.centerX = checkedRound(center.x);
    // Stored in percent: entity dose 0.5 with doseFactor 1 gives 50.
    context.dose = doseFactor * 100.0 * entity.dose;
    context.radius1 = checkedRound(entity.radius1 * scale);
    context.hasRadius2 = type != EbwEntityType::Circle;
    if (context.hasRadius2) context.radius2 = checkedRound(entity.radius2 * scale);

    const double rotation = transform.rotation();
    double a1 = entity.angle + rotation;
    double a2 = entity.endAngle + rotation;
    // Mirroring negates the angles and reverses the sweep, so an arc's ends change places to keep
    // it running towards growing angles. With rotation 0, an arc from 0 to π/2 becomes 3π/2 to 0.
    if (transform.mirrored()) {
        a1 = -entity.angle + rotation;
        a2 = -entity.endAngle + rotation;
        if (type == EbwEntityType::Sector || type == EbwEntityType::RingArc) std::swap(a1, a2);
    }
    context.angle1 = normalizedAngle(a1);
    context.angle2 = normalizedAngle(a2);

    nlohmann::json ebw = {
        {"handle", entity.handle},
        {"cellHandle", (*cells_)[cell].handle},
        {"instancePath", instancePath},
        {"original", parsedOriginal(entity)},
        {"sourceEntityTable", "EBWEntitySources"},
        {"transform",
         nlohmann::json::array({transform.m00, transform.m01, transform.m10, transform.m11, transform.tx,
                                transform.ty})},
        {"curveTolerancePm", options_.curveTolerancePm},
    };
    // A polyline is stored as its centre line; the scaled width travels only in the extra JSON.
    if (type == EbwEntityType::Polyline) {
        ebw["lineExposure"] = true;
        ebw["lineWidthPm"] = checkedRound(scale * entity.lineWidth);
    }
    context.extra = nlohmann::json{{"ebw", std::move(ebw)}};

    if (type == EbwEntityType::Point) {
        geometry_.setPoint({context.centerX, context.centerY});
        writeRow(context, "Point");
    } else if (type == EbwEntityType::Polyline) {
        const Path64 path = transformToPath64(entity.points, transform);
        if (collapsed(path)) fail("Collapsed polyline");
        geometry_.setLine(path);
        writeRow(context, "PolygonLine");
    } else {
        Paths64 paths;
        if (type == EbwEntityType::Circle) {
            // The row stores the centre and radius rounded to pm, and the cut
            // keeps and numbers the circle by them: the outline is drawn from
            // the same values, so no vertex lies outside the stored circle's
            // box.
            EbwEntity stored = entity;
            stored.centerX = static_cast<double>(context.centerX);
            stored.centerY = static_cast<double>(context.centerY);
            stored.radius1 = static_cast<double>(context.radius1);
            // The stored centre and radius already carry the transform, so it must not be applied
            // a second time.
            paths = buildEbwContour(stored, Transform{}, options_.curveTolerancePm);
        } else {
            paths = buildEbwContour(entity, transform, options_.curveTolerancePm);
        }
        const bool outline = type == EbwEntityType::Line || (type == EbwEntityType::Rectangle && !entity.fill);
        if (outline && entity.lineWidth == 0.0) {
            Path64 path = paths.empty() ? Path64{} : paths.front();
            // The four corners come back open; repeating the first one draws the fourth side.
            if (type == EbwEntityType::Rectangle && !path.empty() && !(path.back() == path.front())) {
                path.push_back(path.front());
            }
            if (collapsed(path)) fail("Collapsed line");
            geometry_.setLine(path);
            writeRow(context, "PolygonLine");
        } else {
            Clipper64 clipper;
            clipper.AddSubject(paths);
            PolyTree64 tree;
            // The even-odd union resolves crossings and sorts contours into outer rings and holes.
            // An area that rounding has flattened leaves nothing and is refused.
            if (!clipper.Execute(ClipType::Union, FillRule::EvenOdd, tree) || tree.Count() == 0) {
                fail("Empty/invalid EBW area");
            }
            const char* typeName = type == EbwEntityType::Circle ? "Circle" : "Polygon";
            // Rows come from the outer rings and islands; the holes of each are
            // its direct children.
            auto walk = [&](auto& self, const PolyPath64& node) -> void {
                // The root has no parent and no ring of its own. Holes are written with the ring
                // around them, but are still walked through to reach islands inside.
                if (!node.IsHole() && node.Parent() != nullptr) {
                    rings_.resize(1 + node.Count());
                    closeEbwRing(node.Polygon(), rings_[0]);
                    std::size_t ring = 1;
                    for (const auto& hole : node) closeEbwRing(hole->Polygon(), rings_[ring++]);
                    geometry_.setPolygon(rings_);
                    writeRow(context, typeName);
                }
                // The children come after the row is written because rings_ is shared by all
                // levels of the recursion.
                for (const auto& child : node) self(self, *child);
            };
            walk(walk, tree);
        }
    }
    if (context.part == 0) fail("Entity produced no rows");
    ++result_.tables[context.table].entityCount;
    ++result_.occurrenceCount;
    // Reports every 1024 occurrences and at the last, moving from 10 to 90: 1024 of 4096 gives 30.
    // An expected total of 0 turns it off and avoids the division.
    if (options_.progress && expectedTotal_ > 0 &&
        (result_.occurrenceCount % 1024 == 0 || result_.occurrenceCount == expectedTotal_)) {
        options_.progress(10.0 + 80.0 * static_cast<double>(result_.occurrenceCount) /
                                     static_cast<double>(expectedTotal_),
                          "EBW writing");
    }
}

// Arrays write the same entity many times in a row: its object is parsed once
// for the run of occurrences.
const nlohmann::json& EbwImportWriter::parsedOriginal(const EbwEntity& entity) {
    // The cache goes by address, so an entity must not change or be replaced while occurrences are
    // written. The returned reference changes content at the next different entity.
    if (cachedEntity_ != &entity) {
        cachedOriginal_ = nlohmann::json::parse(entity.original);
        cachedEntity_ = &entity;
    }
    return cachedOriginal_;
}

// Stores the geometry last set in geometry_, so a caller must set it before each call.
void EbwImportWriter::writeRow(RowContext& context, const char* type) {
    // Tested before the insert: exactly outputRowBudget rows may be written, and the next one
    // fails.
    if (result_.rowCount >= options_.outputRowBudget) fail("EBW exceeds output row budget");
    checkCancel();
    context.extra["ebw"]["part"] = context.part;
    ++context.part;
    sqlite3_stmt* statement = statements_[context.table]->get();
    bindTextOrThrow(statement, 1, type);
    sqlite3_bind_double(statement, 2, context.dose);
    sqlite3_bind_int64(statement, 3, context.centerX);
    sqlite3_bind_int64(statement, 4, context.centerY);
    sqlite3_bind_int64(statement, 5, context.radius1);
    if (context.hasRadius2) {
        sqlite3_bind_int64(statement, 6, context.radius2);
    } else {
        sqlite3_bind_null(statement, 6);
    }
    sqlite3_bind_double(statement, 7, context.angle1);
    sqlite3_bind_double(statement, 8, context.angle2);
    // Goes into orgID, which leads back to the entity's full text in EBWEntitySources.
    sqlite3_bind_int64(statement, 9, static_cast<sqlite3_int64>(context.entity->handle));
    bindTextOrThrow(statement, 10, withoutApostrophes(context.extra.dump()));
    if (!geometry_.bind(statement, 11)) fail("Bind failed");
    stepDoneOrThrow(db_, statement);
    // Counted only once the row is stored; close compares this number with the table.
    ++result_.tables[context.table].rowCount;
    ++result_.rowCount;
}

// Checks every table by reading it back, then builds its spatial index and records its counts. No
// row can be written afterwards.
void EbwImportWriter::close() {
    // Releases the insert statements first, so none is still open on a table while its index is
    // built.
    statements_.clear();
    for (const EbwOutputTable& table : result_.tables) {
        checkCancel();
        SqliteStatement check = prepareOrThrow(
            db_, "SELECT COUNT(*),SUM(CASE WHEN geometry IS NULL OR ST_IsEmpty(geometry) OR ST_IsValid(geometry)!=1 "
                 "THEN 1 ELSE 0 END) FROM " +
                     table.tableName);
        // The table must hold exactly the rows counted, with no missing, empty or invalid geometry
        // among them.
        if (sqlite3_step(check.get()) != SQLITE_ROW ||
            static_cast<std::uint64_t>(sqlite3_column_int64(check.get(), 0)) != table.rowCount ||
            sqlite3_column_int64(check.get(), 1) != 0) {
            fail("EBW persisted geometry validation failed");
        }
        if (recoverGeometryColumn(db_, table.tableName) != 0) fail("EBW spatial index failed");
        SqliteStatement counts = prepareOrThrow(db_, "INSERT INTO EBWImportCounts VALUES(?,?,?);");
        bindTextOrThrow(counts.get(), 1, table.tableName);
        sqlite3_bind_int64(counts.get(), 2, static_cast<sqlite3_int64>(table.entityCount));
        sqlite3_bind_int64(counts.get(), 3, static_cast<sqlite3_int64>(table.rowCount));
        stepDoneOrThrow(db_, counts.get());
    }
    // The last chance to cancel before the caller commits.
    checkCancel();
}
