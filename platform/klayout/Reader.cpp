/*
 * Reads a GDSII stream into a Layout in two stages. Reader::read pulls the bytes through the
 * parser, which builds a gds::Library, and Loader then carries that library over into the layout.
 * Loader first adds all cells, then fills them with polygons, paths, texts and placements, and
 * finally updates the shape containers and the layout. Values are converted to 32-bit database
 * units on the way, and one that does not fit ends the read with a tl::Exception naming the
 * source. Both stages share one ReadProgress and the same stop callback.
 */
#include "platform/klayout/Reader.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <numbers>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gdsii/GdsReader.h"
#include "platform/klayout/Exception.h"

namespace db {

namespace {

namespace gds = tv::gdsii;

// A read's progress on a fixed scale: the parse of the stream's bytes first,
// then the layout's elements. The parse's share is what it took of a read of
// ten thousand cells.
class ReadProgress {
public:
    static constexpr std::uint64_t kSteps = 1000;
    static constexpr std::uint64_t kParseSteps = 300;

    explicit ReadProgress(const std::function<void(std::uint64_t, std::uint64_t)>& report) : report_(report) {}

    void parsed(std::uint64_t bytes, std::uint64_t of) {
        // An unknown total, given as 0, reports nothing and avoids a division by zero. Half of the
        // bytes gives step 150 of the 300 set aside for the parse.
        if (of > 0) to(std::min(bytes, of) * kParseSteps / of);
    }
    void loaded(std::uint64_t elements, std::uint64_t of) {
        // The elements move the progress from 300 to at most 300 + 699 = 999, so that step 1000 is
        // told only by done(), after the final update.
        if (of > 0) to(kParseSteps + std::min(elements, of) * (kSteps - kParseSteps - 1) / of);
    }
    void done() { to(kSteps); }

private:
    // Only a step forward is told: a file of millions of records reports at
    // most a thousand times.
    void to(std::uint64_t step) {
        if (!report_ || step <= last_) return;
        last_ = step;
        report_(step, kSteps);
    }

    const std::function<void(std::uint64_t, std::uint64_t)>& report_;
    std::uint64_t last_ = 0;
};

class Loader {
public:
    Loader(const gds::Library& library, Layout& layout, const std::string& source, ReadProgress& progress,
           const std::function<bool()>& stop)
        : lib_(library), layout_(layout), source_(source), progress_(progress), stop_(stop) {}

    void run() {
        // The precision is in metres and the layout's unit in micrometres: 1e-9 becomes 0.001.
        layout_.dbu(lib_.precision / 1e-6);
        // Of several structures with one name, references resolve to the
        // last; it gets the name, the earlier ones names no structure uses.
        std::map<std::string, const gds::Cell*> last;
        for (const auto& cell : lib_.cell_array) {
            if (cell) last[cell->name] = cell.get();
        }
        for (const auto& cell : lib_.cell_array) {
            if (!cell) continue;
            std::string name = cell->name;
            // The last cell of a name skips the loop and keeps the name. An earlier one tries
            // suffixes until neither the library nor the layout has the result: of two cells named
            // A, the first becomes A$1, or A$2 if A$1 is taken.
            for (unsigned long n = 1; last.at(cell->name) != cell.get() && (last.count(name) || layout_.cell_by_name(name).first); ++n) {
                name = cell->name + "$" + std::to_string(n);
            }
            cells_[cell.get()] = layout_.add_cell(name);
        }
        for (const auto& cell : lib_.cell_array) {
            if (cell) {
                elements_ += cell->polygon_array.size() + cell->path_array.size() + cell->label_array.size() +
                             cell->reference_array.size();
            }
        }
        // Filling starts only when every cell has its index, because a reference may point to a
        // cell that comes later in the library.
        for (const auto& cell : lib_.cell_array) {
            if (cell) fill(*cell, layout_.cell(cells_.at(cell.get())));
        }
        // The shapes' indices cell by cell, so that a stop is seen between
        // cells; the update finds them built.
        for (Cell& cell : layout_) {
            stopIfAsked();
            for (const auto& layer : cell.layer_shapes()) cell.shapes(layer.first).update();
        }
        stopIfAsked();
        layout_.update();
        progress_.done();
    }

private:
    // Told every few thousand elements: one cell may hold a million.
    void advance() {
        if (++filled_ % kElementsPerReport == 0) {
            progress_.loaded(filled_, elements_);
            stopIfAsked();
        }
    }

