#pragma once

// A shown host inside a fake layout tab, with a GDS file loaded and its
// preview document bound, at one micrometre per device pixel: world
// (x, y) µm is the device point (x, height - 1 - y). Shapes (µm, 1 nm units):
//   S1 1/0 (10,10)-(60,60)     S2 2/0 (30,30)-(50,50)
//   S3 1/0 (70,10)-(91,60)     S4 3/0 (92,10)-(110,60)
//   S5 4/0 (120,10)-(140,30)   S6, S7 5/0 (180,40)-(190,50), the same square twice
//   LEAF 1/0 (0,0)-(10,10), placed at (150,10) and at (150,70)

#include <QImage>
#include <QMouseEvent>
#include <QPointer>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "CanvasGdsFixtures.h"
#include "CanvasHostTestSupport.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "canvas/PersistentContextRequest.h"

namespace canvastest {

inline std::vector<tvtest::GdsPoint> rectUm(int x0, int y0, int x1, int y1) {
    return {{x0 * 1000, y0 * 1000}, {x1 * 1000, y0 * 1000}, {x1 * 1000, y1 * 1000}, {x0 * 1000, y1 * 1000}};
}

inline std::string selectionSceneFile() {
    tvtest::GdsTestWriter w;
    w.beginStructure("LEAF").boundary(1, 0, rectUm(0, 0, 10, 10)).endStructure();
    w.beginStructure("TOP")
        .boundary(1, 0, rectUm(10, 10, 60, 60))
        .boundary(2, 0, rectUm(30, 30, 50, 50))
        .boundary(1, 0, rectUm(70, 10, 91, 60))
        .boundary(3, 0, rectUm(92, 10, 110, 60))
        .boundary(4, 0, rectUm(120, 10, 140, 30))
        .boundary(5, 0, rectUm(180, 40, 190, 50))
        .boundary(5, 0, rectUm(180, 40, 190, 50))
        .sref("LEAF", {150000, 10000})
        .sref("LEAF", {150000, 70000})
        .endStructure();
    return w.finish();
}

struct SelectionScene {
    QApplication* application = hosttest::app();  // before any widget member
    tvtest::TempDir dir;
    std::filesystem::path file;
    FakeCanvasOwner owner;
    hosttest::HostPtr host;
    NativeGds gds;  // the preview with geometry
    int height = 0;

    // keepGeometry false binds the preview without geometry: identities go
    // through the catalog of the file's records. A top-level host gets the
    // window's update requests, so its frames are presented (the paint
    // metrics need them); it is the tab's canvas only as owner then. A scene
    // of another layout (its top cell named TOP) comes as the file's bytes.
    explicit SelectionScene(bool keepGeometry = true, bool topLevel = false,
                            const std::string& bytes = selectionSceneFile()) {
        file = dir / "scene.gds";
        tvtest::writeGdsFile(file, bytes);
        host = hosttest::makeHost();
        host->setOwnerDialog(&owner);
        if (topLevel) {
            host->resize(260, 200);
            host->show();
        } else {
            host->setParent(&owner);
            owner.resize(260, 200);
            host->setGeometry(0, 0, 260, 200);
            owner.show();
        }
        EXPECT_TRUE(hosttest::spinUntil([&] { return host->canvasWidget()->width() > 1 && !host->canvas()->is_drawing(); }));
        KLayoutGdsLoadRequest request;
        request.path = file.string();
        request.topCellName = "TOP";
        EXPECT_TRUE(host->loadGdsFile(request).ok);
        gds = readNativeGds(file, "TOP", keepGeometry);
        owner.document = &gds.document;
        host->setDocumentActive(true);
        host->bindDocument(&gds.document, gds.index, false);
        EXPECT_TRUE(host->hostSideRecord().identityAligned);
        unitZoom();
    }

    // One micrometre per pixel, world (0, 0) at device (0, height - 1).
    void unitZoom() {
        const QWidget* drawing = host->canvasWidget();
        height = drawing->height();
        const std::int64_t w = drawing->width();
        const std::int64_t h = drawing->height();
        EXPECT_TRUE(host->zoomToBoxPm({-500000, -500000, w * 1000000 - 500000, h * 1000000 - 500000}));
        hosttest::spin(20);
    }

    QPoint device(double xUm, double yUm) const {
        return QPoint(static_cast<int>(std::lround(xUm)), static_cast<int>(std::lround(height - 1 - yUm)));
    }

    // Display id of the shape whose box is this (µm), in the given cell.
    std::uint64_t id(int x0, int y0, int x1, int y1, const std::string& cell = "TOP", int skip = 0) const {
        for (const auto& [displayId, shape] : gds.document.shapeMap()) {
            if (shape.cellName == cell && shape.minX == x0 * 1000000LL && shape.minY == y0 * 1000000LL &&
                shape.maxX == x1 * 1000000LL && shape.maxY == y1 * 1000000LL && skip-- == 0) {
                return displayId;
            }
        }
        ADD_FAILURE() << "no shape at " << x0 << "," << y0;
        return 0;
    }
    std::uint64_t s1() const { return id(10, 10, 60, 60); }
    std::uint64_t s2() const { return id(30, 30, 50, 50); }
    std::uint64_t s3() const { return id(70, 10, 91, 60); }
    std::uint64_t s4() const { return id(92, 10, 110, 60); }
    std::uint64_t s5() const { return id(120, 10, 140, 30); }
    std::uint64_t s6() const { return id(180, 40, 190, 50); }
    std::uint64_t s7() const { return id(180, 40, 190, 50, "TOP", 1); }
    std::uint64_t leaf() const { return id(0, 0, 10, 10, "LEAF"); }

    QWidget* canvas() const { return host->canvasWidget(); }

    void send(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QMouseEvent event(type, QPointF(at), canvas()->mapToGlobal(QPointF(at)), button, buttons, modifiers);
        QCoreApplication::sendEvent(canvas(), &event);
    }
    // Press, moves with the left button held, release.
    void gesture(QPoint press, const std::vector<QPoint>& moves, QPoint release,
                 Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        send(QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton, modifiers);
        for (const QPoint& m : moves) send(QEvent::MouseMove, m, Qt::NoButton, Qt::LeftButton, modifiers);
        send(QEvent::MouseButtonRelease, release, Qt::LeftButton, Qt::NoButton, modifiers);
    }

    std::set<std::uint64_t> selection() const {
        std::set<std::uint64_t> ids;
        for (const SelectedShapeRecord& r : owner.selection) ids.insert(r.shape.displayId);
        return ids;
    }
    void select(const std::set<std::uint64_t>& ids) {
        owner.selectDisplayIds(std::vector<std::uint64_t>(ids.begin(), ids.end()), false);
        owner.selectCalls.clear();
    }
};

}  // namespace canvastest
