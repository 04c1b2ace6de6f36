/*
 * Collects the layers, range, field grid and tolerances for a cut and checks them into a parameter
 * block. The constructor builds the form, checks every layer and asks for a first range; a change
 * of the checked layers asks for a new one. Widgets hold nanometres while the block holds whole
 * picometres, converted when OK is pressed. Sub fields are given either by size or by count, and
 * the check box decides which boxes can be edited. Only after all checks pass does on_ok_clicked()
 * store the process-wide defaults, set accepted and close.
 */
#include "workflow/ConvertParamWin.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>

#include "shapes/CurveTolerance.h"
#include "workflow/ConvertAdvanceParam.h"
#include "workflow/ConvertParamWinRange.h"
#include "workflow/CutLengths.h"

namespace {

// The last accepted sub-field size, shared by every dialog of the process.
std::atomic<std::int64_t> lastSubFieldHeightPm{100000000};
// In picometres: 100000000 is 100 µm, which the form shows as 100000 nm.
std::atomic<std::int64_t> lastSubFieldWidthPm{100000000};

// 32767, the largest count the block's 16-bit fields can hold.
constexpr int kMaxFieldCount = std::numeric_limits<std::int16_t>::max();

const QString kNoLayer = QStringLiteral("未选中图层！");
const QString kLengthOutOfRange = QStringLiteral("长度参数超出范围，或刻录精度小于 0.001 nm。");
const QString kBadFieldCount = QStringLiteral("子场数量不合法！");
const QString kBadSubFieldSize = QStringLiteral("子场宽高不合法！");

// Three decimals of a nanometre make 1 pm the finest length that can be typed, which matches the
// whole picometres of the block.
QDoubleSpinBox* lengthBox(const QString& name, double minimum, double maximum, QWidget* parent) {
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(name);
    box->setDecimals(3);
    box->setRange(minimum, maximum);
    box->setSuffix(QStringLiteral(" nm"));
    return box;
}

// The box accepts 0 and values far above 16 bits, so the valid range has to be checked on OK. It
// starts disabled, since the form opens in the mode that takes sizes.
QSpinBox* countBox(const QString& name, int value, QWidget* parent) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(name);
    box->setRange(0, 999999999);
    box->setValue(value);
    box->setEnabled(false);
    return box;
}

QLabel* buddyLabel(const QString& name, const QString& text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setBuddy(buddy);
    return label;
}

// A computed count is read by nobody downstream (tasks use sizes), so a value
// beyond the 16-bit field saturates instead of wrapping to a different grid.
std::int16_t saturatedCount(std::int64_t count) {
    // A count of 40000 becomes 32767, where a plain cast would give -25536.
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(count, std::numeric_limits<std::int16_t>::min(),
                                                              std::numeric_limits<std::int16_t>::max()));
}

// The cut reads the layer set's tables and names its results after them. A
// rename changes only the index's name of the layer set: its tables keep
// theirs, and a name typed by the user may be no table name at all.
QString tableLayerSetName(const QString& given, const DBIndexEntry& entry) {
    // Only the index's own name is exchanged for the scanned one; a name that differs from it is
    // passed on unchanged. An empty scanned name also leaves the given one.
    if (given.toStdString() != entry.baseName) return given;
    const std::string scanned = scannedLayerSetName(entry);
    return scanned.empty() ? given : QString::fromStdString(scanned);
}

}  // namespace

std::int64_t ConvertParamWin::lastSubFieldHeight() { return lastSubFieldHeightPm.load(); }
std::int64_t ConvertParamWin::lastSubFieldWidth() { return lastSubFieldWidthPm.load(); }
// Called on an accepted OK, so that the next dialog opens with these sizes. The order is height,
// then width, both in picometres.
void ConvertParamWin::setLastSubFieldSize(std::int64_t height, std::int64_t width) {
    lastSubFieldHeightPm.store(height);
    lastSubFieldWidthPm.store(width);
}

