/*
 * Presents a Cell hierarchy as a tree that grows on demand, from one of two sources: a document
 * with its Cell and instance maps, or a projection made of flat entries and edges. Each load runs
 * inside a model reset, clears the tree and makes just the top rows; index() and rowCount() then
 * build the children of a row when they are first asked for. projectionMode_ tells the later
 * queries which source applies. Nodes, cached child lists and names point into one another and
 * into the loaded source, so they are dropped together.
 */
#include "panels/DisplayCellTreeModel.h"

#include <QFont>
#include <QColor>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace {

// Bytes that are not valid UTF-8 become replacement characters, so two different names can look
// alike here. The result is for display; comparisons use the bytes.
QString fromUtf8(const std::string& bytes) { return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())); }

// Looks at the rows above, not at the node itself. In TOP, A, TOP the lower TOP finds its key two
// levels up and so gets no children, which keeps the tree finite.
bool nameOnPath(const CellTreeNode* node) {
    for (const CellTreeNode* up = node->parent; up != nullptr && up->kind != CellTreeNode::Root; up = up->parent) {
        if (up->key == node->key) return true;  // keys are pooled: equal bytes, equal pointer
    }
    return false;
}

// The projection counterpart goes by id, because several entries may share a name without being
// the same Cell.
bool idOnPath(const CellTreeNode* node) {
    for (const CellTreeNode* up = node->parent; up != nullptr && up->kind != CellTreeNode::Root; up = up->parent) {
        if (up->projectionCellId == node->projectionCellId) return true;
    }
    return false;
}

}  // namespace

// Recurses up to the top row, which is no instance and returns an empty path. The first instance
// row therefore starts without a slash, and each deeper one adds its own part to the path above
// it.
QString CellTreeNode::instancePath() const {
    if (kind != Instance || parent == nullptr) return {};
    const QString above = parent->instancePath();
    QString path = above;
    if (!above.isEmpty()) path += QLatin1Char('/');
    path += parent->name;
    path += QLatin1Char('/');
    path += QString::number(instanceId);
    path += QLatin1Char(':');
    path += name;
    return path;
}

DisplayCellTreeModel::DisplayCellTreeModel(QObject* parent)
    : QAbstractItemModel(parent), document_("top"), root_(std::make_unique<CellTreeNode>()),
      activeTopCellName_(QStringLiteral("top")) {
    // The root has no key and must never reach fillDocumentChildren(), which would dereference it.
    // Marking it as built makes ensureChildren() leave it alone.
    root_->childrenBuilt = true;
}

DisplayCellTreeModel::~DisplayCellTreeModel() = default;

// Every key in the tree has to come from here, since nameOnPath() compares pointers rather than
// text. The returned address must stay valid while further names are added.
const std::pair<const std::string, QString>* DisplayCellTreeModel::internEntry(const std::string& name) {
    auto it = names_.find(name);
    if (it == names_.end()) it = names_.emplace(name, fromUtf8(name)).first;
    return &*it;
}

const std::string* DisplayCellTreeModel::intern(const std::string& name) { return &internEntry(name)->first; }

// Hands out count neighbouring nodes, so a parent needs just a pointer and a number to reach its
// children. used_ counts the nodes taken from the last block.
CellTreeNode* DisplayCellTreeModel::NodeArena::allocate(std::size_t count) {
    if (count == 0) return nullptr;
    // Inserting in front moves the pointers to the blocks, not the nodes themselves, so runs
    // handed out earlier stay valid.
    if (count > kBlockNodes) {
        // A larger run gets a block of its own, kept in front so that the
        // last block stays the one being filled.
        blocks_.insert(blocks_.begin(), std::make_unique<CellTreeNode[]>(count));
        return blocks_.front().get();
    }
    // A run is never split. With two nodes left, a run of three opens a new block and the two stay
    // unused.
    if (used_ + count > kBlockNodes) {
        blocks_.push_back(std::make_unique<CellTreeNode[]>(kBlockNodes));
        used_ = 0;
    }
    CellTreeNode* run = blocks_.back().get() + used_;
    used_ += count;
    return run;
}

void DisplayCellTreeModel::NodeArena::clear() {
    blocks_.clear();
    // Counts as full, so that the next run opens a block instead of reaching for the last one of
    // an empty list.
    used_ = kBlockNodes;
}

