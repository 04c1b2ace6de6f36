// The form of one shape in the selected-shape panel: its rows, the leave
// question, the scope presets and the save of the edited values.

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "display/ShapePropertySave.h"
#include "panels/SelectedProperty.h"
#include "shapes/TvShape.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

constexpr double kPi = 3.141592653589793;

// Caps the text of a read-only outline. The label built in showShape spells out 2000, so the two
// have to change together.
constexpr std::size_t kReadOnlyPointLines = 2000;

// A point-based outline longer than this becomes read-only, and its text is then cut to
// kReadOnlyPointLines.
constexpr std::size_t kMaxEditablePoints = 200000;

// For these types the outline itself is what the user edits; the other types are edited through
// centre, radius and angle rows.
bool isPointBased(const std::string& type) { return type == "Point" || type == "Polygon" || type == "PolygonLine"; }

// A non-negative pm distance as micrometres with six decimals, no sign; the
// difference of two int64 values needs the unsigned range.
QString unsignedMicrons(std::uint64_t pm) {
    // The remainder is padded to six digits: 1234567 pm gives 1.234567 and 5 pm gives 0.000005.
    return QStringLiteral("%1.%2").arg(pm / 1000000U).arg(pm % 1000000U, 6, 10, QLatin1Char('0'));
}

// Subtracting after the cast to unsigned stays correct where the signed difference would overflow:
// the full int64 range gives 2^64 - 1. An inverted box gives 0.
std::uint64_t extent(std::int64_t min, std::int64_t max) {
    return max >= min ? static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min) : 0U;
}

// 17 significant digits are enough to tell any two doubles apart, so the text stands for exactly
// one value.
QString degreesText(double radians) { return QString::number(radians * 180.0 / kPi, 'g', 17); }

// Each coordinate becomes a double before the subtraction, so distant points cannot overflow
// int64. The points (0,0), (3,0), (3,4) give 7; an empty outline or a single point gives 0.
double lineLengthPm(const std::vector<ShapePoint>& points) {
    double length = 0.0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const double dx = static_cast<double>(points[i].x) - static_cast<double>(points[i - 1].x);
        const double dy = static_cast<double>(points[i].y) - static_cast<double>(points[i - 1].y);
        length += std::sqrt(dx * dx + dy * dy);
    }
    return length;
}

}  // namespace

// Appends the row and files its index under the key, the way rowText and rowEditable find it
// again. Stored indexes hold only while rows are appended, so rowKeys_ has to be cleared together
// with the table. The edit flag set here is also what saveEdits goes by when it decides which
// lengths and angles to read.
void SelectedProperty::addPropertyRow(const QString& key, const QString& label, const QString& value, bool editable) {
    const int row = table_->rowCount();
    table_->insertRow(row);
    auto* name = new QTableWidgetItem(label);
    name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    auto* cell = new QTableWidgetItem(value);
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (editable) flags |= Qt::ItemIsEditable;
    cell->setFlags(flags);
    table_->setItem(row, 0, name);
    table_->setItem(row, 1, cell);
    rowKeys_[key] = row;
}

QString SelectedProperty::shapeTypeDisplayName(const ShapeProperties& record) const {
    if (record.type == "PolygonLine") {
        // Two outline points in at most one part make a single segment; anything else is named a
        // polyline.
        const bool straight = record.parts.size() <= 1 && record.geometry.outline.size() == 2;
        return straight ? tr("直线") : tr("折线");
    }
    static const std::map<std::string, const char*> names = {
        {"Point", "点"}, {"Polygon", "多边形"}, {"Circle", "圆"}, {"Ellipse", "椭圆"},
        {"Ring", "圆环"}, {"RingArc", "环弧"}, {"Sector", "扇形"},
    };
    const auto found = names.find(record.type);
    // A type without an entry is shown under its stored name instead of being left blank.
    return found == names.end() ? fromUtf8(record.type) : tr(found->second);
}