    void stopIfAsked() const {
        if (stop_ && stop_()) throw tl::Exception(source_ + ": read stopped");
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw tl::Exception(source_ + ": " + what + (cell_ ? " (cell " + cell_->name + ")" : std::string()));
    }

    Coord coord(double v) const {
        const std::optional<std::int64_t> units = lib_.toDatabaseUnits(v);
        // The range is tested on the 64-bit value, before the cast could cut it down to a
        // different coordinate.
        if (!units || *units < std::numeric_limits<Coord>::min() || *units > std::numeric_limits<Coord>::max()) {
            fail("coordinate outside the 32-bit database range");
        }
        return static_cast<Coord>(*units);
    }
    Point point(const gds::Vec2& p) const { return Point(coord(p.x), coord(p.y)); }

    // Each pair of layer and datatype is inserted into the layout once per load, on the first
    // shape that uses it; later shapes take the index from layers_.
    unsigned layer(gds::Tag tag) {
        const auto key = std::make_pair(gds::tagLayer(tag), gds::tagDatatype(tag));
        auto it = layers_.find(key);
        if (it != layers_.end()) return it->second;
        const unsigned index = layout_.insert_layer(
            LayerProperties(static_cast<int>(key.first), static_cast<int>(key.second)));
        layers_.emplace(key, index);
        return index;
    }

    static properties_id_type propertiesOf(const gds::Properties& properties) {
        if (properties.empty()) return 0;
        PropertiesSet set;
        for (const gds::GdsProperty& p : properties) {
            const std::string_view value(p.value);
            // The value ends at its first NUL, so padding after the text is dropped; without a
            // NUL, find() gives npos and the whole value stays. The attribute number is an integer
            // name, so the repository stores these as full sets, not as name-number pairs.
            set.insert(tl::Variant(static_cast<long long>(p.attribute)),
                       tl::Variant(std::string(value.substr(0, value.find('\0')))));
        }
        return properties_id(set);
    }

    // A reference the parser has tied to a cell uses that cell's index. Any other gets a new cell
    // under the name it asks for, which receives no content here; ghosts_ makes later references
    // to that name share it.
    cell_index_type target(const gds::Reference& ref) {
        if (ref.type == gds::ReferenceType::Cell && ref.cell) return cells_.at(ref.cell);
        const std::string& name = ref.type == gds::ReferenceType::RawCell && ref.rawcell() ? ref.rawcell()->name : ref.name;
        auto it = ghosts_.find(name);
        if (it != ghosts_.end()) return it->second;
        const cell_index_type index = layout_.add_cell(name);
        ghosts_.emplace(name, index);
        return index;
    }

    void fill(const gds::Cell& cell, Cell& out) {
        cell_ = &cell;
        std::vector<Point> pts;
        for (const auto& polygon : cell.polygon_array) {
            if (!polygon) continue;
            pts.clear();
            for (const gds::Vec2& p : polygon->point_array) pts.push_back(point(p));
            Polygon p;
            p.assign_hull(pts.begin(), pts.end());
            out.shapes(layer(polygon->tag)).insert(PolygonWithProperties(p, propertiesOf(polygon->properties)));
            advance();
        }
        for (const auto& path : cell.path_array) {
            if (!path) continue;
            pts.clear();
            for (const gds::Vec2& p : path->point_array) pts.push_back(point(p));
            // A negative GDSII width is absolute (not scaled by placements);
            // the layout keeps its magnitude.
            const Coord width = coord(std::fabs(path->style->width));
            Coord begin = 0, end = 0;
            // Type 2 extends both ends by half the width, 50 for a width of 100; type 4 brings its
            // own two extensions. Other types keep zero.
            if (path->style->path_type == 2) {
                begin = end = coord_traits<Coord>::rounded(width / 2.0);
            } else if (path->style->path_type == 4) {
                begin = coord(path->style->begin_extension);
                end = coord(path->style->end_extension);
            }
            // The sign of the width carries path type 1 into the layout, so the width must not be
            // negative before this point. The fabs above ensures that, and a value from 0 up can
            // be negated without overflow.
            const Path p(pts.begin(), pts.end(), path->style->path_type == 1 ? -width : width, begin, end);
            out.shapes(layer(path->tag)).insert(PathWithProperties(p, propertiesOf(path->properties)));
            advance();
        }
        for (const auto& label : cell.label_array) {
            if (!label) continue;
            // This has to come before lround, whose result is unspecified for NaN and infinity.
            if (!std::isfinite(label->rotation) || !std::isfinite(label->magnification)) fail("text placement is not finite");
            // The angle is rounded to the nearest quarter turn and brought into 0 to 3. The added
            // 4 is for negative angles: -90 degrees gives -1, then 3, the same as 270 degrees.
            const int quarter = static_cast<int>(std::lround(label->rotation / (std::numbers::pi / 2)) % 4 + 4) % 4;
            // Codes 0 to 3 are plain quarter turns, and 4 is added for a reflection: 90 degrees
            // with reflection is 1 | 4 = 5.
            const Trans trans(quarter | (label->x_reflection ? 4 : 0), Vector(point(label->origin) - Point()));
            // With 0.001 user units to the database unit, magnification 1 gives a size of 1000.
            const Coord size = coord_traits<Coord>::rounded(label->magnification / lib_.dbu_in_user_units);
            out.shapes(layer(label->tag)).insert(TextWithProperties(Text(label->text, trans, size),
                                                                    propertiesOf(label->properties)));
            advance();
        }
        for (const auto& ref : cell.reference_array) {
            if (ref) place(*ref, out);
            advance();
        }
        cell_ = nullptr;
    }