// Sets the links and row numbers that index() and parent() depend on; the caller fills in the
// rest. A count of zero gives a null run and a childCount of 0.
CellTreeNode* DisplayCellTreeModel::makeChildren(CellTreeNode* parent, std::size_t count) {
    CellTreeNode* run = arena_.allocate(count);
    for (std::size_t i = 0; i < count; ++i) {
        run[i].row = static_cast<int>(i);
        run[i].parent = parent;
    }
    parent->children = run;
    parent->childCount = static_cast<int>(count);
    return run;
}

// Nodes and cached specs point into names_, and entriesById_ points into projection_.cells, so
// clearing just some of these would leave dangling pointers behind.
void DisplayCellTreeModel::clearTree() {
    root_ = std::make_unique<CellTreeNode>();
    root_->childrenBuilt = true;
    arena_.clear();
    childSpecs_.clear();
    names_.clear();
    topCellSet_.clear();
    entriesById_.clear();
    childrenById_.clear();
    entryNameCount_.clear();
}

// ---- loads ----------------------------------------------------------------

void DisplayCellTreeModel::setDocument(DisplayDocument document) {
    beginResetModel();
    projectionMode_ = false;
    singleCellView_ = false;
    // The old projection and its callback must not outlive the switch to a document.
    projection_ = NativeLayoutSummary{};
    callback_ = nullptr;
    document_ = std::move(document);
    // Read from document_, because the parameter has been moved from by now.
    activeTopCellName_ = fromUtf8(document_.topCellName());
    buildDocumentTree();
    endResetModel();
}

void DisplayCellTreeModel::setCellProjection(const NativeLayoutSummary& projection, cellVisibilityCallback callback) {
    beginResetModel();
    loadProjection(projection, std::move(callback), false);
    endResetModel();
}

bool DisplayCellTreeModel::setSingleCellDocument(const DisplayDocument& document, cellVisibilityCallback callback) {
    cellVisibilityCallback consumed = std::move(callback);
    const std::string& active = document.activeCellName();
    const auto& cells = document.cellMap();
    // Accepts just a document whose one Cell places nothing and is both top and active. Each
    // refusal comes before the reset, so the current tree stays as it was.
    if (cells.size() != 1) return false;
    const DisplayCell& cell = cells.begin()->second;
    if (!cell.instanceIds.empty() || cell.name != document.topCellName() || cell.name != active) return false;
    NativeLayoutSummary single;
    single.rootCellName = active;
    // The Cell becomes a projection with a single entry, so the ordinary projection build can make
    // its row; the id 1 has nothing to collide with.
    single.cells.push_back(NativeLayoutCell{1, cell.name, true, cell.visible});
    beginResetModel();
    loadProjection(single, std::move(consumed), true);
    // loadProjection() has put a fresh document in place, so the edit state can be carried over
    // only after it.
    document_.setEditState(document.editState());
    // fillProjectionRow() marks every row as locked; the Cell's own lock is put back here.
    if (root_->childCount > 0) root_->children[0].locked = cell.locked;
    endResetModel();
    return true;
}

// Inside a model reset.
void DisplayCellTreeModel::loadProjection(const NativeLayoutSummary& projection, cellVisibilityCallback callback,
                                          bool singleCell) {
    projectionMode_ = true;
    singleCellView_ = singleCell;
    // The tree keeps pointers to entries of this copy, not of the caller's object, so the copy
    // must be in place before the build and stay unchanged until the next load.
    projection_ = projection;
    callback_ = std::move(callback);
    document_ = DisplayDocument(projection_.rootCellName);
    activeTopCellName_ = fromUtf8(projection_.rootCellName);
    buildProjectionTree();
}

// ---- builds ---------------------------------------------------------------

