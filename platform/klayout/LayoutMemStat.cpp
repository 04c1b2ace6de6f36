// Memory accounting of a layout. The shape containers are walked through
// their public interface, so the figures count what is stored (objects,
// contour points, properties ids, index entries) rather than the spare
// capacity of the containers' own vectors.

#include <cstddef>
#include <typeinfo>

#include "platform/klayout/Layout.h"

namespace db {

namespace {

// One spatial-index entry per shape: its box and its position.
constexpr std::size_t kIndexEntryBytes = sizeof(Box) + sizeof(std::uint32_t);
constexpr std::size_t kPerShapeBytes = sizeof(properties_id_type) + kIndexEntryBytes;

std::size_t polygonBytes(const Polygon& polygon) {
    std::size_t bytes = sizeof(Polygon);
    for (std::size_t c = 0; c < polygon.contours(); ++c) {
        bytes += sizeof(PolygonContour) + polygon.contour(c).size() * sizeof(Point);
    }
    return bytes;
}

void shapesStat(const Shapes& shapes, MemStatistics* stat, MemStatistics::purpose_t purpose, int category,
                const void* parent) {
    std::size_t bytes = sizeof(Shapes);
    for (ShapeIterator it = shapes.begin(ShapeIterator::All); !it.at_end(); ++it) {
        bytes += kPerShapeBytes;
        const Shape& shape = *it;
        if (shape.is_polygon()) {
            Polygon polygon;
            shape.polygon(polygon);
            bytes += polygonBytes(polygon);
        } else if (shape.is_path()) {
            Path path;
            shape.path(path);
            bytes += sizeof(Path) + path.points() * sizeof(Point);
        } else if (shape.is_box()) {
            bytes += sizeof(Box);
        } else if (shape.is_text()) {
            Text text;
            shape.text(text);
            bytes += sizeof(Text) + text.string().size();
        }
    }
    stat->add(typeid(Shapes), &shapes, bytes, bytes, parent, purpose, category);
}

}  // namespace

void Layout::mem_stat(MemStatistics* stat, MemStatistics::purpose_t purpose, int category, bool no_self,
                      const void* parent) const {
    if (stat == nullptr) return;
    if (!no_self) stat->add(typeid(Layout), this, sizeof(Layout), sizeof(Layout), parent, purpose, category);

    std::size_t tableBytes = cells_.capacity() * sizeof(cells_[0]) + names_.capacity() * sizeof(std::string) +
                             layers_.capacity() * sizeof(LayerProperties);
    for (const std::string& name : names_) {
        tableBytes += name.capacity() + 1;
        // The by-name map holds a second copy of every name in a tree node.
        tableBytes += name.capacity() + 1 + sizeof(std::string) + sizeof(cell_index_type) + 4 * sizeof(void*);
    }
    for (const LayerProperties& props : layers_) tableBytes += props.name.capacity();
    stat->add(typeid(names_), &names_, tableBytes, tableBytes, this, purpose, category);

    for (const std::unique_ptr<Cell>& cell : cells_) {
        stat->add(typeid(Cell), cell.get(), sizeof(Cell), sizeof(Cell), this, purpose, category);
        const std::size_t instanceBytes = cell->instances().size() * sizeof(CellInstArray);
        stat->add(typeid(Instances), &cell->instances(), instanceBytes, instanceBytes, cell.get(), purpose,
                  category);
        for (const auto& [layer, shapes] : cell->layer_shapes()) {
            shapesStat(shapes, stat, purpose, category, cell.get());
        }
    }
}

}  // namespace db
