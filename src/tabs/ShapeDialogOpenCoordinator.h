#pragma once

// Placeholder of the per-tab open coordinator: only the surface the tab frame
// calls. The coordinator's own branch replaces this file whole.

#include <QObject>

#include <cstdint>

class ShapeDialogOpenCoordinator : public QObject {
    Q_OBJECT

public:
    explicit ShapeDialogOpenCoordinator(QObject* parent = nullptr);
    ~ShapeDialogOpenCoordinator() override;

    void cancel();
    std::uint64_t currentGeneration() const { return generation; }

private:
    std::uint64_t generation = 0;
};