// Two names are kept: layerSetName is the one resolved to the tables, shownLayerSetName the one
// given by the caller, used for display. The steps in the body depend on each other: form, layer
// rows, starting values, signal connections, then the first range and summary.
ConvertParamWin::ConvertParamWin(const QString& layerSetName_, const QString& databaseName_,
                                 const DBIndexEntry& entry_, QWidget* parent)
    : QDialog(parent),
      entry(entry_),
      layerSetName(tableLayerSetName(layerSetName_, entry_)),
      databaseName(databaseName_),
      shownLayerSetName(layerSetName_) {
    // The statements below use the widgets, which exist only once the form is built.
    buildForm();
    // Has to exist before on_resetMinbox_clicked() asks for the first range further down.
    range = std::make_unique<RangeProposal>();

    layerModel = new QStandardItemModel(this);
    // Highlighting rows does not choose layers: selectedLayers is built from the check marks.
    layers->setSelectionMode(QAbstractItemView::MultiSelection);

    std::vector<LayerDesc> descriptions;
    entry.desc.layerDescs(descriptions);
    // An index entry without layer descriptions can still stand for a single table. Its own layer
    // number, name and table then make up the one row of the list.
    if (descriptions.empty() && entry.sourceKind == "db" && !entry.tableName.empty() && entry.layer >= 0) {
        descriptions.emplace_back(static_cast<std::int8_t>(entry.layer), entry.Name, entry.tableName);
    }
    if (entry.useWorkArea) resetWorkArea->setEnabled(true);
    for (const LayerDesc& description : descriptions) {
        auto* item = new QStandardItem(QStringLiteral("Layer_%1").arg(static_cast<int>(description.layer)));
        item->setCheckable(true);
        item->setCheckState(Qt::Checked);
        // Kept in step with the check marks by hand, because onItemChanged() is not connected yet.
        selectedLayers.append(item->text());
        layerModel->appendRow(item);
    }

    SubFieldHeight->setValue(static_cast<double>(lastSubFieldHeight()) / 1000.0);
    SubFieldWidth->setValue(static_cast<double>(lastSubFieldWidth()) / 1000.0);
    // Replaces the 10 nm that buildForm() put in the box with the tolerance currently in force,
    // converted from picometres.
    DefaultDelta->setValue(static_cast<double>(defaultDelta()) / 1000.0);

    // Connected only once the rows are in place, so filling the list cannot set off a range
    // request for each layer.
    connect(layerModel, &QStandardItemModel::itemChanged, this, &ConvertParamWin::onItemChanged);
    connect(useMultiMainField, &QCheckBox::toggled, this, &ConvertParamWin::onUseMultiMainFieldToggled);
    layers->setModel(layerModel);

    // The button follows the selection, but the first range is requested by a direct call, which
    // does not depend on the button being enabled.
    resetMinbox->setEnabled(!selectedLayers.isEmpty());
    on_resetMinbox_clicked();

    // The source line contains database, layer-set and cell names. As plain text they appear as
    // written, where QLabel would otherwise interpret a name that looks like markup.
    cuttingSourceSummary->setTextFormat(Qt::PlainText);
    cuttingExecutionSummary->setTextFormat(Qt::PlainText);
    // From here on each change of these boxes refreshes the summary, whether typed by the user or
    // set by code such as on_resetWorkArea_clicked(). The call after the connections draws the
    // first summary.
    for (QDoubleSpinBox* box : {MainFieldStartX, MainFieldStartY, MainFieldWidth, MainFieldHeight, SubFieldWidth,
                                SubFieldHeight, DefaultDelta, SmallShapeThreshold}) {
        connect(box, &QDoubleSpinBox::valueChanged, this, &ConvertParamWin::updateCuttingSummary);
    }
    for (QSpinBox* box : {m_iMainFieldCountX, m_iMainFieldCountY, m_iSubFieldCountX, m_iSubFieldCountY}) {
        connect(box, &QSpinBox::valueChanged, this, &ConvertParamWin::updateCuttingSummary);
    }
    connect(useMultiMainField, &QCheckBox::toggled, this, &ConvertParamWin::updateCuttingSummary);
    updateCuttingSummary();

    // The result of a cut cannot be cut again. The tooltip gives the reason on the disabled
    // button, and on_ok_clicked() tests the same condition itself.
    if (entry.sourceKind == "cut_result") {
        ok->setEnabled(false);
        ok->setToolTip(QStringLiteral("切割结果不能再次切割"));
    }
}

