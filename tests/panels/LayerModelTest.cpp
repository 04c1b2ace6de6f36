// The layer table: check boxes, colours and the single-row move drag.
#include <gtest/gtest.h>

#include <QDataStream>
#include <QDropEvent>
#include <QHeaderView>
#include <QIODevice>
#include <QMimeData>
#include <QSignalSpy>
#include <QTableView>

#include <memory>

#include "PanelsTestSupport.h"
#include "panels/LayerModel.h"

namespace {

using paneltest::SignalLog;

// Encodes the row numbers as the model's drag data does: four big-endian bytes per integer, so {1,
// 2} makes eight bytes.
QByteArray payload(std::initializer_list<qint32> values) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::BigEndian);
    for (qint32 v : values) stream << v;
    return bytes;
}

// Wraps raw bytes as drag data without asking the model, so that tests can offer payloads and
// types that mimeData would not produce.
std::unique_ptr<QMimeData> rowData(const QByteArray& bytes, const char* type = LayerModel::kMimeType) {
    auto mime = std::make_unique<QMimeData>();
    mime->setData(QString::fromLatin1(type), bytes);
    return mime;
}

// Three layers whose numbers 3, 7, 1 differ from their row indexes and are unsorted, so a wrong
// move shows up in numbers(). L3 is visible and editable, L7 visible but locked, L1 hidden.
class LayerTable : public testing::Test {
protected:
    void SetUp() override {
        paneltest::app();
        model.appendLayer("L3", QColor(Qt::red), true, true, 3);
        model.appendLayer("L7", QColor(Qt::green), true, false, 7);
        model.appendLayer("L1", QColor(Qt::blue), false, false, 1);
        // Each handler also writes a word into the shared log, which lets a test compare the layer
        // signals with dataChanged and rowsMoved in one sequence.
        QObject::connect(&model, &LayerModel::layerVisibilityChanged, [this](const Layer& layer) {
            changes.push_back(layer);
            log.events.push_back("layer");
        });
        QObject::connect(&model, &LayerModel::layerOrderChanged, [this](const QStringList& ids) {
            orders.push_back(ids);
            log.events.push_back("order");
        });
    }
    // The layer numbers from the top row down, as a short form of the current order.
    std::vector<int> numbers() const {
        std::vector<int> result;
        for (const Layer& l : model.layers()) result.push_back(l.number);
        return result;
    }

    // Declared before the tester and the log, which hold its address: members are destroyed in
    // reverse order, so both are gone before the model is.
    LayerModel model;
    // Aborts the run as soon as the model breaks the item model contract, for instance with wrong
    // begin and end calls around a move.
    std::unique_ptr<QAbstractItemModelTester> tester = paneltest::fatalTester(&model);
    SignalLog log{&model};
    std::vector<Layer> changes;
    std::vector<QStringList> orders;
};

