#pragma once

// Lengths of the cutting dialogs: entered in nanometres with three decimals,
// stored as signed picometres.

#include <QString>

#include <cstdint>
#include <optional>

// value × 1000 rounded half away from zero; nothing when the product is not
// finite or leaves the signed 64-bit range. The range is checked on the
// double before converting, so no value is ever wrapped or saturated.
std::optional<std::int64_t> nanometresToPm(double nanometres);

// The length as micrometre text ("100.000000"), or "超出范围" when it has no
// picometre value.
QString nanometresAsMicronText(double nanometres);

// Split at "_" keeping empty parts: two parts give the base-10 value of the
// second (0 when it is not a number), any other count -1.
std::int64_t layerNumberOfLayerName(const QString& layerName);