void DisplayCellTreeModel::buildDocumentTree() {
    clearTree();
    const auto& cells = document_.cellMap();
    const auto& instances = document_.instanceMap();
    // Views into the document's own instance records, which stay put for the
    // whole build.
    std::unordered_set<std::string_view> targets;
    // Collects each Cell that is placed somewhere. An id without an instance record is skipped.
    for (const auto& [name, cell] : cells) {
        for (std::uint64_t id : cell.instanceIds) {
            if (const auto it = instances.find(id); it != instances.end()) targets.insert(it->second.targetCellName);
        }
    }
    std::vector<const DisplayCell*> tops;
    // If TOP places A and A places B, the targets are A and B, and TOP alone becomes a top row.
    for (const auto& [name, cell] : cells) {
        if (!targets.contains(name)) tops.push_back(&cell);
    }
    // The document's top-Cell list, or else the Cells no instance targets
    // (every instance is listed in its parent, so that is the set above).
    if (document_.hasTopCellList() && !document_.topCellList().empty()) {
        // This set feeds IsTopCellRole and does not choose the rows; those come from tops.
        topCellSet_.insert(document_.topCellList().begin(), document_.topCellList().end());
    } else {
        for (const DisplayCell* cell : tops) topCellSet_.insert(cell->name);
    }
    // No Cell is free of a parent when, say, A and B place each other. The document's top Cell
    // then starts the tree, or all Cells do if that name is not found.
    if (tops.empty()) {
        if (const auto it = cells.find(normalizeCellName(document_.topCellName())); it != cells.end()) {
            tops.push_back(&it->second);
        } else {
            for (const auto& [name, cell] : cells) tops.push_back(&cell);
        }
    }
    // cellMap is keyed by the name's bytes, so tops are already in byte order.
    CellTreeNode* rows = makeChildren(root_.get(), tops.size());
    for (std::size_t i = 0; i < tops.size(); ++i) {
        const auto* entry = internEntry(tops[i]->name);
        rows[i].kind = CellTreeNode::Cell;
        rows[i].key = &entry->first;
        rows[i].name = entry->second;
        rows[i].visible = tops[i]->visible;
        rows[i].locked = tops[i]->locked;
    }
}

// The list depends on the Cell alone, so all rows that show the same Cell share one cached result.
// The cache is keyed by the pooled name pointer.
const std::vector<DisplayCellTreeModel::ChildSpec>& DisplayCellTreeModel::childSpecsOf(const std::string* cellKey) {
    const auto cached = childSpecs_.find(cellKey);
    if (cached != childSpecs_.end()) return cached->second;
    // The entry is made before the lookup, so a Cell without a record is cached as empty and not
    // searched for again.
    std::vector<ChildSpec>& specs = childSpecs_[cellKey];
    const auto& cells = document_.cellMap();
    const auto& instances = document_.instanceMap();
    const auto cellIt = cells.find(*cellKey);
    if (cellIt == cells.end()) return specs;  // a Cell that does not exist has no children
    std::vector<const DisplayInstance*> placed;
    placed.reserve(cellIt->second.instanceIds.size());
    for (std::uint64_t id : cellIt->second.instanceIds) {
        if (const auto it = instances.find(id); it != instances.end()) placed.push_back(&it->second);
    }
    // Sorting by target puts repeats next to each other, and sorting by id makes the lowest id
    // stand for the target. Instances 9 of B, 4 of B and 7 of A give the rows A with id 7 and B
    // with id 4.
    std::sort(placed.begin(), placed.end(), [](const DisplayInstance* a, const DisplayInstance* b) {
        if (a->targetCellName != b->targetCellName) return a->targetCellName < b->targetCellName;
        return a->id < b->id;
    });
    const std::string* previous = nullptr;
    for (const DisplayInstance* instance : placed) {
        if (previous != nullptr && *previous == instance->targetCellName) continue;  // one row per target
        previous = &instance->targetCellName;
        const auto target = cells.find(instance->targetCellName);
        // Visibility follows the target Cell when there is one and the instance otherwise, while
        // the lock is that of the instance.
        specs.push_back({internEntry(instance->targetCellName), instance->id,
                         target != cells.end() ? target->second.visible : instance->visible, instance->locked});
    }
    return specs;
}

void DisplayCellTreeModel::fillDocumentChildren(CellTreeNode* node) {
    if (nameOnPath(node)) return;  // closes every cycle, a Cell placing itself included
    const std::vector<ChildSpec>& specs = childSpecsOf(node->key);
    // Making rows does not touch childSpecs_, so the reference to specs stays valid.
    CellTreeNode* rows = makeChildren(node, specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        rows[i].kind = CellTreeNode::Instance;
        rows[i].key = &specs[i].target->first;
        rows[i].name = specs[i].target->second;
        rows[i].instanceId = specs[i].instanceId;
        rows[i].visible = specs[i].visible;
        rows[i].locked = specs[i].locked;
    }
}