TEST_F(LayerTable, ShowsRowsAndHeaders) {
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.columnCount(), 4);
    const char* headers[] = {"图层", "可见", "可编辑", "颜色"};
    for (int s = 0; s < 4; ++s) EXPECT_EQ(model.headerData(s, Qt::Horizontal).toString(), QString::fromUtf8(headers[s]));
    // Sections 0 to 3 exist, so 4 is the first one past the end.
    EXPECT_FALSE(model.headerData(4, Qt::Horizontal).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
    EXPECT_EQ(model.index(0, 0).data().toString(), "L3");
    EXPECT_EQ(model.index(0, 1).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(model.index(1, 2).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(model.index(2, 3).data(Qt::EditRole).value<QColor>(), QColor(Qt::blue));
    // The "可编辑" cell of a hidden layer is greyed; on a visible layer the role stays unset and the
    // view uses its own colour.
    EXPECT_EQ(model.index(2, 2).data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::gray));
    EXPECT_FALSE(model.index(0, 2).data(Qt::ForegroundRole).isValid());
    EXPECT_FALSE(model.index(0, 0).data(Qt::CheckStateRole).isValid());
    // The invalid index stands for the empty area of the view, which has to accept drops for a row
    // to be moved to the end.
    EXPECT_EQ(model.flags(QModelIndex()), Qt::ItemIsDropEnabled);
    EXPECT_TRUE(model.flags(model.index(0, 2)).testFlag(Qt::ItemIsUserCheckable));
    // Hiding L1 takes away its "可编辑" check box, while its colour can still be edited and its row
    // still dragged.
    EXPECT_FALSE(model.flags(model.index(2, 2)).testFlag(Qt::ItemIsUserCheckable));
    EXPECT_TRUE(model.flags(model.index(2, 3)).testFlag(Qt::ItemIsEditable));
    EXPECT_TRUE(model.flags(model.index(2, 0)).testFlag(Qt::ItemIsDragEnabled));
    EXPECT_EQ(model.supportedDropActions(), Qt::MoveAction);
    EXPECT_EQ(model.supportedDragActions(), Qt::MoveAction);
    EXPECT_TRUE(changes.empty()) << "appending is no layer change";
    model.clear();
    EXPECT_EQ(model.rowCount(), 0);
}

// A hidden layer cannot stay editable, so one click changes two flags. Listeners get one signal
// with both already cleared, and the view is told afterwards.
TEST_F(LayerTable, UncheckingVisibleClearsBothInOneSignalBeforeDataChanged) {
    ASSERT_TRUE(model.setData(model.index(0, 1), Qt::Unchecked, Qt::CheckStateRole));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].number, 3);
    EXPECT_FALSE(changes[0].visible);
    EXPECT_FALSE(changes[0].editable);
    EXPECT_EQ(changes[0].color, QColor(Qt::red));
    // The range runs from column 0 to column 2 of row 0, so the cell whose check box and text
    // colour depend on visibility is repainted too.
    EXPECT_EQ(log.events, (std::vector<std::string>{"layer", "changed 0 0 0 2"}));
    EXPECT_EQ(model.index(0, 2).data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::gray));
    EXPECT_FALSE(model.flags(model.index(0, 2)).testFlag(Qt::ItemIsUserCheckable));

    // "可编辑" on the hidden layer: answered true, nothing stored, no signal.
    log.events.clear();
    EXPECT_TRUE(model.setData(model.index(0, 2), Qt::Checked, Qt::CheckStateRole));
    EXPECT_FALSE(model.layers()[0].editable);
    EXPECT_EQ(changes.size(), 1u);
    // dataChanged still goes out over the same three columns, so a view shows the stored value
    // again.
    EXPECT_EQ(log.events, (std::vector<std::string>{"changed 0 0 0 2"}));

    // Editable on a visible layer, and partially checked counts as off.
    ASSERT_TRUE(model.setData(model.index(1, 2), Qt::Checked, Qt::CheckStateRole));
    EXPECT_TRUE(changes.back().editable);
    // L7 was made editable just above, so this also shows that a partial check clears a flag that
    // was really set.
    ASSERT_TRUE(model.setData(model.index(1, 1), Qt::PartiallyChecked, Qt::CheckStateRole));
    EXPECT_FALSE(changes.back().visible);
    EXPECT_FALSE(changes.back().editable);
    // The name column takes no edits, and an invalid index is refused.
    EXPECT_FALSE(model.setData(model.index(1, 0), "x", Qt::EditRole));
    EXPECT_FALSE(model.setData(QModelIndex(), Qt::Checked, Qt::CheckStateRole));
}

TEST_F(LayerTable, ColourTextsConvertAndSignalFirst) {
    ASSERT_TRUE(model.setData(model.index(1, 3), QStringLiteral("#80ff0000"), Qt::EditRole));
    // The text has the form #AARRGGBB: 80 is the alpha (128 of 255), ff the red, and green and
    // blue are 0.
    EXPECT_EQ(changes.back().color, QColor::fromRgb(255, 0, 0, 0x80));
    EXPECT_TRUE(changes.back().visible) << "flags unchanged";
    EXPECT_FALSE(changes.back().editable);
    // A colour touches column 3 alone, so the range is a single cell.
    EXPECT_EQ(log.events, (std::vector<std::string>{"layer", "changed 1 3 1 3"}));
    ASSERT_TRUE(model.setData(model.index(1, 3), QStringLiteral("red"), Qt::EditRole));
    EXPECT_EQ(model.index(1, 3).data().value<QColor>(), QColor(Qt::red));
    // Refused because of the role, although the value is a valid colour.
    EXPECT_FALSE(model.setData(model.index(1, 3), QColor(Qt::red), Qt::DisplayRole));
}