QString SelectedProperty::shownCellName(const ShapeProperties& record) const {
    // A row of a hierarchical layout lies in the table of its top cell, while
    // the tab and the list above name the cell that defines the shape: the
    // form names the same cell as the list, the one the user clicked in.
    if (tab_) {
        for (const ShapeInstanceRow& entry : entries_) {
            if (entry.rowId != record.rowId || entry.tableName != record.tableName) continue;
            // In place: the shape of an arrayed cell carries all its
            // occurrences, too many to copy for a name.
            const auto& shapes = tab_->displayDocument().shapeMap();
            if (const auto shape = shapes.find(entry.displayId); shape != shapes.end()) {
                return fromUtf8(shape->second.cellName);
            }
            break;
        }
    }
    // Used without a tab, for a record that is not in the list, and for a shape the document does
    // not hold.
    return fromUtf8(record.catalog.cellName);
}

// Rebuilds the whole form from one record and makes that record the baseline saveEdits compares
// with. Unsaved input is dropped without a question, so callers settle it through confirmLeave or
// a finished save first.
void SelectedProperty::showShape(const ShapeProperties& record) {
    const bool wasLoading = loading_;
    // While this is set markDirty returns at once, so filling the widgets does not count as an
    // edit. The previous value is put back at the end because saveEdits calls in here with the
    // flag already set.
    loading_ = true;
    current_ = record;
    dirty_ = false;
    rowKeys_.clear();
    shownAngles_.clear();
    table_->setRowCount(0);

    const ShapeProperties& r = *current_;
    const bool pointBased = isPointBased(r.type);
    const QString sourceType = r.originalKind;
    addPropertyRow("id", tr("图形 ID"), QString::number(r.rowId), false);
    addPropertyRow("cell", tr("Cell"), shownCellName(r), false);
    addPropertyRow("layer", tr("图层"), QString::number(r.catalog.layer), false);
    addPropertyRow("type", tr("图形类型"), shapeTypeDisplayName(r), false);
    if (!sourceType.isEmpty()) addPropertyRow("sourceType", tr("导入时类型"), sourceType, false);
    // The shortest text that reads back as the same double is used, so an untouched dose keeps its
    // value when saved. A record without a digest gets a read-only dose.
    addPropertyRow("dose", tr("剂量"), QString::number(r.dose, 'g', QLocale::FloatingPointShortest), !r.digest.isEmpty());
    if (r.type == "PolygonLine") {
        // The record's own width wins; the geometry's width stands in when the record has none.
        const std::int64_t width = r.lineWidthPm ? *r.lineWidthPm : r.geometry.lineWidth;
        addPropertyRow("lineWidth", tr("线宽 (µm)"), formatPmAsMicrons(width), r.lineWidthEditable);
        table_->item(rowKeys_["lineWidth"], 1)->setToolTip(tr("0 表示无物理线宽的中心线；与画布采用相同线宽。"));
    }

    // Curved kinds show their parameters whenever present; point-based kinds
    // only the import file's parameters, read-only.
    const bool showParameters = !pointBased || !sourceType.isEmpty();
    const bool parametersEditable = !pointBased && r.geometryEditable;
    const QString prefix = pointBased ? tr("导入参数：") : QString();
    const QString micro = tr(" (µm)");
    const bool ellipse = r.type == "Ellipse";
    const bool ring = r.type == "Ring" || r.type == "RingArc";
    if (showParameters) {
        // A missing value gets no row at all, and saveEdits then passes over its key because
        // rowEditable is false for it.
        const auto length = [&](const char* key, const QString& name, const std::optional<std::int64_t>& value) {
            if (value) addPropertyRow(key, prefix + name + micro, formatPmAsMicrons(*value), parametersEditable);
        };
        length("centerX", tr("中心 X"), r.centerX);
        length("centerY", tr("中心 Y"), r.centerY);
        length("radius1", ellipse ? tr("长半径") : ring ? tr("内半径") : tr("半径 1"), r.radius1);
        length("radius2", ellipse ? tr("短半径") : ring ? tr("外半径") : tr("半径 2"), r.radius2);
        if (r.angle1) {
            // The exact text is kept so that saveEdits can tell an untouched angle from an edited
            // one.
            shownAngles_["angle1"] = degreesText(*r.angle1);
            addPropertyRow("angle1", ellipse ? tr("旋转角 (°)") : tr("起始角 (°)"), shownAngles_["angle1"],
                           parametersEditable);
        }
        if (r.angle2) {
            shownAngles_["angle2"] = degreesText(*r.angle2);
            addPropertyRow("angle2", tr("结束角 (°)"), shownAngles_["angle2"], parametersEditable);
        }
    }
    addPropertyRow("minX", tr("包围盒左 X (µm)"), formatPmAsMicrons(r.bbox.minX), false);
    addPropertyRow("minY", tr("包围盒下 Y (µm)"), formatPmAsMicrons(r.bbox.minY), false);
    addPropertyRow("maxX", tr("包围盒右 X (µm)"), formatPmAsMicrons(r.bbox.maxX), false);
    addPropertyRow("maxY", tr("包围盒上 Y (µm)"), formatPmAsMicrons(r.bbox.maxY), false);
    addPropertyRow("width", tr("包围盒宽 (µm)"), unsignedMicrons(extent(r.bbox.minX, r.bbox.maxX)), false);
    addPropertyRow("height", tr("包围盒高 (µm)"), unsignedMicrons(extent(r.bbox.minY, r.bbox.maxY)), false);
    if (r.type == "PolygonLine") {
        addPropertyRow("length", tr("线长 (µm)"),
                       QString::number(lineLengthPm(r.geometry.outline) / 1000000.0, 'f', 6), false);
    }

    const std::vector<ShapePoint>& outline = r.geometry.outline;
    const std::size_t n = outline.size();
    // Set before applyGeometryDetailsVisibility runs, which reads it, and kept for saveEdits,
    // which parses the point text only when it is true.
    pointsEditable_ = pointBased && r.geometryEditable && n <= kMaxEditablePoints;
    // An editable outline is never cut, because saveEdits takes the text as the complete outline
    // and the points left out would be lost. With 5000 points, an editable polygon lists all of
    // them, while a read-only one lists 2000 and the label still says 5000.
    const bool cut = !pointsEditable_ && n > kReadOnlyPointLines;
    const std::size_t lines = cut ? kReadOnlyPointLines : n;
    QString text;
    text.reserve(static_cast<qsizetype>(lines * 24));
    for (std::size_t i = 0; i < lines; ++i) {
        if (i != 0) text += QLatin1Char('\n');
        text += formatPmAsMicrons(outline[i].x);
        text += QLatin1String(", ");
        text += formatPmAsMicrons(outline[i].y);
    }
    points_->setPlainText(text);
    points_->setReadOnly(!pointsEditable_);
    pointsLabel_->setText(tr("%1，共 %2 点 (µm)%3")
                              .arg(pointBased ? tr("坐标点，每行 X, Y") : tr("离散轮廓，只读"))
                              .arg(n)
                              .arg(cut ? tr("，显示前 2000 点") : QString()));
    geometryDetails_->setText(tr("高级几何（%1 点）").arg(n));
    applyGeometryDetailsVisibility();
    save_->setEnabled(false);
    cancel_->setEnabled(false);
    setStatus(r.geometryEditable ? tr("坐标精度 0.000001 µm；修改后点击保存。") : r.readOnlyReason);
    loading_ = wasLoading;
}

