/*
 * Turns one JSON entity object into a checked EbwEntity with lengths in picometres, or throws
 * std::runtime_error at the first rule broken. parseEbwEntity reads the common members first, then
 * lets the entity type decide which further members are required; polylines and polygons hand
 * their vertex text to parseEbwPointArray, which scans it with readCNumber. Nothing is kept
 * between calls except one C locale object. Number reading does not consult the process locale, so
 * a decimal comma setting cannot change a result.
 */
#include "import/EbwEntity.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>
#include <string_view>

#include "import/EbwFieldReaders.h"

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The C locale, for the rare value std::from_chars cannot tell us about.
locale_t cLocale() {
    // Created once, on the first call, and kept for the life of the process; later calls only read
    // it.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Reads one number from p the way a C-locale stream extracts a double, without
// the stream's cost per call: leading white space, an optional sign, digits
// with at most one decimal point (at least one digit in all), and an exponent
// that must then have digits. Like the stream it refuses a value beyond the
// double range and lets one below it become 0 or subnormal.
bool readCNumber(const char*& p, const char* end, double& out) {
    while (p < end && isBlank(*p)) ++p;
    // q scans ahead while p waits at the start of the number: p moves past it only when the whole
    // number was accepted.
    const char* q = p;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    std::size_t digits = 0;
    while (q < end && isDigit(*q)) ++q, ++digits;
    if (q < end && *q == '.') {
        ++q;
        while (q < end && isDigit(*q)) ++q, ++digits;
    }
    // Takes "5." and ".5" but refuses a lone sign or point.
    if (digits == 0) return false;
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        const char* exponent = q;
        while (q < end && isDigit(*q)) ++q;
        // "1e" and "1e+" are refused here instead of being read as 1 with the rest left over.
        if (q == exponent) return false;
    }
    // The scan took one sign at most, so skipping a plus cannot bring a second sign to the front.
    const char* first = (*p == '+') ? p + 1 : p;  // from_chars takes no plus sign
    const auto [last, ec] = std::from_chars(first, q, out);
    if (ec == std::errc::result_out_of_range) {
        // from_chars does not say which way the range was left; strtod does.
        const std::string text(first, q);
        // "1e400" comes back infinite and is refused below, while "1e-400" comes back as 0 and is
        // kept.
        out = ::strtod_l(text.c_str(), nullptr, cLocale());
        if (std::isinf(out)) return false;
    } else if (ec != std::errc() || last != q) {
        return false;
    }
    p = q;
    return true;
}

// Uses the same strict bound as readEbwCoordinate: 2147483000 nm gives exactly the limit and is
// refused.
double checkedPm(double nm) {
    const double pm = nm * kEbwPmPerNm;
    if (!std::isfinite(pm) || !(std::fabs(pm) < kEbwCoordinateLimitPm)) fail("Transformed coordinate out of range");
    return pm;
}

bool is(std::int32_t type, EbwEntityType expected) { return type == static_cast<std::int32_t>(expected); }

}  // namespace

std::vector<EbwPoint> parseEbwPointArray(const nlohmann::json& entity) {
    // A value that is not an object takes end(), so the one test below covers it together with a
    // missing member.
    const auto member = entity.is_object() ? entity.find("PointArray") : entity.end();
    if (member == entity.end() || !member->is_string()) fail("Missing PointArray");
    const std::string& text = member->get_ref<const std::string&>();
    const char* p = text.data();
    const char* const end = p + text.size();
    std::vector<EbwPoint> points;
    for (;;) {
        while (p < end && isBlank(*p)) ++p;
        // Blanks after the last pair are fine; a text with no pairs gives an empty vector, which
        // parseEbwEntity's minimum count refuses.
        if (p == end) break;
        double x = 0.0;
        double y = 0.0;
        if (!readCNumber(p, end, x)) fail("Malformed PointArray");
        while (p < end && isBlank(*p)) ++p;
        if (p == end || *p != ',') fail("Malformed PointArray");
        ++p;
        if (!readCNumber(p, end, y)) fail("Malformed PointArray");
        points.push_back({checkedPm(x), checkedPm(y)});
        // Tested on each pair, so a huge text stops at point 1,000,001 instead of filling memory
        // first.
        if (points.size() > kEbwMaxPointsPerEntity) fail("EBW entity exceeds point budget");
    }
    return points;
}

