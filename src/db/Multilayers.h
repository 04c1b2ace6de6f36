#pragma once

// A layer set as one paint source: one TarveloShapes per described table,
// loaded with combined progress, given one view bound, and handing out the
// shapes of the view layer by layer in the description's order.
//
// Display states of a table, read from the description for its layer:
// 0 visible and editable, 1 visible only, 2 hidden. Counts and bounds skip
// hidden tables of a multi-layer set; iteration skips hidden layers; picking
// (the id-set queries) takes only state 0 of a multi-layer set, every table
// of another set. A table whose layer the description no longer lists counts
// as hidden.
//
// Locking: tableLock guards tables and currentLayer for the whole of each
// locked operation, the table objects' SQL included. error, shapeById and the
// dose edits, and the per-table loop of loadAll, run unlocked: callers keep
// them apart from a concurrent rebuild. The lock is not recursive.

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "db/ProgressCallback.h"
#include "db/TarveloShapes.h"
#include "shapes/MultilayersDesc.h"

// The paint-source interface of the layout views.
class TarveloPaintApdaptInterface {
public:
    virtual ~TarveloPaintApdaptInterface() = default;
    virtual std::set<LayerShapeKey> shapesIntersecting(const ShapeBox& box) = 0;
    virtual std::set<LayerShapeKey> shapesContainedIn(const ShapeBox& box) = 0;
    // A new shape owned by the caller, or null.
    virtual std::unique_ptr<TvShapeInterface> shapeById(const LayerShapeKey& key) = 0;
    virtual void loadAll() = 0;
    virtual void setViewBound(const ShapeBox& box) = 0;
    // Shapes belong to the source; every iteration ends with TvInvalid.
    virtual TvShapeInterface* firstShape() = 0;
    virtual TvShapeInterface* nextShape() = 0;
    virtual std::int64_t countInView() = 0;
    virtual std::int64_t countIntersecting(const ShapeBox& box) = 0;
    // out is left as it was when no table contributes.
    virtual void bounds(ShapeBox& out) = 0;
    virtual TarveloErr error() = 0;
    virtual void setDose(const LayerShapeKey& key, double dose) = 0;
    // False when no table has the layer, the row did not change or the save failed.
    virtual bool setDoseAndExtra(const LayerShapeKey& key, double dose, const std::string& extra) = 0;
};

class Multilayers : public TarveloPaintApdaptInterface, public ProgressCallbackPercents {
public:
    Multilayers() = default;
    // The description and every table object copied under the same names;
    // a new lock, no iteration, no progress state, no progress target.
    Multilayers(const Multilayers& other);
    Multilayers& operator=(const Multilayers&) = delete;
    ~Multilayers() override = default;

    std::set<LayerShapeKey> shapesIntersecting(const ShapeBox& box) override;
    std::set<LayerShapeKey> shapesContainedIn(const ShapeBox& box) override;
    // The first table, in (database name, table name) order, of the key's layer.
    std::unique_ptr<TvShapeInterface> shapeById(const LayerShapeKey& key) override;
    // Makes the missing table objects and loads every one, reporting to
    // progressTarget (when set) from progressBase on, one equal share a table.
    void loadAll() override;
    void setViewBound(const ShapeBox& box) override;
    TvShapeInterface* firstShape() override;
    TvShapeInterface* nextShape() override;
    std::int64_t countInView() override;
    std::int64_t countIntersecting(const ShapeBox& box) override;
    void bounds(ShapeBox& out) override;
    // The first non-zero error of the table objects in (database, table) order.
    TarveloErr error() override;
    void setDose(const LayerShapeKey& key, double dose) override;
    bool setDoseAndExtra(const LayerShapeKey& key, double dose, const std::string& extra) override;

    // A table's 0-100 mapped into its share of the whole load.
    void percent(double value) override;
    void stage(int code) override {}
    bool isCancelled() override { return false; }
    void detail(const std::string& text) override {}

    // Adds a table object for every described table it lacks; removes none.
    void rebuild();
    // A table object (layer constructor) unless one exists under the names;
    // an existing one keeps its layer.
    void addTable(const std::string& databaseName, const std::string& tableName, std::int8_t layer);

    MultilayersDesc desc;
    mutable std::mutex tableLock;
    // Database name (the description entry's Name) -> table name -> table object.
    std::map<std::string, std::map<std::string, TarveloShapes>> tables;
    std::int8_t currentLayer = -1;  // layer nextShape continues; -1: none
    double progressSpan = 0.0;      // percent of the whole load one table stands for
    double progressBase = 0.0;      // percent reached before the table being loaded
    ProgressCallbackPercents* progressTarget = nullptr;  // borrowed; may stay null

private:
    template <typename Visit>
    void forEachTable(const Visit& visit);
    bool hidden(const TarveloShapes& table) const;
    bool pickable(const TarveloShapes& table) const;
    TarveloShapes* tableNamed(const std::string& databaseName, const std::string& tableName);
    TarveloShapes* firstTableOfLayer(std::int8_t layer);
    // The union of one id query over the pickable tables, under tableLock.
    std::set<LayerShapeKey> pickedKeys(std::set<LayerShapeKey> (TarveloShapes::*query)(const ShapeBox&),
                                       const ShapeBox& box);
    void report(double value);
    // The first shape of the layers after currentLayer, under tableLock.
    TvShapeInterface* shapeOfLaterLayer();
    // Layers met in the running iteration: a description that lists a layer
    // twice must not send the iteration round for ever.
    std::bitset<256> visitedLayers;
};
