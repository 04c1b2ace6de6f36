#pragma once

// What find by ID asks of a layout tab's shapes, made on a worker once for
// each content of the document's shapes (its shapes stamp) and kept while
// they stay as they are: the index from a database row to its shapes, and
// the rows of every shape sorted as ShapeDrawDialog::lookupShapeInstances
// sorts them (for 上一个 and 下一个). Making either may take seconds on a
// layout of millions of shapes; meanwhile the accessors answer null and the
// work goes on, with its percentage and a cancel. A dose save keeps the
// shapes stamp, and so the rows, among which it finds the shapes of the
// rows it saved when they are made. GUI thread only; the work holds a copy of
// the document (shared, not copied) while it runs, and what is replaced is
// freed on the background pool. Its read of the database gives way to a save
// of the file as the refusal check's does.

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "display/ShapeRowLookup.h"
#include "tabs/ShapeInstanceRow.h"

class ShapeInstanceLookup : public QObject {
public:
    using SortedRows = SortedShapeInstances;

    explicit ShapeInstanceLookup(QObject* parent = nullptr);
    ~ShapeInstanceLookup() override;

    // The index of document's shapes; null while it is made (it is begun
    // then unless it runs).
    std::shared_ptr<const ShapeRowIndex> index(const DisplayDocument& document);
    // Takes an index made elsewhere for the same shapes.
    void adopt(std::shared_ptr<const ShapeRowIndex> index);
    // The sorted rows of document's shapes in the database at path; null
    // while they are made (begun then unless they are), and when the
    // database could not be opened (openFailed() then).
    std::shared_ptr<const SortedRows> sortedRows(const DisplayDocument& document, const QString& path);
    // The same rows when they are made, else null; begins nothing.
    std::shared_ptr<const SortedRows> readyRows(const DisplayDocument& document, const QString& path) const;
    bool openFailed(const DisplayDocument& document, const QString& path) const;
    bool isMaking() const { return job_ != nullptr; }
    int percent() const;
    // Stops what is made; asked for again, it begins anew.
    void cancel();

private:
    struct Job;
    void start(const DisplayDocument& document, const QString& path, bool rows);
    void finished(const std::shared_ptr<Job>& job);

    std::shared_ptr<Job> job_;
    std::shared_ptr<const ShapeRowIndex> index_;
    std::shared_ptr<const SortedRows> rows_;
    std::uint64_t rowsStamp_ = 0;
    QString rowsPath_;
    bool rowsOpenFailed_ = false;
};
