#include "workflow/CutLengths.h"

#include <QStringList>

#include <cmath>

#include "display/ShapeProperties.h"

std::optional<std::int64_t> nanometresToPm(double nanometres) {
    const double pm = nanometres * 1000.0;
    // double(INT64_MAX) is 2^63 itself, so the upper bound is exclusive.
    if (!std::isfinite(pm) || pm < -9223372036854775808.0 || pm >= 9223372036854775808.0) return std::nullopt;
    // std::round goes half away from zero; every double at or beyond 2^53 is
    // already whole, so rounding never leaves the checked range.
    return static_cast<std::int64_t>(std::round(pm));
}

QString nanometresAsMicronText(double nanometres) {
    const std::optional<std::int64_t> pm = nanometresToPm(nanometres);
    if (!pm) return QStringLiteral("超出范围");
    return formatPmAsMicrons(*pm);
}

std::int64_t layerNumberOfLayerName(const QString& layerName) {
    const QStringList parts = layerName.split(QLatin1Char('_'), Qt::KeepEmptyParts);
    if (parts.size() != 2) return -1;
    bool ok = false;
    const qlonglong value = parts.at(1).toLongLong(&ok, 10);
    return ok ? value : 0;
}
