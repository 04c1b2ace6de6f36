#pragma once

// One row of the layer table. It also travels in signals and in the tab
// registry's layer list, so it is a plain value record; no equality on
// purpose: a changed row always carries the whole record.

#include <QColor>
#include <QMetaType>
#include <QString>

#include <cstdint>

struct Layer {
    QString name;
    std::uint8_t number = 0;  // the layer's identity towards the tab
    bool visible = false;
    bool editable = false;
    QColor color;  // invalid until the tab reports one
};
Q_DECLARE_METATYPE(Layer)

// Registers the record under the name "Layer" (idempotent).
int registerLayerMetaType();
