#pragma once

// Fixtures of the property toolbox tests: the kinds of tab the toolbox
// distinguishes, and a script that answers the menus and dialogs a command
// opens (menus by action text, dialogs by type and button), one step per
// widget, in order. Widgets beyond the script are closed or rejected, so a
// test never hangs on an unexpected question.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CellTreeTestSupport.h"
#include "SelectedPropertyFixtures.h"
#include "display/GdsPreviewIndexEntry.h"
#include "panels/PropertyToolBox.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace toolboxtest {

// One entry of a menu as the user sees it: "-" for a separator.
struct MenuEntry {
    QString text;
    bool enabled = false;
    QString toolTip;

    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
    friend void PrintTo(const MenuEntry& entry, std::ostream* out) {
        *out << "{" << entry.text.toStdString() << ", " << (entry.enabled ? "enabled" : "disabled") << ", \""
             << entry.toolTip.toStdString() << "\"}";
    }
};

inline std::vector<MenuEntry> entriesOf(const QMenu& menu) {
    std::vector<MenuEntry> out;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            out.push_back({QStringLiteral("-"), false, {}});
        } else {
            // QAction answers its text as tooltip when none is set.
            out.push_back({action->text(), action->isEnabled(),
                           action->toolTip() == action->text() ? QString() : action->toolTip()});
        }
    }
    return out;
}

class ModalScript : public QObject {
public:
    using Step = std::function<void(QWidget&)>;

