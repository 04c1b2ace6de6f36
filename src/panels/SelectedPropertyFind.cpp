// Find by ID: the scope's tables, 查找 from the row to its shapes, and
// 上一个 and 下一个 over the rows the tab sorted on a worker. Until the tab
// has made what a find needs, the panel waits for it with the percentage
// and "取消" shown, the window turning.

#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "panels/SelectedProperty.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapeInstanceLookup.h"

std::vector<std::string> SelectedProperty::scopeTables(int mode) const {
    const QString cell = cellScope_->currentIndex() >= 0 ? cellScope_->currentData().toString() : QString();
    const int layer = layerScope_->currentIndex() >= 0 ? layerScope_->currentData().toInt() : -1;
    const std::string cellName = cell.toStdString();
    std::vector<std::string> tables;
    for (const GraphCatalogEntry& row : catalog_) {
        if (!cell.isEmpty() && cellName != row.cellName) continue;
        if (mode != 1 && layer >= 0 && layer != row.layer) continue;
        tables.push_back(row.tableName);
    }
    return tables;
}

bool SelectedProperty::awaitShapeLookup(ShapeDrawDialog* tab, const std::function<bool()>& ready) {
    if (ready()) return true;
    const QPointer<ShapeDrawDialog> waitingFor(tab);
    // Refreshes wait, so the scope lists stay what the find was asked for.
    const bool wasLoading = loading_;
    loading_ = true;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    busyCancel_ = cancelled;
    bool done = false;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (cancelled->load() || !waitingFor || registry_->activeDialog().data() != waitingFor.data()) {
            loop.quit();
        } else if (ready()) {
            done = true;
            loop.quit();
        } else {
            saveProgress_->setValue(waitingFor->shapeLookup().percent());
        }
    });
    poll.start();
    if (!waitBusy(loop)) return false;
    busyCancel_.reset();
    loading_ = wasLoading;
    // Nobody waits for it any more: it stops and frees its core.
    if (!done && cancelled->load() && waitingFor) waitingFor->shapeLookup().cancel();
    return done;
}

void SelectedProperty::findShapeById(int direction) {
    if (busy_ || !confirmLeave()) return;
    ShapeDrawDialog* active = registry_ != nullptr ? registry_->activeDialog().data() : nullptr;
    if (active == nullptr) return;
    if (active != tab_.data()) {
        // The ID was typed for the tab now active: the refresh that follows
        // it there keeps it.
        const QString typed = searchId_->text();
        refreshFromActiveTab();
        searchId_->setText(typed);
    }

    // The candidates' refusal comes before the ID's.
    QString message;
    std::shared_ptr<const SortedShapeInstances> sorted;
    if (active->sortedShapeInstances(sorted, message) == ShapeDrawDialog::ShapeLookupAnswer::Refused) {
        setStatus(message);
        return;
    }
    const std::vector<std::string> tables = scopeTables(2);
    bool converted = false;
    const qlonglong target = searchId_->text().trimmed().toLongLong(&converted, 10);
    if (!converted) {
        setStatus(tr("请输入整数图形 ID。"));
        return;
    }

    // The first two matches in the order of the candidates (ascending row
    // id, then table name), the list reversed for 上一个.
    std::vector<ShapeInstanceRow> matches;
    const QPointer<SelectedProperty> self(this);
    const QPointer<ShapeDrawDialog> tab(active);
    if (direction == 0) {
        ShapeDrawDialog::ShapeLookupAnswer answer = ShapeDrawDialog::ShapeLookupAnswer::Pending;
        const bool found = awaitShapeLookup(active, [&] {
            answer = tab->findShapeInstances(target, tables, matches, message);
            return answer != ShapeDrawDialog::ShapeLookupAnswer::Pending;
        });
        if (!self || !found || !tab) return;
        if (answer == ShapeDrawDialog::ShapeLookupAnswer::Refused) {
            setStatus(message);
            return;
        }
    } else {
        const bool found = awaitShapeLookup(active, [&] {
            return tab->sortedShapeInstances(sorted, message) != ShapeDrawDialog::ShapeLookupAnswer::Pending;
        });
        if (!self || !found || !tab) return;
        if (!sorted) {
            setStatus(message);
            return;
        }
        std::vector<char> inScope(sorted->tables.size(), 0);
        for (std::size_t i = 0; i < sorted->tables.size(); ++i) {
            inScope[i] = std::find(tables.begin(), tables.end(), sorted->tables[i]) != tables.end() ? 1 : 0;
        }
        const auto& rows = sorted->rows;
        const auto byRowId = [](const SortedShapeInstances::Row& row, std::int64_t id) { return row.rowId < id; };
        const auto take = [&](const SortedShapeInstances::Row& row) {
            if (inScope[row.table] != 0) matches.push_back({sorted->tables[row.table], row.rowId, row.displayId});
            return matches.size() == 2;
        };
        if (direction > 0) {
            auto it = std::lower_bound(rows.begin(), rows.end(), target, byRowId);
            while (it != rows.end() && it->rowId == target) ++it;
            for (; it != rows.end() && !take(*it); ++it) {
            }
        } else {
            for (auto it = std::lower_bound(rows.begin(), rows.end(), target, byRowId); it != rows.begin() && !take(*--it);) {
            }
        }
    }
    if (matches.empty()) {
        if (direction == 0) {
            setStatus(tr("当前画布和筛选范围内没有该 ID。"));
        } else {
            setStatus(tr("已到当前范围的边界。"));
            (direction > 0 ? next_ : previous_)->setEnabled(false);
        }
        return;
    }
    if (matches.size() >= 2 && matches[1].rowId == matches[0].rowId && matches[1].tableName != matches[0].tableName) {
        setStatus(tr("该 ID 在多个表中存在，请选择具体 Cell 和层。"));
        return;
    }
    const ShapeInstanceRow chosen = matches.front();
    if (!active->navigateToShape({chosen.tableName, chosen.rowId}, message)) {
        setStatus(message);
        return;
    }
    searchId_->setText(QString::number(chosen.rowId));
    previous_->setEnabled(true);
    next_->setEnabled(true);
    refreshFromActiveTab();
}