TEST_F(LayerTable, DropsMoveOneRowOrRefuse) {
    // Row 0 to the empty area: the end.
    std::unique_ptr<QMimeData> first(model.mimeData({model.index(0, 0), model.index(0, 1), model.index(0, 2),
                                                     model.index(0, 3)}));
    // Four indexes of the same row count as one row, as when a view selects whole rows, and yield
    // a single integer.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->data(LayerModel::kMimeType), payload({0}));
    // Row -1 with an invalid parent is how a view reports the empty area: 3, 7, 1 becomes 7, 1, 3.
    ASSERT_TRUE(model.dropMimeData(first.get(), Qt::MoveAction, -1, -1, QModelIndex()));
    EXPECT_EQ(numbers(), (std::vector<int>{7, 1, 3}));
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0], (QStringList{"7", "1", "3"}));
    EXPECT_EQ(log.events, (std::vector<std::string>{"moved", "order"}));

    // Back to 3, 7, 1 for the table below. orders keeps its one entry, so its size afterwards
    // shows that no refused drop signalled a new order.
    model.clear();
    model.appendLayer("L3", {}, true, true, 3);
    model.appendLayer("L7", {}, true, true, 7);
    model.appendLayer("L1", {}, true, true, 1);
    // accepted is the expected return value, not whether a row moves: the ignore action answers
    // true and still leaves the order alone.
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* type;
        Qt::DropAction action;
        int row;
        bool accepted;
    };
    // A target is the row to insert before, counted before the move. Row 1 at target 2 or 1 would
    // land where it already is; with three rows 3 is the end and 4 lies beyond it. The payload
    // must hold exactly one integer from 0 to 2.
    const Case refusals[] = {
        {"row 1 at target 2", payload({1}), LayerModel::kMimeType, Qt::MoveAction, 2, false},
        {"row 1 onto itself", payload({1}), LayerModel::kMimeType, Qt::MoveAction, 1, false},
        {"second integer", payload({1, 2}), LayerModel::kMimeType, Qt::MoveAction, 0, false},
        {"negative row", payload({-1}), LayerModel::kMimeType, Qt::MoveAction, 0, false},
        {"row equal to the count", payload({3}), LayerModel::kMimeType, Qt::MoveAction, 0, false},
        {"short payload", QByteArray("\0\0", 2), LayerModel::kMimeType, Qt::MoveAction, 0, false},
        {"copy action", payload({2}), LayerModel::kMimeType, Qt::CopyAction, 0, false},
        {"other MIME type", payload({2}), "text/plain", Qt::MoveAction, 0, false},
        {"target beyond the end", payload({0}), LayerModel::kMimeType, Qt::MoveAction, 4, false},
        {"ignore action", payload({2}), LayerModel::kMimeType, Qt::IgnoreAction, 0, true},
    };
    for (const Case& c : refusals) {
        const std::unique_ptr<QMimeData> mime = rowData(c.bytes, c.type);
        EXPECT_EQ(model.dropMimeData(mime.get(), c.action, c.row, 0, QModelIndex()), c.accepted) << c.name;
        EXPECT_EQ(numbers(), (std::vector<int>{3, 7, 1})) << c.name;
    }
    EXPECT_EQ(orders.size(), 1u);

    const std::unique_ptr<QMimeData> last = rowData(payload({2}));
    // Row 2 inserted before row 0: 3, 7, 1 becomes 1, 3, 7.
    ASSERT_TRUE(model.dropMimeData(last.get(), Qt::MoveAction, 0, 0, QModelIndex()));
    EXPECT_EQ(numbers(), (std::vector<int>{1, 3, 7}));
    EXPECT_EQ(orders.back(), (QStringList{"1", "3", "7"}));

    // Only single rows are dragged.
    EXPECT_EQ(model.mimeData({}), nullptr);
    // Two rows, or an invalid index among valid ones, give null, and a view starts no drag without
    // data.
    EXPECT_EQ(model.mimeData({model.index(0, 0), model.index(1, 0)}), nullptr);
    EXPECT_EQ(model.mimeData({model.index(0, 0), QModelIndex()}), nullptr);
    EXPECT_EQ(model.mimeTypes(), QStringList{LayerModel::kMimeType});

    // The removal a view asks for after a move drag removes nothing.
    EXPECT_FALSE(model.removeRows(0, 1));
    // dropMimeData has already moved the row, so carrying out the removal would lose a layer.
    EXPECT_EQ(model.rowCount(), 3);
}

// Sends the events through a QTableView, so the view itself works out the target row from the
// mouse position.
TEST_F(LayerTable, DropOnARealViewMovesTheRowAndKeepsTheCount) {
    QTableView view;
    view.setModel(&model);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setSelectionMode(QAbstractItemView::SingleSelection);
    // A synthesized drop has no drag source, which an internal-move view
    // ignores; the drop path below the check is the same.
    view.setDragDropMode(QAbstractItemView::DragDrop);
    view.setDefaultDropAction(Qt::MoveAction);
    view.setDropIndicatorShown(true);
    view.resize(400, 300);
    // Shown so that the rows are laid out before visualRect is asked for the last one.
    view.show();
    // Owned by the test through all three events, which hold a plain pointer to it.
    std::unique_ptr<QMimeData> mime(model.mimeData({model.index(0, 0)}));
    ASSERT_NE(mime, nullptr);
    const QRect target = view.visualRect(model.index(2, 0));
    const QPointF at(target.center().x(), target.bottom() + 40);  // the empty area below the last row
    QDragEnterEvent enter(at.toPoint(), Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    // Enter, move and drop go to the viewport in the order of a real drag, since the viewport is
    // what receives them in a scroll area.
    QApplication::sendEvent(view.viewport(), &enter);
    QDragMoveEvent move(at.toPoint(), Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    QDropEvent drop(at, Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(numbers(), (std::vector<int>{7, 1, 3}));
    // The row is moved, neither copied nor removed, so the count stays at three.
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(orders.size(), 1u);
}

}  // namespace