// Editable points stay visible even with the details folded, since they are the shape's main
// input. The bounding box and import type rows follow the check box; a key without a row, such as
// a missing sourceType, is passed over.
void SelectedProperty::applyGeometryDetailsVisibility() {
    const bool shown = current_.has_value();
    geometryDetails_->setVisible(shown);
    const bool details = shown && geometryDetails_->isChecked();
    const bool pointsShown = shown && (details || pointsEditable_);
    pointsLabel_->setVisible(pointsShown);
    points_->setVisible(pointsShown);
    for (const char* key : {"sourceType", "minX", "minY", "maxX", "maxY", "width", "height"}) {
        const auto found = rowKeys_.find(QString::fromLatin1(key));
        if (found != rowKeys_.end()) table_->setRowHidden(found->second, !details);
    }
}

void SelectedProperty::markDirty() {
    if (loading_ || !current_) return;
    dirty_ = true;
    save_->setEnabled(true);
    cancel_->setEnabled(true);
    setStatus(tr("尚未保存"));
}

// True means the caller may replace the shown shape. Discard only clears the flag and leaves the
// typed text in the widgets, so the caller is expected to show something else next. A save that
// fails counts as staying, which keeps the input.
bool SelectedProperty::confirmLeave() {
    if (busy_) return false;
    if (!dirty_) return true;
    QMessageBox box(QMessageBox::Question, tr("未保存修改"), tr("先保存当前图形的修改？"),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
    box.setDefaultButton(QMessageBox::Save);
    const int answer = box.exec();
    if (answer == QMessageBox::Save) return saveEdits();
    if (answer == QMessageBox::Discard) {
        dirty_ = false;
        return true;
    }
    return false;
}

void SelectedProperty::currentTextChanged(const QString& /*text*/) {
    if (loading_) return;
    // Read before the question is asked, so the answer applies to the entry the user picked.
    const int index = selectedList_->currentIndex();
    if (confirmLeave()) {
        if (index < 0) return;
        const auto i = static_cast<std::size_t>(index);
        // previewRecords_ runs parallel to entries_ but may be shorter: with 50 previews, entry 10
        // is shown from memory and entry 70 is read from the database.
        if (i < previewRecords_.size()) {
            showShape(previewRecords_[i]);
        } else if (i < entries_.size()) {
            ShapeProperties record;
            QString error;
            if (readShapePropertiesFromFile(databasePath_, {entries_[i].tableName, entries_[i].rowId}, record, error)) {
                showShape(record);
            } else {
                setStatus(error);
            }
        }
        return;
    }
    if (!current_) return;
    // Leaving was refused, so the list goes back to the shape still in the form. The flag stops
    // this index change from asking the question again; it was false on entry, so false is what it
    // returns to.
    loading_ = true;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].tableName == current_->tableName && entries_[i].rowId == current_->rowId) {
            selectedList_->setCurrentIndex(static_cast<int>(i));
            break;
        }
    }
    loading_ = false;
}