// Works in four steps: index the entries, find the root entry, order the edges into child lists,
// then choose the top rows. Deeper rows are left to fillProjectionChildren().
void DisplayCellTreeModel::buildProjectionTree() {
    clearTree();
    for (const NativeLayoutCell& entry : projection_.cells) {
        // The first entry with an id wins, and a repeated id does not count towards the name, so
        // it cannot make a name look shared.
        if (entriesById_.emplace(entry.cellId, &entry).second) ++entryNameCount_[entry.name];
    }
    const NativeLayoutCell* topEntry = nullptr;
    // Takes the lowest id with the root name, but prefers a flagged entry. Of ids 3 without the
    // flag and 5 and 8 with it, 3 is taken first, 5 replaces it and 8 does not.
    for (const auto& [id, entry] : entriesById_) {
        if (entry->name != projection_.rootCellName) continue;
        if (topEntry == nullptr || (entry->flag && !topEntry->flag)) topEntry = entry;  // ids ascend
    }
    // Without an entry for the root name the tree stays empty, whatever other entries there are.
    if (topEntry == nullptr) return;

    struct Link {
        std::int64_t ordinal;
        std::int64_t child;
    };
    std::map<std::int64_t, std::vector<Link>> links;
    std::set<std::int64_t> childIds;
    for (const NativeLayoutEdge& edge : projection_.instances) {
        // Edges to unknown ids are dropped here, which is why fillProjectionChildren() can look up
        // each child with at().
        if (!entriesById_.contains(edge.parentCellId) || !entriesById_.contains(edge.childCellId)) continue;
        links[edge.parentCellId].push_back({edge.ordinal, edge.childCellId});
        childIds.insert(edge.childCellId);
    }
    for (auto& [parent, list] : links) {
        // Children follow the ordinal, with the id as tie-break, and a repeated child keeps its
        // first place. Ordinal 2 to child 7, 1 to 9 and 3 to 7 give the children 9 and 7.
        std::stable_sort(list.begin(), list.end(), [](const Link& a, const Link& b) {
            if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
            return a.child < b.child;
        });
        std::vector<std::int64_t>& children = childrenById_[parent];
        std::set<std::int64_t> seen;
        for (const Link& link : list) {
            if (seen.insert(link.child).second) children.push_back(link.child);
        }
    }

    std::vector<const NativeLayoutCell*> ordered;
    ordered.reserve(entriesById_.size());
    for (const auto& [id, entry] : entriesById_) ordered.push_back(entry);
    // Gives the top rows a stable order by name bytes, with the id deciding between equal names.
    std::stable_sort(ordered.begin(), ordered.end(), [](const NativeLayoutCell* a, const NativeLayoutCell* b) {
        if (a->name != b->name) return a->name < b->name;
        return a->cellId < b->cellId;
    });

    // An entry counts as placed once the full build would have put it
    // anywhere in the tree: exactly the entries reachable from a top row.
    std::set<std::int64_t> placed;
    std::vector<const NativeLayoutCell*> tops;
    // Walks with its own stack, so a deep hierarchy costs no call depth. An id already in placed
    // is not followed again, which ends cycles and visits shared Cells once.
    const auto addTop = [&](const NativeLayoutCell* entry) {
        tops.push_back(entry);
        std::vector<std::int64_t> stack{entry->cellId};
        while (!stack.empty()) {
            const std::int64_t id = stack.back();
            stack.pop_back();
            if (!placed.insert(id).second) continue;
            if (const auto it = childrenById_.find(id); it != childrenById_.end()) {
                stack.insert(stack.end(), it->second.begin(), it->second.end());
            }
        }
    };
    // Entries without a parent come first.
    for (const NativeLayoutCell* entry : ordered) {
        if (!childIds.contains(entry->cellId)) addTop(entry);
    }
    // The root entry can lie on a cycle and so have a parent; it then gets its own row ahead of
    // the other leftovers.
    if (!placed.contains(topEntry->cellId)) addTop(topEntry);
    // What remains hangs on cycles that no top row reaches. If X and Y place each other, X gets a
    // row and marks Y as placed, so Y appears just below X.
    for (const NativeLayoutCell* entry : ordered) {
        if (!placed.contains(entry->cellId)) addTop(entry);
    }
    CellTreeNode* rows = makeChildren(root_.get(), tops.size());
    for (std::size_t i = 0; i < tops.size(); ++i) fillProjectionRow(rows[i], *tops[i]);
}

