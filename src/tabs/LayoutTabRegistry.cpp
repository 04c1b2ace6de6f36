/*
 * Maps document keys to open tabs and forwards panel actions to the tab under the active key. Tabs
 * are held as QPointer, so a destroyed tab reads as null and its entry stays until unregisterTab
 * sweeps it out. Activation moves the old active key into the previous key, which is the first
 * fallback when the active tab goes. Forwarding methods take the lock, resolve the active tab and
 * call it while still holding the lock; without a live active tab they do nothing or return an
 * empty or failed result.
 */
#include "tabs/LayoutTabRegistry.h"

#include <QtGlobal>

#include <cstdint>
#include <iterator>

#include "shapes/MultilayersDesc.h"
#include "tabs/ShapeDrawDialog.h"

// Holds the registry mutex. Debug builds refuse a second lock from the thread
// that already holds it: the non-recursive mutex would otherwise hang the GUI
// thread without a trace.
class LayoutTabRegistry::Lock {
public:
    explicit Lock(const LayoutTabRegistry& registry) : registry_(registry) {
#ifndef NDEBUG
        // Tested before lock(), because a second lock on this thread would block there and the
        // message would never appear.
        if (registry_.lockOwner_.load() == std::this_thread::get_id()) {
            qFatal("LayoutTabRegistry re-entered on the thread that holds its lock: a tab call reached from the "
                   "registry called back into it; deliver that signal after the call returns");
        }
#endif
        registry_.mutex_.lock();
#ifndef NDEBUG
        registry_.lockOwner_.store(std::this_thread::get_id());
#endif
    }
    ~Lock() {
#ifndef NDEBUG
        // Cleared while the mutex is still held. After the unlock another thread could already
        // have stored its own id, and this store would wipe it.
        registry_.lockOwner_.store(std::thread::id());
#endif
        registry_.mutex_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    const LayoutTabRegistry& registry_;
};

namespace {

// Layer state of a layer-set entry: 0 visible and editable, 1 visible only,
// anything else neither.
Layer layerRow(const LayerDesc& desc) {
    Layer row;
    row.number = static_cast<std::uint8_t>(desc.layer);
    row.name = QStringLiteral("Layer_%1").arg(row.number);
    row.visible = desc.state == 0 || desc.state == 1;
    row.editable = desc.state == 0;
    row.color = QColor::fromRgbF(static_cast<float>(desc.color.red), static_cast<float>(desc.color.green),
                                 static_cast<float>(desc.color.blue), 1.0F);
    return row;
}

// Layer rows exist only for a tab whose layer set is present and has mType 0; activeLayers and
// activeHasLayers share this test so that they agree.
bool isMultiLayerSet(const ShapeDrawDialog* tab) {
    return tab != nullptr && tab->layerSet() != nullptr && tab->layerSet()->mType == 0;
}

}  // namespace

ShapeDrawDialog* LayoutTabRegistry::activeTabUnlocked() const {
    // An empty active key finds nothing, since registerTab and rekeyTab refuse empty keys and the
    // map therefore never holds one.
    const auto found = tabsByKey_.find(activeKey_);
    return found == tabsByKey_.end() ? nullptr : found->second.data();
}

void LayoutTabRegistry::registerTab(ShapeDrawDialog* dialog) {
    if (dialog == nullptr) return;
    // The tab is asked for its key before the lock is taken, which keeps this call outside the
    // rule against calling back.
    const QString key = dialog->documentKey();
    if (key.isEmpty()) return;
    Lock lock(*this);
    const auto found = tabsByKey_.find(key);
    if (found != tabsByKey_.end() && found->second.data() == dialog) return;
    // An entry held by another tab is left alone, yet its key still becomes active below. If it
    // was active already, both keys end up equal.
    if (found == tabsByKey_.end()) tabsByKey_.emplace(key, QPointer<ShapeDrawDialog>(dialog));
    previousActiveKey_ = activeKey_;
    activeKey_ = key;
}

void LayoutTabRegistry::unregisterTab(ShapeDrawDialog* dialog) {
    if (dialog == nullptr) return;
    Lock lock(*this);
    for (auto it = tabsByKey_.begin(); it != tabsByKey_.end();) {
        // Only live entries of other tabs survive the sweep; the tab itself is removed under
        // whatever key it is stored, without asking it for its key.
        if (!it->second.isNull() && it->second.data() != dialog) {
            ++it;
            continue;
        }
        if (it->first == activeKey_) activeKey_.clear();
        if (it->first == previousActiveKey_) previousActiveKey_.clear();
        it = tabsByKey_.erase(it);
    }
    // A removed active key was cleared above and an empty key is never in the map, so this returns
    // only when the active tab survived. With active B and previous A, removing B makes A active.
    if (tabsByKey_.count(activeKey_) != 0) return;
    if (!previousActiveKey_.isEmpty() && tabsByKey_.count(previousActiveKey_) != 0) {
        activeKey_ = previousActiveKey_;
        return;
    }
    pickFallbackActiveTab();
}

void LayoutTabRegistry::pickFallbackActiveTab() {
    std::erase_if(tabsByKey_, [](const auto& entry) { return entry.second.isNull(); });
    if (tabsByKey_.empty()) {
        activeKey_.clear();
        previousActiveKey_.clear();
        return;
    }
    // The map is ordered by key, so begin() is the smallest one. The previous key is set to it as
    // well, so that it does not keep naming a removed entry.
    activeKey_ = tabsByKey_.begin()->first;
    previousActiveKey_ = activeKey_;
}

bool LayoutTabRegistry::activateTab(ShapeDrawDialog* dialog) {
    if (dialog == nullptr) return false;
    const QString key = dialog->documentKey();
    Lock lock(*this);
    const auto found = tabsByKey_.find(key);
    // The entry must hold this very tab: one whose key is taken by another tab cannot become
    // active through it.
    if (found == tabsByKey_.end() || found->second.data() != dialog || key == activeKey_) return false;
    previousActiveKey_ = activeKey_;
    activeKey_ = key;
    return true;
}

bool LayoutTabRegistry::setActiveTab(ShapeDrawDialog* dialog) {
    if (dialog != nullptr) return activateTab(dialog);
    Lock lock(*this);
    const bool hadActive = !activeKey_.isEmpty();
    // The previous key is kept, so a later unregisterTab can still fall back to it while no tab is
    // active.
    activeKey_.clear();
    return hadActive;
}

void LayoutTabRegistry::rekeyTab(ShapeDrawDialog* dialog) {
    if (dialog == nullptr) return;
    // The tab must already report its new key here; the old one is found by searching the map for
    // the tab.
    const QString newKey = dialog->documentKey();
    if (newKey.isEmpty()) return;
    Lock lock(*this);
    bool erased = false;
    for (auto it = tabsByKey_.begin(); it != tabsByKey_.end();) {
        if (it->second.isNull() || it->second.data() != dialog) {
            ++it;
            continue;
        }
        // Both remembered keys follow the move, so a tab that was active under a stays active
        // under b.
        if (it->first == activeKey_) activeKey_ = newKey;
        if (it->first == previousActiveKey_) previousActiveKey_ = newKey;
        it = tabsByKey_.erase(it);
        erased = true;
    }
    // Inserted after the loop so that the walk cannot meet and erase the new entry. It replaces an
    // entry already under newKey, while a tab that was not registered adds nothing.
    if (erased) tabsByKey_[newKey] = dialog;
}

QString LayoutTabRegistry::activeKey() const {
    Lock lock(*this);
    return activeKey_;
}

QString LayoutTabRegistry::previousActiveKey() const {
    Lock lock(*this);
    return previousActiveKey_;
}

QPointer<ShapeDrawDialog> LayoutTabRegistry::activeDialog() const { return activeTabUnlocked(); }

QPointer<ShapeDrawDialog> LayoutTabRegistry::findTabBySource(const QString& database, const QString& table) const {
    Lock lock(*this);
    for (const auto& [key, tab] : tabsByKey_) {
        if (tab.isNull()) continue;
        const CanvasViewState& state = tab->viewState();
        if (state.databaseName == database && state.tableName == table) return tab;
    }
    return nullptr;
}

bool LayoutTabRegistry::anyLiveTab(const std::function<bool(const ShapeDrawDialog&)>& predicate) const {
    Lock lock(*this);
    for (const auto& [key, tab] : tabsByKey_) {
        if (!tab.isNull() && predicate(*tab)) return true;
    }
    return false;
}

CanvasViewState* LayoutTabRegistry::activeViewState() const {
    Lock lock(*this);
    ShapeDrawDialog* tab = activeTabUnlocked();
    // The lock ends with this return and does not cover later use of the pointer.
    return tab == nullptr ? nullptr : &tab->viewState();
}

void LayoutTabRegistry::activeLayers(QList<Layer>& out) const {
    // Cleared before the early return, so a caller that reuses its list does not keep the previous
    // tab's rows.
    out.clear();
    Lock lock(*this);
    const ShapeDrawDialog* tab = activeTabUnlocked();
    if (!isMultiLayerSet(tab)) return;
    std::vector<LayerDesc> descs;
    tab->layerSet()->layerDescs(descs);
    out.reserve(static_cast<qsizetype>(descs.size()));
    for (const LayerDesc& desc : descs) out.append(layerRow(desc));
}

bool LayoutTabRegistry::activeHasLayers() const {
    Lock lock(*this);
    return isMultiLayerSet(activeTabUnlocked());
}

void LayoutTabRegistry::applyBasePropertyData(BasePropertyData data) {
    Lock lock(*this);
    if (ShapeDrawDialog* tab = activeTabUnlocked()) tab->applyBasePropertyData(data);
}

void LayoutTabRegistry::setActiveDocument(const DisplayDocument& document) {
    Lock lock(*this);
    // The signals must wait because the mutex is still held here: a slot that asked the registry
    // anything would lock it a second time.
    if (ShapeDrawDialog* tab = activeTabUnlocked()) tab->setDocumentDeferringSignals(document);
}

bool LayoutTabRegistry::copyActiveDocument(DisplayDocument& out) const {
    Lock lock(*this);
    const ShapeDrawDialog* tab = activeTabUnlocked();
    if (tab == nullptr) return false;
    // Copied under the lock, so the caller's document stays independent of the tab; out is left as
    // it was when no tab is active.
    out = tab->displayDocument();
    return true;
}

bool LayoutTabRegistry::navigateActiveToCell(const CellNavigationTarget& target) {
    Lock lock(*this);
    ShapeDrawDialog* tab = activeTabUnlocked();
    return tab != nullptr && tab->navigateToCell(target);
}

bool LayoutTabRegistry::applyLayerOrder(const QStringList& ids) {
    std::vector<std::uint8_t> order;
    order.reserve(static_cast<std::size_t>(ids.size()));
    bool seen[256] = {};
    for (const QString& id : ids) {
        if (id.isEmpty()) return false;
        // toUInt alone would also accept surrounding spaces and a plus sign, so each character is
        // checked first.
        for (const QChar c : id) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        }
        bool converted = false;
        // Conversion fails on a number too large for uint, while 256 converts and is refused by
        // the range test. That test must stand before seen[number], which has only 256 slots.
        const uint number = id.toUInt(&converted);
        // "007" and "7" name one layer, so a repeat is judged by number.
        if (!converted || number > 255 || seen[number]) return false;
        seen[number] = true;
        order.push_back(static_cast<std::uint8_t>(number));
    }
    Lock lock(*this);
    ShapeDrawDialog* tab = activeTabUnlocked();
    return tab != nullptr && tab->applyLayerSettings(order);
}

CanvasCommandResult LayoutTabRegistry::applyLayerStyle(const Layer& layer) {
    Lock lock(*this);
    ShapeDrawDialog* tab = activeTabUnlocked();
    if (tab == nullptr) {
        return CanvasCommandResult::failure(2, QStringLiteral("No active drawing is available for layer style"));
    }
    // The reverse of layerRow. Editable wins over visible, so a row that is editable but hidden is
    // stored as 0 and reads back as visible.
    const int state = layer.editable ? 0 : (layer.visible ? 1 : 2);
    return tab->persistLayerStyle(layer.number, state, layer.color);
}
