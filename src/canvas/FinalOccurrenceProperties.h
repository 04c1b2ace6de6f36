#pragma once

// The property set a shape of the final-occurrence view carries: the shape's
// own properties with the six occurrence keys of its source occurrence.

#include <functional>

#include "platform/klayout/Properties.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

// The mapping a shape copied without an identity goes through: it keeps the
// copied shape's own property id whatever it is asked for.
using PropertyIdentityMap = std::function<db::properties_id_type(db::properties_id_type)>;

// The set of propertyId with the six occurrence keys replaced by the key's
// values (identity 1, layer and datatype 32-bit, ordinal 64-bit).
db::properties_id_type writeOccurrenceProperties(db::properties_id_type propertyId, const SourceIdentityKey& key);