// Creates and names the widgets and sets their fixed limits; values that depend on the entry are
// filled in by the constructor afterwards. A button's object name must match the middle part of
// its on_..._clicked() slot.
void ConvertParamWin::buildForm() {
    setObjectName(QStringLiteral("ConvertParamWin"));
    setWindowTitle(QStringLiteral("切割设置"));

    cuttingLayout = new QVBoxLayout(this);
    cuttingLayout->setObjectName(QStringLiteral("cuttingLayout"));
    cuttingLayout->setContentsMargins(20, 16, 20, 16);
    cuttingLayout->setSpacing(14);

    cuttingSourceSummary = new QLabel(this);
    cuttingSourceSummary->setObjectName(QStringLiteral("cuttingSourceSummary"));
    cuttingSourceSummary->setWordWrap(true);
    cuttingLayout->addWidget(cuttingSourceSummary);

    cuttingBodyLayout = new QHBoxLayout();
    cuttingBodyLayout->setObjectName(QStringLiteral("cuttingBodyLayout"));
    cuttingLayout->addLayout(cuttingBodyLayout);

    cuttingLayersGroup = new QGroupBox(QStringLiteral("切割图层"), this);
    cuttingLayersGroup->setObjectName(QStringLiteral("cuttingLayersGroup"));
    cuttingLayerListLayout = new QVBoxLayout(cuttingLayersGroup);
    cuttingLayerListLayout->setObjectName(QStringLiteral("cuttingLayerListLayout"));
    layers = new QListView(cuttingLayersGroup);
    layers->setObjectName(QStringLiteral("layers"));
    layers->setAccessibleName(QStringLiteral("切割图层"));
    cuttingLayerListLayout->addWidget(layers);
    cuttingBodyLayout->addWidget(cuttingLayersGroup, 1);

    cuttingSettingsLayout = new QVBoxLayout();
    cuttingSettingsLayout->setObjectName(QStringLiteral("cuttingSettingsLayout"));
    cuttingBodyLayout->addLayout(cuttingSettingsLayout, 4);

    groupBox = new QGroupBox(QStringLiteral("切割范围"), this);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    groupBoxLayout = new QGridLayout(groupBox);
    groupBoxLayout->setObjectName(QStringLiteral("groupBoxLayout"));
    // These limits reach far beyond what 64-bit picometres can hold, about 9.2e15 nm. The box
    // therefore does not guarantee a usable length; on_ok_clicked() does, by converting and
    // checking.
    MainFieldStartX = lengthBox(QStringLiteral("MainFieldStartX"), -1e26, 1e40, groupBox);
    MainFieldStartY = lengthBox(QStringLiteral("MainFieldStartY"), -1e58, 1e71, groupBox);
    MainFieldWidth = lengthBox(QStringLiteral("MainFieldWidth"), 0, 1e44, groupBox);
    MainFieldHeight = lengthBox(QStringLiteral("MainFieldHeight"), 0, 1e44, groupBox);
    groupBoxLayout->addWidget(
        buddyLabel(QStringLiteral("MainFieldStartXLabel"), QStringLiteral("起点 X"), MainFieldStartX, groupBox), 0, 0);
    groupBoxLayout->addWidget(MainFieldStartX, 0, 1);
    groupBoxLayout->addWidget(
        buddyLabel(QStringLiteral("MainFieldStartYLabel"), QStringLiteral("起点 Y"), MainFieldStartY, groupBox), 0, 2);
    groupBoxLayout->addWidget(MainFieldStartY, 0, 3);
    groupBoxLayout->addWidget(
        buddyLabel(QStringLiteral("MainFieldWidthLabel"), QStringLiteral("范围宽度"), MainFieldWidth, groupBox), 1, 0);
    groupBoxLayout->addWidget(MainFieldWidth, 1, 1);
    groupBoxLayout->addWidget(
        buddyLabel(QStringLiteral("MainFieldHeightLabel"), QStringLiteral("范围高度"), MainFieldHeight, groupBox), 1,
        2);
    groupBoxLayout->addWidget(MainFieldHeight, 1, 3);
    resetWorkArea = new QPushButton(QStringLiteral("使用工作区域"), groupBox);
    resetWorkArea->setObjectName(QStringLiteral("resetWorkArea"));
    // Stays off unless the constructor finds a work area in the entry.
    resetWorkArea->setEnabled(false);
    groupBoxLayout->addWidget(resetWorkArea, 2, 0, 1, 2);
    resetMinbox = new QPushButton(QStringLiteral("使用最小包围"), groupBox);
    resetMinbox->setObjectName(QStringLiteral("resetMinbox"));
    groupBoxLayout->addWidget(resetMinbox, 2, 2, 1, 2);
    cuttingSettingsLayout->addWidget(groupBox);

    cuttingGridGroup = new QGroupBox(QStringLiteral("主场与子场"), this);
    cuttingGridGroup->setObjectName(QStringLiteral("cuttingGridGroup"));
    cuttingGridGroupLayout = new QGridLayout(cuttingGridGroup);
    cuttingGridGroupLayout->setObjectName(QStringLiteral("cuttingGridGroupLayout"));
    useMultiMainField = new QCheckBox(QStringLiteral("按数量划分多个主场"), cuttingGridGroup);
    useMultiMainField->setObjectName(QStringLiteral("useMultiMainField"));
    cuttingGridGroupLayout->addWidget(useMultiMainField, 0, 0, 1, 4);
    SubFieldWidth = lengthBox(QStringLiteral("SubFieldWidth"), 0, 1e34, cuttingGridGroup);
    SubFieldHeight = lengthBox(QStringLiteral("SubFieldHeight"), 0, 1e33, cuttingGridGroup);
    // The counts start at one main field of 100 × 100 sub fields and cannot be edited until the
    // check box is set.
    m_iMainFieldCountX = countBox(QStringLiteral("m_iMainFieldCountX"), 1, cuttingGridGroup);
    m_iMainFieldCountY = countBox(QStringLiteral("m_iMainFieldCountY"), 1, cuttingGridGroup);
    m_iSubFieldCountX = countBox(QStringLiteral("m_iSubFieldCountX"), 100, cuttingGridGroup);
    m_iSubFieldCountY = countBox(QStringLiteral("m_iSubFieldCountY"), 100, cuttingGridGroup);
    // One row for each caption and box pair. The column is the caption's; the box goes one to the
    // right, so a pair at column 2 fills columns 2 and 3.
    const struct {
        const char* labelName;
        const char* text;
        QWidget* box;
        int row;
        int column;
    } gridCells[] = {
        {"SubFieldWidthLabel", "子场宽度", SubFieldWidth, 1, 0},
        {"SubFieldHeightLabel", "子场高度", SubFieldHeight, 1, 2},
        {"m_iMainFieldCountXLabel", "主场数 X", m_iMainFieldCountX, 2, 0},
        {"m_iMainFieldCountYLabel", "主场数 Y", m_iMainFieldCountY, 2, 2},
        {"m_iSubFieldCountXLabel", "每主场子场数 X", m_iSubFieldCountX, 3, 0},
        {"m_iSubFieldCountYLabel", "每主场子场数 Y", m_iSubFieldCountY, 3, 2},
    };
    for (const auto& cell : gridCells) {
        cuttingGridGroupLayout->addWidget(buddyLabel(QString::fromLatin1(cell.labelName),
                                                     QString::fromUtf8(cell.text), cell.box, cuttingGridGroup),
                                          cell.row, cell.column);
        cuttingGridGroupLayout->addWidget(cell.box, cell.row, cell.column + 1);
    }
    cuttingSettingsLayout->addWidget(cuttingGridGroup);

    smallShapeGroup = new QGroupBox(QStringLiteral("曲线与细小图形"), this);
    smallShapeGroup->setObjectName(QStringLiteral("smallShapeGroup"));
    smallShapeGroupLayout = new QGridLayout(smallShapeGroup);
    smallShapeGroupLayout->setObjectName(QStringLiteral("smallShapeGroupLayout"));
    DefaultDelta = lengthBox(QStringLiteral("DefaultDelta"), 0.001, 1e71, smallShapeGroup);
    DefaultDelta->setValue(10);
    // The upper limit is 4294967295 pm, the largest unsigned 32-bit value. on_ok_clicked() repeats
    // the same limits in picometres, so the two places must change together.
    SmallShapeThreshold = lengthBox(QStringLiteral("SmallShapeThreshold"), 0.001, 4294967.295, smallShapeGroup);
    SmallShapeThreshold->setValue(10);
    smallShapeGroupLayout->addWidget(
        buddyLabel(QStringLiteral("DefaultDeltaLabel"), QStringLiteral("曲线离散精度"), DefaultDelta, smallShapeGroup),
        0, 0);
    smallShapeGroupLayout->addWidget(DefaultDelta, 0, 1);
    smallShapeGroupLayout->addWidget(buddyLabel(QStringLiteral("SmallShapeThresholdLabel"),
                                                QStringLiteral("曝光最小尺寸"), SmallShapeThreshold, smallShapeGroup),
                                     0, 2);
    smallShapeGroupLayout->addWidget(SmallShapeThreshold, 0, 3);
    exposureLineWidthLabel = new QLabel(
        QStringLiteral("曲线精度控制离散；尺寸低于曝光阈值的细小面可转为线，线宽取实际尺寸。"), smallShapeGroup);
    exposureLineWidthLabel->setObjectName(QStringLiteral("exposureLineWidthLabel"));
    exposureLineWidthLabel->setWordWrap(true);
    smallShapeGroupLayout->addWidget(exposureLineWidthLabel, 1, 0, 1, 4);
    cuttingSettingsLayout->addWidget(smallShapeGroup);

    cuttingExecutionSummary = new QLabel(this);
    cuttingExecutionSummary->setObjectName(QStringLiteral("cuttingExecutionSummary"));
    cuttingExecutionSummary->setWordWrap(true);
    cuttingLayout->addWidget(cuttingExecutionSummary);

    cuttingButtonsLayout = new QHBoxLayout();
    cuttingButtonsLayout->setObjectName(QStringLiteral("cuttingButtonsLayout"));
    advance = new QPushButton(QStringLiteral("高级参数…"), this);
    advance->setObjectName(QStringLiteral("advance"));
    cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    ok = new QPushButton(QStringLiteral("开始切割"), this);
    ok->setObjectName(QStringLiteral("ok"));
    cuttingButtonsLayout->addWidget(advance);
    cuttingButtonsLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    cuttingButtonsLayout->addWidget(cancel);
    cuttingButtonsLayout->addWidget(ok);
    cuttingLayout->addLayout(cuttingButtonsLayout);

    // Connects the on_..._clicked() slots to the buttons by object name, so it must come after all
    // of them are created and named. Slots whose names do not follow that pattern, such as
    // onItemChanged(), are connected by hand in the constructor.
    QMetaObject::connectSlotsByName(this);
}