EbwEntity parseEbwEntity(const nlohmann::json& entity) {
    EbwEntity e;
    // Kept in 64 bits until the range test below, so that the narrowing cast cannot turn a large
    // number into a valid type.
    const std::uint64_t type = readEbwInteger(entity, "EntityType");
    e.handle = readEbwInteger(entity, "Handle");
    const std::uint64_t layer = readEbwInteger(entity, "LayerID");
    if (layer > static_cast<std::uint64_t>(kEbwMaxLayer)) fail("LayerID out of supported range");
    e.layer = static_cast<std::int32_t>(layer);
    e.dose = readEbwNumber(entity, "Dose");
    if (e.handle == 0 || !(e.dose >= 0.0 && e.dose <= 1.0)) {
        fail("Invalid Handle, LayerID or Dose (expected factor 0..1)");
    }
    if (type < 1 || type > 11) fail("Unsupported EBW EntityType: " + std::to_string(type));
    e.entityType = static_cast<std::int32_t>(type);
    // nlohmann's object is a std::map, whose std::string keys compare as
    // unsigned bytes: dump() gives byte order of the keys.
    e.original = entity.dump();

    const std::int32_t t = e.entityType;
    // Relies on the enum numbering Ellipse to RingArc as 6 to 10 without a gap.
    const bool curve = t >= static_cast<std::int32_t>(EbwEntityType::Ellipse) &&
                       t <= static_cast<std::int32_t>(EbwEntityType::RingArc);
    if (is(t, EbwEntityType::Point)) {
        e.centerX = readEbwCoordinate(entity, "X");
        e.centerY = readEbwCoordinate(entity, "Y");
    }
    if (is(t, EbwEntityType::Line)) {
        const double x1 = readEbwCoordinate(entity, "StartPointX");
        const double y1 = readEbwCoordinate(entity, "StartPointY");
        const double x2 = readEbwCoordinate(entity, "EndPointX");
        const double y2 = readEbwCoordinate(entity, "EndPointY");
        e.points = {{x1, y1}, {x2, y2}};
    }
    if (is(t, EbwEntityType::Polyline) || is(t, EbwEntityType::Polygon)) {
        e.points = parseEbwPointArray(entity);
        if (e.points.size() < (is(t, EbwEntityType::Polyline) ? 2U : 3U)) fail("Too few points");
    }
    if (is(t, EbwEntityType::Rectangle) || curve) {
        e.centerX = readEbwCoordinate(entity, "CenterPointX");
        e.centerY = readEbwCoordinate(entity, "CenterPointY");
    }
    if (is(t, EbwEntityType::Line) || is(t, EbwEntityType::Rectangle) || is(t, EbwEntityType::Polyline)) {
        e.lineWidth = readEbwCoordinate(entity, "LineWidth");
        const std::uint64_t lineType = readEbwInteger(entity, "LineType");
        if (lineType > 2) fail("Invalid LineType");
        e.lineType = static_cast<std::int32_t>(lineType);
        // Width 0 is valid: it later yields a bare line instead of an area.
        if (e.lineWidth < 0.0) fail("Invalid line width/type");
    }
    if (is(t, EbwEntityType::Rectangle)) {
        // Half sizes, because the corners are later placed at plus and minus these around the
        // centre: a Width of 200 nm gives 100000 pm.
        e.radius1 = readEbwCoordinate(entity, "Width") * 0.5;
        e.radius2 = readEbwCoordinate(entity, "Height") * 0.5;
        e.angle = readEbwNumber(entity, "Angle");
        const bool fill = readEbwBoolean(entity, "Fill", true);
        // IsFill decides; Fill stands in when IsFill is missing, and true when both are.
        e.fill = readEbwBoolean(entity, "IsFill", fill);
        // Both members were checked to be booleans above, so this compares plain truth values.
        if (entity.contains("Fill") && entity.contains("IsFill") && entity.at("Fill") != entity.at("IsFill")) {
            fail("Conflicting Fill/IsFill");
        }
        if (!(e.radius1 > 0.0) || !(e.radius2 > 0.0)) fail("Invalid rectangle dimensions");
    }
    if (is(t, EbwEntityType::Ellipse)) {
        e.radius1 = readEbwCoordinate(entity, "Radius1");
        e.radius2 = readEbwCoordinate(entity, "Radius2");
        e.angle = readEbwNumber(entity, "Angle");
    }
    if (is(t, EbwEntityType::Circle) || is(t, EbwEntityType::Sector)) e.radius1 = readEbwCoordinate(entity, "Radius");
    const bool ring = is(t, EbwEntityType::Ring) || is(t, EbwEntityType::RingArc);
    if (ring) {
        e.radius1 = readEbwCoordinate(entity, "InsideRadius");
        e.radius2 = readEbwCoordinate(entity, "OutsideRadius");
    }
    if (curve) {
        // An inside radius of 0 is allowed and gives a full disc or a pie slice; the other curves
        // need a real radius.
        const bool radius1Ok = ring ? e.radius1 >= 0.0 : e.radius1 > 0.0;
        if (!radius1Ok || (is(t, EbwEntityType::Ellipse) && !(e.radius2 > 0.0))) fail("Invalid radius");
        // Equal radii would enclose no area.
        if (ring && !(e.radius2 > e.radius1)) fail("Invalid ring radii");
    }
    // Both angles may be any finite number; appendCurves works out the sweep and refuses equal
    // ones.
    if (is(t, EbwEntityType::Sector) || is(t, EbwEntityType::RingArc)) {
        e.angle = readEbwNumber(entity, "StartAngle");
        e.endAngle = readEbwNumber(entity, "EndAngle");
    }
    if (is(t, EbwEntityType::CellReference)) {
        e.cellHandle = readEbwInteger(entity, "CellHandle");
        e.centerX = readEbwCoordinate(entity, "DesPointX");
        e.centerY = readEbwCoordinate(entity, "DesPointY");
        e.angle = readEbwNumber(entity, "Angle");
        e.scale = readEbwNumber(entity, "Scale");
        e.mirror = readEbwBoolean(entity, "IsMirror", false);
        e.dirColX = readEbwNumber(entity, "DirColX");
        e.dirColY = readEbwNumber(entity, "DirColY");
        e.dirRowX = readEbwNumber(entity, "DirRowX");
        e.dirRowY = readEbwNumber(entity, "DirRowY");
        e.intervalX = readEbwCoordinate(entity, "IntervalX");
        e.intervalY = readEbwCoordinate(entity, "IntervalY");
        const std::uint64_t columns = readEbwInteger(entity, "ColumnCount");
        const std::uint64_t rows = readEbwInteger(entity, "RowCount");
        if (columns < 1 || columns > kEbwMaxArrayCount || rows < 1 || rows > kEbwMaxArrayCount || !(e.scale > 0.0)) {
            fail("Invalid instance array/scale");
        }
        e.columnCount = static_cast<std::int32_t>(columns);
        e.rowCount = static_cast<std::int32_t>(rows);
        // A direction matters only where there is something to repeat: 1 column with DirCol (0,0)
        // passes, 2 columns with it fail.
        if ((columns != 1 && !(std::hypot(e.dirColX, e.dirColY) > 0.0)) ||
            (rows != 1 && !(std::hypot(e.dirRowX, e.dirRowY) > 0.0))) {
            fail("Zero array direction");
        }
    }
    return e;
}
