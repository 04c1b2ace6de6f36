/*
 * Builds the whole chain from a GDS file to a bound host in open(), then lets tests take tokens,
 * show hidden occurrences and count shapes on that host. A test calls open() first, because the
 * other helpers read document_ or dereference host_, which it fills. Its fatal assertions return
 * only from open() itself, so a caller has to check for a fatal failure before going on.
 */
#pragma once

// A published GDS file loaded into a shown host and bound to its sidecar
// document, split into one display shape per final occurrence, with the
// tokens, counts and checks the final-occurrence tests use.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CanvasHostTestSupport.h"
#include "FinalOccurrenceSplit.h"
#include "TestSupport.h"
#include "canvas/DisplayIdentity.h"
#include "canvas/FinalOccurrenceProperties.h"
#include "canvas/PersistentContextRequest.h"
#include "platform/klayout/view/FaultSwitch.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "publish/PublishedGds.h"
#include "sidecar/SidecarReader.h"

struct FinalOccurrenceTestPeer {
    static bool rebuild(KLayoutPersistentCanvasHost& host,
                        const std::vector<KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken>& excluded) {
        return host.rebuildFinalOccurrenceView(excluded);
    }
    static QString lastError(const KLayoutPersistentCanvasHost& host) { return host.lastVisibilityError; }
};

namespace finaltest {

using P = CanvasHostProbe;
using Token = KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken;

inline std::string s(const QString& q) { return q.toStdString(); }

class FinalOccurrenceFixture : public ::testing::Test {
protected:
    // Runs even when a test body stops at a fatal assertion, so clearing the switch does not
    // depend on the body reaching its end.
    void TearDown() override { lay::FaultSwitch::clear(); }

    // Publishes file, loads it into a host and binds the sidecar's document
    // (without the shapes of dropLayer, when given).
    void open(const std::filesystem::path& file, int dropLayer = -1, bool checkDbu = true) {
        published_ = tvtest::publishGds(file);
        ASSERT_TRUE(published_.published()) << published_.state.resultText;
        const SidecarSourceProfile profile = readSidecarSourceProfile(published_.database.string());
        ASSERT_TRUE(profile.ok) << profile.message;
        SidecarProjection projection = loadSidecarProjection(published_.database.string(), [] { return false; });
        ASSERT_TRUE(projection.ok) << projection.message;
        DisplayDocumentSnapshot snap = projection.document.snapshot();
        if (dropLayer >= 0) {
            std::set<std::uint64_t> dropped;
            // The predicate also records the ids it removes, so the passes below can drop the
            // geometries and cell entries that refer to them. Shapes on other layers stop at the
            // layer test and never enter the set.
            std::erase_if(snap.shapes, [&](const DisplayShapeId& shape) {
                return shape.layer == dropLayer && dropped.insert(shape.displayId).second;
            });
            std::erase_if(snap.geometries,
                          [&](const DisplayShapeGeometry& g) { return dropped.count(g.displayId) != 0; });
            for (DisplayCell& cell : snap.cells) {
                std::erase_if(cell.shapeIds, [&](std::uint64_t id) { return dropped.count(id) != 0; });
            }
        }
        // Comes after the drop, so removed shapes get no copies, and before the restore, so
        // document and index see the same ids. With a largest id of 10, shape 7 with three
        // occurrences keeps 7 for the first, while the last gets 11 and the middle one 12.
        finaltest::splitPerFinalOccurrence(snap);
        ASSERT_TRUE(document_.restore(snap));
        index_ = std::make_shared<const KLayoutSourceIdentityIndex>(document_);
        host_ = hosttest::shownHost();
        owner_.coordinator = true;
        owner_.generation = 3;
        owner_.signature = QStringLiteral("request-1");
        host_->setOwnerDialog(ownerPtr_.get());
        KLayoutGdsLoadRequest request;
        request.path = file.string();
        request.topCellName = profile.topCellName;
        request.sourceHash = QByteArray::fromHex(QByteArray::fromStdString(profile.sourceHash));
        request.expectedDbuPm = checkDbu ? profile.dbuPm : 0;
        const KLayoutGdsLoadResult loaded = host_->loadGdsFile(request);
        ASSERT_TRUE(loaded.ok) << s(loaded.message);
        host_->bindDocument(&document_, index_, false);
        ASSERT_TRUE(host_->hostSideRecord().identityAligned);
    }