// The supplier is called at once, so it must be callable when it is passed in. The answer is kept
// as a snapshot of the source at this moment: its message, cell name, page identity and signature.
// An empty message counts as a clean preflight.
void ConvertParamWin::setCuttingSourceSupplier(CuttingSourceSupplier supplier_) {
    supplier = std::move(supplier_);
    const CuttingSourceContext context = supplier();
    supplierInstalled = true;
    preflightClean = context.message.isEmpty();
    installMessage = context.message;
    installCellName = context.cellName;
    installPageIdentity = context.pageIdentity;
    installSignature = sourceSignature(context.cellName);
    // The summary prefers the cell name just received to the one in the entry, so it has to be
    // drawn again.
    updateCuttingSummary();
}

// The advanced dialog writes straight into this dialog's block when its own OK is pressed, not
// when this one is accepted. The summary is redrawn in either case, because it shows the
// reverse-tone option.
void ConvertParamWin::on_advance_clicked() {
    ConvertAdvanceParam dialog(block, this);
    dialog.setWindowTitle(QStringLiteral("切割高级参数"));
    dialog.exec();
    updateCuttingSummary();
}

// Puts the entry's stored range back into the boxes, from picometres to nanometres. Nothing
// reaches the block until OK.
void ConvertParamWin::on_resetWorkArea_clicked() {
    MainFieldHeight->setValue(static_cast<double>(entry.MainFieldHeight) / 1000.0);
    MainFieldWidth->setValue(static_cast<double>(entry.MainFieldWidth) / 1000.0);
    MainFieldStartX->setValue(static_cast<double>(entry.MainFieldStartX) / 1000.0);
    MainFieldStartY->setValue(static_cast<double>(entry.MainFieldStartY) / 1000.0);
}

