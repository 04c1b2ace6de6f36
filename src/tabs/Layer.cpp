/*
 * Registers the layer record's meta type during static initialization.
 */
#include "tabs/Layer.h"

int registerLayerMetaType() {
    static const int id = qRegisterMetaType<Layer>("Layer");
    return id;
}

namespace {
const int kLayerRegistered = registerLayerMetaType();
}  // namespace