    explicit ModalScript(std::vector<Step> steps = {}) : steps_(std::move(steps)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

    // "<class>|<title or first action>" of every widget met, in order.
    std::vector<QString> seen;
    std::size_t stepsRun() const { return next_; }

private:
    void poll() {
        QWidget* widget = QApplication::activePopupWidget();
        if (widget == nullptr) widget = QApplication::activeModalWidget();
        if (widget == nullptr || widget == last_.data() || !widget->isVisible()) return;
        last_ = widget;
        seen.push_back(QString::fromLatin1(widget->metaObject()->className()) + "|" + widget->windowTitle());
        // Steps run from the event loop, not from this timer's slot: a step
        // that opens the next dialog runs a nested loop, in which a timer
        // whose slot is still running never fires again.
        QPointer<QWidget> target(widget);
        if (next_ < steps_.size()) {
            const Step step = steps_[next_++];
            QTimer::singleShot(0, this, [target, step] {
                if (!target.isNull()) step(*target);
            });
            return;
        }
        QTimer::singleShot(0, this, [target] {
            if (target.isNull()) return;
            if (auto* dialog = qobject_cast<QDialog*>(target.data())) {
                dialog->reject();
            } else {
                target->close();
            }
        });
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    QPointer<QWidget> last_;
    QTimer timer_;
};

// Records the menu's entries, then chooses `text` (empty: closes the menu).
inline ModalScript::Step menu(std::vector<MenuEntry>* entries, const QString& text = {}) {
    return [entries, text](QWidget& widget) {
        auto* m = qobject_cast<QMenu*>(&widget);
        ASSERT_NE(m, nullptr) << widget.metaObject()->className();
        if (entries != nullptr) *entries = entriesOf(*m);
        for (QAction* action : m->actions()) {
            if (!text.isEmpty() && action->text() == text && action->isEnabled()) {
                m->setActiveAction(action);
                QTest::keyClick(m, Qt::Key_Return);
                return;
            }
        }
        m->close();
    };
}

// Answers a text or item input dialog: the text/item chosen, or Cancel
// (accept false). Records the offered items and the preselected text.
struct InputSeen {
    QString title;
    QString label;
    QStringList items;
    QString initial;
};
inline ModalScript::Step input(const QString& value, bool accept = true, InputSeen* seen = nullptr) {
    return [value, accept, seen](QWidget& widget) {
        auto* dialog = qobject_cast<QInputDialog*>(&widget);
        ASSERT_NE(dialog, nullptr) << widget.metaObject()->className();
        if (seen != nullptr) *seen = {dialog->windowTitle(), dialog->labelText(), dialog->comboBoxItems(),
                                      dialog->textValue()};
        if (!accept) {
            dialog->reject();
            return;
        }
        dialog->setTextValue(value);
        dialog->accept();
    };
}

// The transform dialog: six spin boxes in the order m11 m12 m21 m22 dx dy.
struct TransformSeen {
    QString title;
    std::vector<QString> labels;
    std::array<double, 6> values{};
    int decimals = -1;
    double minimum = 0;
    double maximum = 0;
};
inline ModalScript::Step transform(const std::array<double, 6>* values, bool accept = true,
                                   TransformSeen* seen = nullptr) {
    return [values, accept, seen](QWidget& widget) {
        auto* dialog = qobject_cast<QDialog*>(&widget);
        ASSERT_NE(dialog, nullptr) << widget.metaObject()->className();
        const QList<QDoubleSpinBox*> boxes = dialog->findChildren<QDoubleSpinBox*>();
        ASSERT_EQ(boxes.size(), 6);
        if (seen != nullptr) {
            seen->title = dialog->windowTitle();
            for (QLabel* label : dialog->findChildren<QLabel*>()) seen->labels.push_back(label->text());
            for (int i = 0; i < 6; ++i) seen->values[static_cast<std::size_t>(i)] = boxes[i]->value();
            seen->decimals = boxes[0]->decimals();
            seen->minimum = boxes[0]->minimum();
            seen->maximum = boxes[0]->maximum();
        }
        if (values != nullptr) {
            for (int i = 0; i < 6; ++i) boxes[i]->setValue((*values)[static_cast<std::size_t>(i)]);
        }
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        buttons->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    };
}

// A message box: records "title|text" and presses OK.
inline ModalScript::Step message(QString* text) {
    return [text](QWidget& widget) {
        auto* box = qobject_cast<QMessageBox*>(&widget);
        ASSERT_NE(box, nullptr) << widget.metaObject()->className();
        if (text != nullptr) *text = box->windowTitle() + "|" + box->text();
        box->button(QMessageBox::Ok)->click();
    };
}

// Runs the toolbox's Cell tree menu on the row showing `rowText` (empty: no
// current row) under the script.
inline void openCellMenu(PropertyToolBox& toolbox, const QString& rowText) {
    QTreeView* tree = toolbox.cellTree();
    if (!rowText.isEmpty()) {
        const QModelIndex row = celltest::findRow(*tree->model(), rowText);
        ASSERT_TRUE(row.isValid()) << rowText.toStdString();
        tree->setCurrentIndex(row);
    } else {
        tree->setCurrentIndex({});
    }
    toolbox.showCellTreeMenu(QPoint(4, 4));
}

// TOP with one bound square and an empty Cell A; TOP places A (id 7) when
// asked. A holds no shape, so every shape keeps one source identity.
inline DisplayDocument cellDocument(bool withPlacement, bool withA = true) {
    DisplayDocument document = paneltest::boundDocument({{"t", 1, 1, "TOP"}});
    if (withA) {
        EXPECT_TRUE(document.addCell("A", ShapeSyncState::Synced));
    }
    if (withPlacement) {
        DisplayInstance instance;
        instance.id = 7;
        instance.parentCellName = "TOP";
        instance.targetCellName = "A";
        instance.syncState = ShapeSyncState::Synced;
        EXPECT_TRUE(document.addInstance(instance));
    }
    return document;
}

inline DBIndexEntry dbEntry(const std::string& kind = "db") {
    DBIndexEntry entry;
    entry.sourceKind = kind;
    entry.sourceCellName = "TOP";
    entry.coordinateUnitPm = 1000;
    return entry;
}

// A legacy-canvas tab of database `name`, table "t", showing `document`.
inline std::unique_ptr<ShapeDrawDialog> legacyTab(const QString& name, const DisplayDocument& document,
                                                  Multilayers* layers = nullptr) {
    tabtest::app();
    auto tab = std::make_unique<ShapeDrawDialog>(dbEntry(), layers, name, "t", 1, nullptr);
    tab->setDocument(document);
    return tab;
}

// A persistent tab of kind "db" showing `document` (the canvas takes it).
inline std::unique_ptr<ShapeDrawDialog> persistentTab(const std::filesystem::path& database, const DisplayDocument& document,
                                                      const QString& name) {
    return paneltest::tabShowing(database, document, name);
}

}  // namespace toolboxtest