// Serves the button, the constructor and onItemChanged() alike, so a click asks for the range in
// the same way as a change of layers.
void ConvertParamWin::on_resetMinbox_clicked() { proposeRange(); }

void ConvertParamWin::on_cancel_clicked() { close(); }

// Blocks until the user dismisses the message. It neither closes the dialog nor touches accepted,
// so callers must return themselves, and the user can correct the input and try again.
void ConvertParamWin::refuse(const QString& text) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("警告"), text, QMessageBox::Ok, this);
    box.exec();
}

// Checks the input and fills the block step by step. A later check may refuse after some fields
// are already written, so the block counts as complete only when accepted is set, which happens
// last.
void ConvertParamWin::on_ok_clicked() {
    if (entry.sourceKind == "cut_result") {
        accepted = false;
        errorText = QStringLiteral("切割结果不能再次切割。");
        return;
    }
    // The range is not in yet: this OK is carried out once it is, over the
    // range the dialog proposes, as it would have been had the range come at
    // once.
    if (isRangePending()) {
        freezeForDeferredOk(true);
        return;
    }
    if (selectedLayers.isEmpty()) {
        refuse(kNoLayer);
        return;
    }

    // Pairs each box with the block field it fills, so all seven lengths go through the same
    // conversion and the same refusal.
    const struct {
        QDoubleSpinBox* box;
        std::int64_t* field;
    } lengths[] = {
        {MainFieldHeight, &block.MainFieldHeight}, {MainFieldWidth, &block.MainFieldWidth},
        {MainFieldStartX, &block.MainFieldStartX}, {MainFieldStartY, &block.MainFieldStartY},
        {SubFieldHeight, &block.SubFieldHeight},   {SubFieldWidth, &block.SubFieldWidth},
        {SmallShapeThreshold, &block.SmallShapeThreshold},
    };
    for (const auto& length : lengths) {
        // Turns nanometres into whole picometres, so 100000 becomes 100000000. No value means that
        // the length cannot be used.
        const std::optional<std::int64_t> pm = nanometresToPm(length.box->value());
        if (!pm) {
            refuse(kLengthOutOfRange);
            return;
        }
        *length.field = *pm;
    }
    if (block.SmallShapeThreshold < 1 || block.SmallShapeThreshold > 4294967295LL) {
        refuse(kLengthOutOfRange);
        return;
    }
    // The curve tolerance is not a field of this block. It waits in a local variable until every
    // check has passed, so a refused OK leaves the shared default alone.
    const std::optional<std::int64_t> delta = nanometresToPm(DefaultDelta->value());
    if (!delta || *delta < 1) {
        refuse(kLengthOutOfRange);
        return;
    }
    // A range whose end leaves int64 would give tasks bounds that cannot be
    // represented.
    const auto endFits = [](std::int64_t start, std::int64_t extent) {
        // The sum is made in 128 bits, so the test cannot overflow itself: a start of 9e18 and an
        // extent of 1e18 give 1e19, above the int64 limit of about 9.22e18, and are refused.
        const __int128 end = static_cast<__int128>(start) + extent;
        return end >= std::numeric_limits<std::int64_t>::min() && end <= std::numeric_limits<std::int64_t>::max();
    };
    if (!endFits(block.MainFieldStartX, block.MainFieldWidth) ||
        !endFits(block.MainFieldStartY, block.MainFieldHeight)) {
        refuse(kLengthOutOfRange);
        return;
    }

    if (useMultiMainField->isChecked()) {
        // The fields are 16 bits wide: a larger count would wrap into a
        // silently different grid.
        const auto valid = [](const QSpinBox* box) { return box->value() >= 1 && box->value() <= kMaxFieldCount; };
        if (!valid(m_iMainFieldCountX) || !valid(m_iMainFieldCountY) || !valid(m_iSubFieldCountX) ||
            !valid(m_iSubFieldCountY)) {
            refuse(kBadFieldCount);
            return;
        }
        block.m_iMainFieldCountX = static_cast<std::int16_t>(m_iMainFieldCountX->value());
        block.m_iMainFieldCountY = static_cast<std::int16_t>(m_iMainFieldCountY->value());
        block.m_iSubFieldCountX = static_cast<std::int16_t>(m_iSubFieldCountX->value());
        block.m_iSubFieldCountY = static_cast<std::int16_t>(m_iSubFieldCountY->value());
        // By count, the sizes follow from the range and replace those read from the boxes. Each
        // division drops its remainder: 100000000 pm over 3 main fields is 33333333, and over 100
        // sub fields 333333 pm.
        block.SubFieldHeight = block.MainFieldHeight / block.m_iMainFieldCountY / block.m_iSubFieldCountY;
        block.SubFieldWidth = block.MainFieldWidth / block.m_iMainFieldCountX / block.m_iSubFieldCountX;
        // A range smaller than the number of fields divides down to 0: 50 pm over 100 sub fields,
        // for example.
        if (block.SubFieldHeight == 0 || block.SubFieldWidth == 0) {
            refuse(kBadSubFieldSize);
            return;
        }
    } else {
        block.m_iMainFieldCountX = saturatedCount(m_iMainFieldCountX->value());
        block.m_iMainFieldCountY = saturatedCount(m_iMainFieldCountY->value());
        block.m_iSubFieldCountX = saturatedCount(m_iSubFieldCountX->value());
        block.m_iSubFieldCountY = saturatedCount(m_iSubFieldCountY->value());
        // Must stay ahead of the divisions below, which would otherwise divide by zero.
        if (block.SubFieldWidth == 0 || block.SubFieldHeight == 0) {
            refuse(kBadSubFieldSize);
            return;
        }
        block.m_iMainFieldCountX = 1;
        block.m_iMainFieldCountY = 1;
        // By size, there is a single main field and the count is the number of whole sub fields
        // that fit: a range of 250 µm with sub fields of 100 µm gives 2.
        block.m_iSubFieldCountX = saturatedCount(block.MainFieldWidth / block.SubFieldWidth);
        block.m_iSubFieldCountY = saturatedCount(block.MainFieldHeight / block.SubFieldHeight);
    }

    subFieldsByCount = useMultiMainField->isChecked();
    // Stores the sizes in force, which are the derived ones when the grid was given by count.
    setLastSubFieldSize(block.SubFieldHeight, block.SubFieldWidth);
    setDefaultDelta(static_cast<std::uint64_t>(*delta));
    // Needed because close() ends a QDialog as a rejection: this flag, not the dialog's result
    // code, tells an accepted cut from a cancelled one.
    accepted = true;
    close();
}