    // The source hash and presented values are read from the host at the time of the call, so a
    // token taken before a new presentation keeps the older ones. A failed lookup is reported
    // without stopping the test, and a default token is returned.
    Token token(std::uint64_t displayId) const {
        PersistentContextRequest request;
        request.canonicalRequestSignature = owner_.signature;
        request.openGeneration = owner_.generation;
        request.sourceFileSignature = P::sourceHash(*host_);
        request.presentedGeneration = P::presentedGeneration(*host_);
        request.presentedViewportSignature = P::presentedViewportSignature(*host_);
        const auto t = host_->resolveContextIdentity(displayId, request);
        EXPECT_TRUE(t.has_value()) << displayId;
        return t.value_or(Token());
    }

    // Display ids of the shapes inside the array and at the top.
    std::vector<std::uint64_t> idsWhere(bool inArray) const {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, shape] : document_.shapeMap()) {
            // Without exactly one occurrence, a single path could not place the shape inside or
            // outside an array.
            if (shape.occurrences.size() != 1) continue;
            const bool array = shape.occurrences.front().instancePath.find(':') != std::string::npos;
            if (array == inArray) ids.push_back(id);
        }
        return ids;
    }

    CanvasCommandResult show(const std::vector<Token>& tokens) {
        // The conditional yields a temporary copy in both cases, and binding it to the reference
        // keeps it alive until the function returns. The first token's stamps are sent for the
        // entire list.
        const Token& t = tokens.empty() ? Token() : tokens.front();
        return host_->showHiddenOccurrences(tokens, t.openGeneration, t.canonicalRequestSignature,
                                            t.sourceFileSignature, t.presentedGeneration, t.presentedViewportSignature);
    }

    // Counts placements rather than stored shapes: one shape with readable properties in a cell
    // placed as a 2 by 3 array adds 6.
    std::size_t identityShapes() const {
        const lay::LayoutViewBase* v = host_->view();
        const lay::CellView& cv = v->cellview(static_cast<unsigned>(v->active_cellview_index()));
        std::size_t n = 0;
        for (db::LayerIterator l = cv.layout()->begin_layers(); !l.at_end(); ++l) {
            const auto [layer, props] = *l;
            for (db::RecursiveShapeIterator it(*cv.layout(), *cv.cell(), layer, false); !it.at_end(); ++it) {
                if (readOccurrenceProperties(it, *props)) ++n;
            }
        }
        return n;
    }

    // After every failing path: one cellview, identity proven.
    void expectIntact(const char* name, bool flat) {
        EXPECT_EQ(host_->view()->cellviews(), 1u) << name;
        EXPECT_EQ(P::finalOccurrenceViewActive(*host_), flat) << name;
        EXPECT_TRUE(host_->verifyViewIdentity()) << name;
    }

    tvtest::DataRoot root_;
    tvtest::TempDir dir_;
    std::filesystem::path file_;
    tvtest::PublishedGds published_;
    DisplayDocument document_;
    std::shared_ptr<const KLayoutSourceIdentityIndex> index_;
    // The comma operator makes hosttest::app() finish before the owner is constructed.
    std::unique_ptr<FakeCanvasOwner> ownerPtr_ = (hosttest::app(), std::make_unique<FakeCanvasOwner>());
    FakeCanvasOwner& owner_ = *ownerPtr_;
    // Declared last so that it is destroyed first, while the document and owner whose addresses
    // open() handed to the host still exist.
    hosttest::HostPtr host_;
};

}  // namespace finaltest