    void place(const gds::Reference& ref, Cell& out) {
        if (!std::isfinite(ref.rotation) || !std::isfinite(ref.magnification) || !(ref.magnification > 0)) {
            fail("reference transformation is not a finite similarity");
        }
        const CellInst inst(target(ref));
        const Point origin = point(ref.origin);
        const ICplxTrans trans(ref.magnification, ref.rotation * 180.0 / std::numbers::pi, ref.x_reflection,
                               origin - Point());
        const gds::Repetition& rep = *ref.repetition;
        const bool lattice = rep.type == gds::RepetitionType::Rectangular || rep.type == gds::RepetitionType::Regular;
        // A lattice with no columns or no rows is placed once, like a plain reference. This also
        // keeps zero counts away from the divisions further down.
        if (rep.type == gds::RepetitionType::None || (lattice && (rep.columns == 0 || rep.rows == 0))) {
            out.insert(CellInstArray(inst, trans));
            return;
        }
        if (!lattice) {  // explicit offsets: never produced from GDSII
            out.insert(CellInstArray(inst, trans));
            auto single = [&](const gds::Vec2& offset) {
                // Each copy keeps the magnification, rotation and reflection and changes only the
                // displacement, which is the reference's origin plus the offset.
                ICplxTrans t = trans;
                t.set_disp(origin + Vector(coord(offset.x), coord(offset.y)) - Point());
                out.insert(CellInstArray(inst, t));
            };
            for (const gds::Vec2& o : rep.offsets) single(o);
            for (double c : rep.coords) single(rep.type == gds::RepetitionType::ExplicitX ? gds::Vec2{c, 0} : gds::Vec2{0, c});
            return;
        }
        const gds::Vec2 column = rep.type == gds::RepetitionType::Rectangular ? gds::Vec2{rep.spacing.x, 0} : rep.v1;
        const gds::Vec2 row = rep.type == gds::RepetitionType::Rectangular ? gds::Vec2{0, rep.spacing.y} : rep.v2;
        // Whole endpoint deltas (count × step), exact by the reader's promise.
        auto delta = [&](double step, std::uint64_t count) {
            const std::optional<std::int64_t> d = lib_.toDatabaseUnits(step * static_cast<double>(count));
            if (!d) fail("array lattice is not a whole number of database units");
            return static_cast<__int128>(*d);
        };
        const __int128 cx = delta(column.x, rep.columns), cy = delta(column.y, rep.columns);
        const __int128 rx = delta(row.x, rep.rows), ry = delta(row.y, rep.rows);
        const __int128 nc = rep.columns, nr = rep.rows;
        // The array can be kept as one object only if the whole extent divides evenly in both
        // directions. Four columns over 12 units have a step of 3; three columns over 10 units
        // have none and are expanded below.
        if (cx % nc == 0 && cy % nc == 0 && rx % nr == 0 && ry % nr == 0) {
            const Vector rowStep(coordOf(rx / nr), coordOf(ry / nr));
            const Vector columnStep(coordOf(cx / nc), coordOf(cy / nc));
            out.insert(CellInstArray(inst, trans, rowStep, columnStep, static_cast<unsigned long>(rep.rows),
                                     static_cast<unsigned long>(rep.columns)));
            return;
        }
        // Fractional steps: every member on its own, column by column. The
        // count comes from the file, so the expansion is bounded per read.
        if (nc * nr > kMaxExpandedMembers - expanded_) fail("array with fractional lattice steps is too large");
        // The sum runs over all arrays of the read. It never passes the limit, so the subtraction
        // in the test above cannot wrap.
        expanded_ += static_cast<std::uint64_t>(nc * nr);
        for (std::uint64_t c = 0; c < rep.columns; ++c) {
            for (std::uint64_t r = 0; r < rep.rows; ++r) {
                // Both fractions are brought to the denominator nc * nr and rounded once per
                // member, so errors do not add up along the array. With one row and three columns
                // over 10 units, column 1 is at 10 / 3, rounded to 3, and column 2 at 20 / 3,
                // rounded to 7; repeating a rounded step of 3 would give 6.
                const __int128 den = nc * nr;
                const __int128 x = (static_cast<__int128>(c) * cx * nr + static_cast<__int128>(r) * rx * nc);
                const __int128 y = (static_cast<__int128>(c) * cy * nr + static_cast<__int128>(r) * ry * nc);
                ICplxTrans t = trans;
                t.set_disp(Vector(coordOf(origin.x() + roundedQuotient(x, den)), coordOf(origin.y() + roundedQuotient(y, den))));
                out.insert(CellInstArray(inst, t));
            }
        }
    }