// Rebuilds the selection from all rows instead of adding or removing the changed one, so it keeps
// the order of the list whatever the order of clicks. With no layer checked no range is requested:
// the boxes keep their values and the button goes off.
void ConvertParamWin::onItemChanged(QStandardItem* item) {
    if (item == nullptr || !item->isCheckable()) return;
    selectedLayers.clear();
    for (int row = 0; row < layerModel->rowCount(); ++row) {
        const QStandardItem* each = layerModel->item(row);
        if (each != nullptr && each->checkState() == Qt::Checked) selectedLayers.append(each->text());
    }
    if (!selectedLayers.isEmpty()) {
        resetMinbox->setEnabled(true);
        on_resetMinbox_clicked();
    } else {
        resetMinbox->setEnabled(false);
    }
    updateCuttingSummary();
}

// Only one description of the grid can be edited at a time, counts or sizes; the other stays
// visible but disabled.
void ConvertParamWin::onUseMultiMainFieldToggled(bool checked) {
    for (QSpinBox* box : {m_iMainFieldCountX, m_iMainFieldCountY, m_iSubFieldCountX, m_iSubFieldCountY}) {
        box->setEnabled(checked);
    }
    SubFieldWidth->setEnabled(!checked);
    SubFieldHeight->setEnabled(!checked);
}