// Only preselects the scope and moves the focus to the dose; the user still starts the change. The
// refresh comes before the selection, so that the lookups run on the active tab's lists.
void SelectedProperty::prepareBatchDose(const QString& cellName, int layer) {
    if (!confirmLeave()) return;
    refreshFromActiveTab();
    const int cellIndex = cellScope_->findData(cellName, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // findData gives -1 for a value that is not listed, and entry 0 is selected then.
    cellScope_->setCurrentIndex(cellIndex >= 1 ? cellIndex : 0);
    const int layerIndex = layerScope_->findData(layer, Qt::UserRole, Qt::MatchExactly);
    layerScope_->setCurrentIndex(layerIndex >= 1 ? layerIndex : 0);
    batchDose_->setFocus(Qt::OtherFocusReason);
    setStatus(tr("输入剂量后，点击“修改 Cell 剂量”或“修改图层剂量”，再核对影响范围。"));
}

QString SelectedProperty::rowText(const QString& key) const {
    const auto found = rowKeys_.find(key);
    if (found == rowKeys_.end()) return {};
    const QTableWidgetItem* item = table_->item(found->second, 1);
    return item == nullptr ? QString() : item->text();
}

// False for a missing row as well, so callers need no separate check for keys the current shape
// does not have.
bool SelectedProperty::rowEditable(const QString& key) const {
    const auto found = rowKeys_.find(key);
    if (found == rowKeys_.end()) return false;
    const QTableWidgetItem* item = table_->item(found->second, 1);
    return item != nullptr && (item->flags() & Qt::ItemIsEditable);
}

// Reads the form into a copy of current_, checks all of it, and hands one edit to runSave only
// when nothing was refused. Each failed check overwrites the message in pending, so the last one
// is shown. Returns true only when the save succeeded, which confirmLeave relies on.
bool SelectedProperty::saveEdits() {
    if (busy_ || !current_ || !tab_ || registry_ == nullptr) return false;
    // Taking the focus closes a cell editor that is still open, which commits its text to the
    // table before rowText reads it.
    save_->setFocus(Qt::OtherFocusReason);

    QString pending;
    ShapeProperties edited = *current_;
    bool changed = false;

    bool converted = false;
    const double dose = rowText("dose").trimmed().toDouble(&converted);
    if (!converted || !std::isfinite(dose) || dose < 0.0 || dose > maximumDose()) {
        pending = gdsBacked_ ? tr("剂量必须在 0 到 65535 之间。") : tr("剂量必须在 0 到 100 之间。");
    }

    // Pairs each row key with its member, so one loop handles all five lengths.
    const std::pair<const char*, std::optional<std::int64_t> ShapeProperties::*> lengths[] = {
        {"centerX", &ShapeProperties::centerX}, {"centerY", &ShapeProperties::centerY},
        {"radius1", &ShapeProperties::radius1}, {"radius2", &ShapeProperties::radius2},
        {"lineWidth", &ShapeProperties::lineWidthPm},
    };
    for (const auto& [key, field] : lengths) {
        if (!rowEditable(key)) continue;
        std::int64_t pm = 0;
        if (!parseMicronsToPm(rowText(key).trimmed(), pm)) {
            pending = tr("坐标和半径最多保留 6 位小数，不能超出整数 pm 范围。");
            continue;
        }
        std::optional<std::int64_t>& value = edited.*field;
        // Compared in pm after parsing, so a different spelling of the same length is not a
        // change.
        if (!value || *value != pm) {
            value = pm;
            changed = true;
        }
    }

    const std::pair<const char*, std::optional<double> ShapeProperties::*> angles[] = {
        {"angle1", &ShapeProperties::angle1}, {"angle2", &ShapeProperties::angle2}};
    for (const auto& [key, field] : angles) {
        if (!rowEditable(key)) continue;
        const QString text = rowText(key).trimmed();
        bool ok = false;
        const double degrees = text.toDouble(&ok);
        if (!ok || !std::isfinite(degrees) || degrees < 0.0 || degrees > 360.0) {
            pending = tr("角度应在 0 到 360 度之间。");
            continue;
        }
        // Compared as text, because going from radians to degrees and back can alter the last bits
        // and make an untouched angle look edited.
        if (text == shownAngles_[QString::fromLatin1(key)]) continue;
        edited.*field = degrees * kPi / 180.0;
        changed = true;
    }

    if (pointsEditable_) {
        static const QRegularExpression separators(QStringLiteral("[,，;\\s]+"));
        std::vector<ShapePoint> parsed;
        bool pointsOk = true;
        for (const QString& line : points_->toPlainText().split(QLatin1Char('\n'))) {
            const QString trimmed = line.trimmed();
            if (trimmed.isEmpty()) continue;
            // Runs of separators count as one: "1.5, 2" gives two parts, while "1 2 3" gives three
            // and is refused.
            const QStringList parts = trimmed.split(separators, Qt::SkipEmptyParts);
            ShapePoint point{};
            if (parts.size() != 2 || !parseMicronsToPm(parts[0], point.x) || !parseMicronsToPm(parts[1], point.y)) {
                pending = tr("坐标点格式应为每行 X, Y，最多 6 位小数。");
                pointsOk = false;
                break;
            }
            parsed.push_back(point);
        }
        if (pointsOk) {
            const std::vector<ShapePoint>& before = current_->geometry.outline;
            // The size comparison comes first, so the loop runs only over lists of equal length
            // and before[i] stays in range.
            bool differs = parsed.size() != before.size();
            for (std::size_t i = 0; !differs && i < parsed.size(); ++i) {
                differs = parsed[i].x != before[i].x || parsed[i].y != before[i].y;
            }
            if (differs) {
                edited.geometry.outline = std::move(parsed);
                changed = true;
            }
        }
    }

    if (!pending.isEmpty()) {
        setStatus(pending);
        return false;
    }

    ShapePropertyEdit edit;
    edit.baseline = *current_;
    edit.dose = dose;
    // A changed dose alone does not set changed: it travels in edit.dose, and the edit then
    // carries no edited record.
    if (changed) {
        edit.edited = std::move(edited);
        edit.geometryEdited = true;
    }
    const bool wasLoading = loading_;
    loading_ = true;
    QString error;
    std::vector<ShapePropertyEdit> edits;
    edits.push_back(std::move(edit));
    // The panel can be destroyed while runSave is running. The pointer is null then, and no member
    // may be touched, not even to restore loading_.
    const QPointer<SelectedProperty> self(this);
    const bool saved = runSave(databasePath_, std::move(edits), error);
    if (!self) return false;
    if (saved) {
        dirty_ = false;
        ShapeProperties reread;
        QString readError;
        // Reads the row back so that the form and the next baseline hold what the database now
        // stores.
        if (readShapePropertiesFromFile(databasePath_, {current_->tableName, current_->rowId}, reread, readError)) {
            showShape(reread);
        }
        // Comes after showShape, which writes a status of its own.
        setStatus(tr("已保存到数据库。"));
    } else {
        // dirty_ stays set and the typed values remain, so the user can correct them and save
        // again.
        setStatus(error);
    }
    loading_ = wasLoading;
    return saved;
}