void DisplayCellTreeModel::fillProjectionRow(CellTreeNode& row, const NativeLayoutCell& entry) {
    const auto* name = internEntry(entry.name);
    row.kind = CellTreeNode::Cell;
    row.key = &name->first;
    row.name = name->second;
    row.projectionCellId = entry.cellId;
    row.visible = entry.present;
    // Projection rows show as locked, and flags() offers no way to change that.
    row.locked = true;
    row.isTopCell = entry.flag;
    // Entries that share a name are told apart by id: two called VIA show as "VIA [id=4]" and "VIA
    // [id=9]". The name counts must be complete before the first row is filled.
    row.displayText = entryNameCount_[entry.name] > 1 ? row.name + QStringLiteral(" [id=%1]").arg(entry.cellId)
                                                     : row.name;
}

void DisplayCellTreeModel::fillProjectionChildren(CellTreeNode* node) {
    // An entry that already stands above this row stays a leaf, or a cycle could be expanded
    // without end.
    if (idOnPath(node)) return;
    const auto it = childrenById_.find(node->projectionCellId);
    if (it == childrenById_.end()) return;
    CellTreeNode* rows = makeChildren(node, it->second.size());
    for (std::size_t i = 0; i < it->second.size(); ++i) fillProjectionRow(rows[i], *entriesById_.at(it->second[i]));
}

void DisplayCellTreeModel::ensureChildren(CellTreeNode* node) const {
    if (node->childrenBuilt) return;
    // Set before the fill, so that a row that ends up without children, as a leaf or at a cycle,
    // is not worked out again.
    node->childrenBuilt = true;
    // Making rows the view has not seen yet changes nothing it could observe,
    // so it is allowed in a const query.
    auto* self = const_cast<DisplayCellTreeModel*>(this);
    if (projectionMode_) self->fillProjectionChildren(node);
    else self->fillDocumentChildren(node);
}

// ---- item model -----------------------------------------------------------

CellTreeNode* DisplayCellTreeModel::nodeOf(const QModelIndex& index) const {
    // An index from another model, such as a proxy, gives null instead of having its pointer
    // misread as a node.
    if (!index.isValid() || index.model() != this) return nullptr;
    return static_cast<CellTreeNode*>(index.internalPointer());
}

QModelIndex DisplayCellTreeModel::indexOf(const CellTreeNode* node, int column) const {
    // The invisible root is expressed as an invalid index, as Qt expects for the parent of top
    // rows.
    if (node == nullptr || node->kind == CellTreeNode::Root) return {};
    return createIndex(node->row, column, const_cast<CellTreeNode*>(node));
}

QModelIndex DisplayCellTreeModel::index(int row, int column, const QModelIndex& parent) const {
    // hasIndex() asks rowCount(), so the children are normally built by the time ensureChildren()
    // is reached.
    if (!hasIndex(row, column, parent)) return {};
    CellTreeNode* owner = parent.isValid() ? nodeOf(parent) : root_.get();
    if (owner == nullptr) return {};
    ensureChildren(owner);
    if (row >= owner->childCount) return {};
    return createIndex(row, column, &owner->children[row]);
}

QModelIndex DisplayCellTreeModel::parent(const QModelIndex& index) const {
    const CellTreeNode* node = nodeOf(index);
    if (node == nullptr || node->parent == nullptr) return {};
    // Column 0 is the one that carries children, so a parent index has to use it; rowCount()
    // answers 0 for the others.
    return indexOf(node->parent, 0);
}

int DisplayCellTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    CellTreeNode* owner = parent.isValid() ? nodeOf(parent) : root_.get();
    if (owner == nullptr) return 0;
    ensureChildren(owner);
    return owner->childCount;
}

int DisplayCellTreeModel::columnCount(const QModelIndex&) const { return 3; }

bool DisplayCellTreeModel::isActiveName(const std::string& name) const {
    // A projection has no active Cell of its own, so its root name takes that part.
    const std::string& active = projectionMode_ ? projection_.rootCellName : document_.activeCellName();
    return !name.empty() && name == active;
}