void ConvertParamWin::updateCuttingSummary() {
    // The cell reported by the source supplier comes first, then the one in the entry; with
    // neither, the text says that none is given.
    const QString cell =
        QString::fromStdString(!installCellName.empty() ? installCellName : entry.sourceCellName);
    // Passing all names to one arg() call fills the places in a single pass, so a "%1" inside a
    // database name is not taken for a placeholder. The name shown is the caller's, which may
    // differ from the one the tables carry.
    cuttingSourceSummary->setText(QStringLiteral("切割对象：%1 · %2 · Cell %3")
                                      .arg(databaseName, shownLayerSetName,
                                           cell.isEmpty() ? QStringLiteral("未指定") : cell));
    QString grid;
    if (useMultiMainField->isChecked()) {
        grid = QStringLiteral("主场 %1 × %2；每主场子场 %3 × %4")
                   .arg(m_iMainFieldCountX->value())
                   .arg(m_iMainFieldCountY->value())
                   .arg(m_iSubFieldCountX->value())
                   .arg(m_iSubFieldCountY->value());
    } else {
        // By size, the summary repeats the two sub-field boxes in µm; by count, it shows the four
        // counts and not the size that follows from them.
        grid = QStringLiteral("单主场；子场 %1 × %2 µm")
                   .arg(nanometresAsMicronText(SubFieldWidth->value()),
                        nanometresAsMicronText(SubFieldHeight->value()));
    }
    // Built from the boxes as they stand, before any check, so it can describe input that OK would
    // refuse. Only the reverse-tone note comes from the block, and it is left out when the option
    // is off.
    cuttingExecutionSummary->setText(
        QStringLiteral("%1 个图层 · 范围 %2 × %3 µm · %4%5\n切割结果另存，之后可对比原图或导出 EDB。")
            .arg(QString::number(selectedLayers.size()), nanometresAsMicronText(MainFieldWidth->value()),
                 nanometresAsMicronText(MainFieldHeight->value()), grid,
                 block.m_bReverseTone ? QStringLiteral(" · 黑白翻转") : QString()));
}