    // n / d rounded half away from zero, d > 0.
    static __int128 roundedQuotient(__int128 n, __int128 d) {
        // Division truncates towards zero and the remainder takes the sign of n, so rounding moves
        // away from zero on either side: -5 / 2 gives q = -2 and r = -1, and 2 >= 2 makes it -3.
        const __int128 q = n / d, r = n % d;
        if (2 * (r < 0 ? -r : r) >= d) return n < 0 ? q - 1 : q + 1;
        return q;
    }

    Coord coordOf(__int128 v) const {
        if (v < std::numeric_limits<Coord>::min() || v > std::numeric_limits<Coord>::max()) {
            fail("array placement outside the 32-bit database range");
        }
        return static_cast<Coord>(v);
    }

    static constexpr std::uint64_t kMaxExpandedMembers = std::uint64_t(1) << 20;
    static constexpr std::uint64_t kElementsPerReport = 1024;

    const gds::Library& lib_;
    Layout& layout_;
    std::uint64_t expanded_ = 0;
    const std::string& source_;
    ReadProgress& progress_;
    const std::function<bool()>& stop_;
    std::uint64_t elements_ = 0;
    std::uint64_t filled_ = 0;
    // Set only while a cell is being filled, so that fail() can name it.
    const gds::Cell* cell_ = nullptr;
    // Keyed by address and not by name, as several cells may share a name.
    std::map<const gds::Cell*, cell_index_type> cells_;
    std::map<std::string, cell_index_type> ghosts_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, unsigned> layers_;
};

}  // namespace

void Reader::read(Layout& layout, const LoadLayoutOptions&) {
    warning_.clear();
    ReadProgress progress(progress_);
    // The stream is parsed as it is read: a copy of a file of tens of
    // megabytes in memory cost more than its parse (fresh pages).
    std::exception_ptr readFailure;
    // An exception from the stream is not let through the parser. It is kept in readFailure, and
    // the parser is told that no bytes came.
    const gds::GdsPull pull = [this, &readFailure](std::uint8_t* out, std::size_t size) -> std::size_t {
        try {
            return stream_.read(reinterpret_cast<char*>(out), size);
        } catch (...) {
            readFailure = std::current_exception();
            return 0;
        }
    };
    std::uint64_t streamBytes = 0;
    if (progress_) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(stream_.path(), error);
        // The comparison keeps the unsigned subtraction from wrapping. If the size cannot be
        // found, streamBytes stays 0 and the parse reports no progress.
        if (!error && size > stream_.pos()) streamBytes = size - stream_.pos();
    }
    gds::GdsReadStatus status;
    const gds::Library library = gds::readGdsPulled(
        pull, 1e-6, 1e-3, status,
        progress_ ? std::function<void(std::uint64_t)>(
                        [&progress, streamBytes](std::uint64_t bytes) { progress.parsed(bytes, streamBytes); })
                  : std::function<void(std::uint64_t)>(),
        stop_);
    // The stream's own error must be looked at before the status: the parser saw only an early
    // end, and its message would hide the cause.
    if (readFailure) std::rethrow_exception(readFailure);
    if (status.isFailure()) throw tl::Exception(stream_.path() + ": " + status.message);
    if (status.isWarning()) warning_ = status.message;
    // Brings the progress to the end of the parse's share even if the last callback came short of
    // it.
    progress.parsed(streamBytes, streamBytes);
    Loader(library, layout, stream_.path(), progress, stop_).run();
}

}  // namespace db
