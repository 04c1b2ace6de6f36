#pragma once

// The Cell hierarchy of the active tab as a three-column tree ("Cell",
// "Visible", "Locked"), and the Cell edits of the Cell tree menu.
//
// 1. Document mode shows the model's own copy of a tab's DisplayDocument.
//    Structural edits work on a copy of that copy; only an edit the document
//    accepted replaces it, rebuilds the tree and is published whole through
//    documentChanged. The model never hands a document to a tab itself.
// 2. Projection mode shows a native preview's Cell projection; only the
//    "Visible" check of a Cell row changes, through the tab's callback.
// 3. A read-only document (dynamic property "p2PersistentReadonly") sends
//    Cell visibility straight to its command target tab
//    ("p3CellVisibilityCommandTarget", a QPointer<ShapeDrawDialog>).
// Rows below the top rows are made when a view first asks for them; the rows,
// their order and parents are those of a full build.

#include <QAbstractItemModel>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "display/GdsPreviewIndexEntry.h"
#include "display_model/DisplayDocument.h"
#include "panels/CellTreeNode.h"

class ShapeDrawDialog;

class DisplayCellTreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Role {
        NodeKindRole = Qt::UserRole + 1,
        NameRole = Qt::UserRole + 2,
        InstanceIdRole = Qt::UserRole + 3,
        InstancePathRole = Qt::UserRole + 4,
        IsTopCellRole = Qt::UserRole + 5,
        IsActiveRole = Qt::UserRole + 6,
        TopCellCountRole = Qt::UserRole + 8,
        VisibleRole = Qt::UserRole + 9,
        LockedRole = Qt::UserRole + 10,
    };

    // Executes a visibility change on a tab: (Cell name as UTF-8, visible) →
    // whether the tab changed it.
    using cellVisibilityCallback = std::function<bool(const std::string&, bool)>;

    explicit DisplayCellTreeModel(QObject* parent = nullptr);
    ~DisplayCellTreeModel() override;

    // Loads (each a model reset; none emits documentChanged).
    void setDocument(DisplayDocument document);
    void setCellProjection(const NativeLayoutSummary& projection, cellVisibilityCallback callback);
    // Only a document of exactly one Cell, without instances, whose name is
    // its top and active Cell qualifies; otherwise false and the model is
    // unchanged. The callback is consumed either way.
    bool setSingleCellDocument(const DisplayDocument& document, cellVisibilityCallback callback);

    const DisplayDocument& document() const { return document_; }
    QString activeTopCellName() const { return activeTopCellName_; }
    bool hasMultipleTopCells() const;
    CellTreeItemInfo itemInfo(const QModelIndex& index) const;

    // Edits; each answers whether the model changed.
    bool addCell(const QString& name);
    bool addInstance(const QModelIndex& parentCell, const QString& targetCell, const InstanceTransform& transform,
                     std::uint64_t* newInstanceId = nullptr);
    bool removeCell(const QModelIndex& index);
    bool removeInstance(const QModelIndex& index);
    bool setInstanceTransform(const QModelIndex& index, const InstanceTransform& transform);
    bool moveInstance(const QModelIndex& index, const QString& newParentCell);
    bool setActiveCellFromIndex(const QModelIndex& index);
    bool setActiveTopCell(const QString& cellName);
    bool toggleCellVisibility(const QModelIndex& index);

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void documentChanged(DisplayDocument document);
    void activeTopCellChanged(QString cellName);

private:
    // Owns the rows: fixed blocks, each row set taken as one run.
    class NodeArena {
    public:
        CellTreeNode* allocate(std::size_t count);
        void clear();

    private:
        static constexpr std::size_t kBlockNodes = 4096;
        std::vector<std::unique_ptr<CellTreeNode[]>> blocks_;
        std::size_t used_ = kBlockNodes;
    };

    DisplayDocument document_;
    std::unique_ptr<CellTreeNode> root_;
    NodeArena arena_;
    QString activeTopCellName_;
    bool projectionMode_ = false;
    bool singleCellView_ = false;
    NativeLayoutSummary projection_;
    cellVisibilityCallback callback_;

    // Per build: every name a row shows, by its bytes (nodes point at the
    // keys); the top-Cell list of the document; the projection's entries by
    // id (first of a repeated id) and its kept links by parent.
    std::map<std::string, QString> names_;
    std::set<std::string> topCellSet_;
    std::map<std::int64_t, const NativeLayoutCell*> entriesById_;
    std::map<std::int64_t, std::vector<std::int64_t>> childrenById_;
    std::map<std::string, int> entryNameCount_;
    // Document mode: the instance rows of a Cell, worked out once per Cell
    // and reused for every path through it. Cleared whenever the document
    // changes, flags included.
    struct ChildSpec {
        const std::pair<const std::string, QString>* target;
        std::uint64_t instanceId;
        bool visible;
        bool locked;
    };
    std::map<const std::string*, std::vector<ChildSpec>> childSpecs_;

    const std::string* intern(const std::string& name);
    const std::pair<const std::string, QString>* internEntry(const std::string& name);
    const std::vector<ChildSpec>& childSpecsOf(const std::string* cellKey);
    CellTreeNode* nodeOf(const QModelIndex& index) const;
    QModelIndex indexOf(const CellTreeNode* node, int column) const;
    void ensureChildren(CellTreeNode* node) const;
    // Takes a run of `count` rows under `parent` from the arena.
    CellTreeNode* makeChildren(CellTreeNode* parent, std::size_t count);
    void fillDocumentChildren(CellTreeNode* node);
    void fillProjectionChildren(CellTreeNode* node);
    void fillProjectionRow(CellTreeNode& row, const NativeLayoutCell& entry);
    void clearTree();
    void buildDocumentTree();
    void buildProjectionTree();
    void loadProjection(const NativeLayoutSummary& projection, cellVisibilityCallback callback, bool singleCell);

    bool readOnlyDocument() const;
    // The live command target of a read-only document, else null.
    ShapeDrawDialog* commandTarget() const;
    bool applyEdit(const std::function<bool(DisplayDocument&)>& edit);
    // Every row of the Cell takes its visible flag from the model's document.
    void refreshCellRows(const std::string& cellName);
    void emitRowChanged(CellTreeNode* node, const QList<int>& roles);
    void publishDocument();
    bool setProjectionVisible(const QModelIndex& index, bool visible);
    bool setVisibleThroughTab(const QModelIndex& index, bool visible);
    bool isActiveName(const std::string& name) const;
    bool isBoldName(const CellTreeNode& node) const;
};