// Both branches dereference the key, so the root node must be filtered out before the call, as
// data() does.
bool DisplayCellTreeModel::isBoldName(const CellTreeNode& node) const {
    if (projectionMode_) return *node.key == projection_.rootCellName || node.isTopCell;
    return *node.key == document_.activeCellName() || *node.key == document_.topCellName();
}

QVariant DisplayCellTreeModel::data(const QModelIndex& index, int role) const {
    const CellTreeNode* node = nodeOf(index);
    if (node == nullptr || node->kind == CellTreeNode::Root) return {};
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        // The other two columns consist of a check box alone.
        if (column != 0) return {};
        return node->displayText.isEmpty() ? node->name : node->displayText;
    case Qt::FontRole: {
        QFont font;
        // A hidden row is struck through.
        font.setStrikeOut(!node->visible);
        if (isBoldName(*node)) font.setWeight(QFont::Bold);
        return font;
    }
    case Qt::BackgroundRole:
        // Goes by name, so every row that shows the active Cell is tinted, instance rows included,
        // and in all columns.
        if (isActiveName(*node->key)) return QColor(227, 242, 253, 255);
        return {};
    case Qt::CheckStateRole:
        if (column == 1) return node->visible ? Qt::Checked : Qt::Unchecked;
        if (column == 2) return node->locked ? Qt::Checked : Qt::Unchecked;
        return {};
    case NodeKindRole: return node->kind == CellTreeNode::Cell ? QStringLiteral("cell") : QStringLiteral("instance");
    case NameRole: return node->name;
    case InstanceIdRole: return QVariant::fromValue<qulonglong>(node->instanceId);
    case InstancePathRole: return node->instancePath();
    case IsTopCellRole:
        if (projectionMode_) return node->isTopCell;
        return node->kind == CellTreeNode::Cell && topCellSet_.contains(*node->key);
    case IsActiveRole: return isActiveName(*node->key);
    case TopCellCountRole:
        // The single-Cell view has exactly one top Cell by its entry conditions, so the document
        // is not asked.
        return singleCellView_ ? 1 : static_cast<int>(document_.topCellCount());
    case VisibleRole: return node->visible;
    case LockedRole: return node->locked;
    default: return {};
    }
}

QVariant DisplayCellTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case 0: return QStringLiteral("Cell");
    case 1: return QStringLiteral("Visible");
    case 2: return QStringLiteral("Locked");
    default: return {};
    }
}

Qt::ItemFlags DisplayCellTreeModel::flags(const QModelIndex& index) const {
    const CellTreeNode* node = nodeOf(index);
    if (node == nullptr || node->kind == CellTreeNode::Root) return Qt::NoItemFlags;
    const Qt::ItemFlags base = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    const int column = index.column();
    if (projectionMode_) {
        // In a projection the visibility box works only when a callback was supplied to receive
        // the change; names and locks stay fixed.
        if (column == 1 && node->kind == CellTreeNode::Cell && callback_) return base | Qt::ItemIsUserCheckable;
        return base;
    }
    if (readOnlyDocument()) {
        // A read-only document still lets visibility be switched, provided there is a command
        // target.
        if (column == 1 && commandTarget() != nullptr) return base | Qt::ItemIsUserCheckable;
        return base;
    }
    // Only a Cell row can be renamed in place; the name on an instance row belongs to its target.
    if (column == 0) return node->kind == CellTreeNode::Cell ? base | Qt::ItemIsEditable : base;
    return base | Qt::ItemIsUserCheckable;
}

// ---- queries --------------------------------------------------------------

bool DisplayCellTreeModel::hasMultipleTopCells() const {
    if (!projectionMode_) return document_.hasSeveralTopCells();
    // Counts flagged entries and not top rows, so Cells that merely lack a parent do not matter
    // here.
    return std::count_if(projection_.cells.begin(), projection_.cells.end(),
                         [](const NativeLayoutCell& c) { return c.flag; }) > 1;
}

CellTreeItemInfo DisplayCellTreeModel::itemInfo(const QModelIndex& index) const {
    const CellTreeNode* node = nodeOf(index);
    if (node == nullptr || node->kind == CellTreeNode::Root) return {};
    // For an instance row the name is that of the target Cell. A Cell row gives the instance id 0
    // and an empty path.
    return {true, node->name, node->instanceId, node->instancePath()};
}
