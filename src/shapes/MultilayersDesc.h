#pragma once

// Description of a layer set of the workspace: several shape tables shown as
// the layers of one layout (type 0) or one table shown alone (type 1); type 2
// is an empty or illegal description. Stored as base64 of its JSON text in the
// workspace index. Reading is tolerant: a damaged element becomes a null entry
// that every operation skips.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct LayerColor {
    double red = 1.0;
    double green = 0.0;
    double blue = 0.0;

    friend bool operator==(const LayerColor&, const LayerColor&) = default;
};

class ShapeBaseDesc {
public:
    ShapeBaseDesc() = default;
    ShapeBaseDesc(std::string name, std::string tableName) : Name(std::move(name)), tbName(std::move(tableName)) {}
    virtual ~ShapeBaseDesc() = default;

    std::string Name;    // shown to the user
    std::string tbName;  // shape-table name in the database
};

class LayerDesc : public ShapeBaseDesc {
public:
    LayerDesc() = default;
    LayerDesc(std::int8_t layerNumber, std::string name, std::string tableName)
        : ShapeBaseDesc(std::move(name), std::move(tableName)), layer(layerNumber) {}

    std::string toJson() const;
    // Throws the JSON library's exception on a parse error, a missing member,
    // a member of the wrong type or a layer beyond -128..255.
    void fromJson(const std::string& text);

    std::int8_t layer = 0;  // -1 (255) means no layer
    LayerColor color;       // components in 0..1
    std::int32_t state = 0; // 0 visible and editable, 1 visible only, 2 hidden
};

class SingleDesc : public ShapeBaseDesc {
public:
    using ShapeBaseDesc::ShapeBaseDesc;
    std::string toJson() const;
};

class MultilayersDesc {
public:
    MultilayersDesc() = default;
    MultilayersDesc(const MultilayersDesc& other);
    MultilayersDesc& operator=(const MultilayersDesc& other);
    MultilayersDesc(MultilayersDesc&&) noexcept = default;
    MultilayersDesc& operator=(MultilayersDesc&&) noexcept = default;
    ~MultilayersDesc() = default;

    void addLayer(std::int8_t layer, const std::string& Name, const std::string& tbName);
    void addSingle(const std::string& Name, const std::string& tbName);

    void layerDescs(std::vector<LayerDesc>& out) const;
    SingleDesc singleDesc() const;
    void layerNames(std::int8_t layer, std::string& Name, std::string& tbName) const;
    int layerState(std::int8_t layer) const;
    std::int8_t nextLayer(std::int8_t layer, std::string& Name, std::string& tbName) const;

    void setLayerColor(std::int8_t layer, const LayerColor& color);
    void setLayerState(std::int8_t layer, int state);
    // Reorders the entries by a permutation of their layer numbers; false (and
    // nothing changed) for anything else.
    bool setLayerOrder(const std::vector<std::uint8_t>& order);

    std::string toJson() const;
    // Replaces type and entries; damaged text gives an empty type-2 description.
    void fromJson(const std::string& text);
    static std::unique_ptr<ShapeBaseDesc> parseShapeDesc(int type, const std::string& text);

    const std::vector<std::unique_ptr<ShapeBaseDesc>>& entries() const { return shapesDesc; }

    int mType = 2;  // 0 multi-layer, 1 single table, 2 illegal or empty
    std::vector<std::unique_ptr<ShapeBaseDesc>> shapesDesc;
};

LayerColor defaultLayerColor(std::uint8_t layer);
