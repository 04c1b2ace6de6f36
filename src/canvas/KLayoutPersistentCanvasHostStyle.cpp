/*
 * Shows, hides and recolours cells and layers of the canvas, and reads the view back to prove that
 * a change took hold. The two commands note the earlier state first, and an exception or a
 * differing readback starts a rollback whose outcome goes into the returned message. Cell
 * visibility has two modes: prepared-native changes the KLayout view alone, the other changes the
 * bound document first and the view second, and must end in the generation it began in. Layer
 * styles can also be captured as plain records and written back later, without any report.
 */
#include <exception>
#include <stdexcept>

#include "canvas/KLayoutPersistentCanvasHost.h"
#include "platform/klayout/Exception.h"
#include "platform/klayout/view/LayoutViewBase.h"

namespace {

// Colours are compared on the low 24 bits only, so a differing top byte does not matter:
// 0xff3366cc and 0x003366cc both reduce to 0x3366cc.
constexpr std::uint32_t kRgbMask = 0xffffffu;

// The message of an exception that carries one.
bool messageOf(const std::exception_ptr& error, QString& text) {
    // Rethrowing lets the handlers sort the error by type. The pointer must not be null; the
    // callers here pass the exception they are handling. For any other type text stays as it was
    // and the result is false.
    try {
        std::rethrow_exception(error);
    } catch (const tl::Exception& e) {
        text = QString::fromStdString(e.msg());
        return true;
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
        return true;
    } catch (...) {
    }
    return false;
}

bool activeCellViewUsable(const lay::LayoutViewBase& v, int& index) {
    index = v.active_cellview_index();
    return index >= 0;
}

}  // namespace

std::vector<LayerStyleRecord> captureLayerStyleRecords(const lay::LayoutViewBase& view) {
    std::vector<LayerStyleRecord> records;
    const int active = view.active_cellview_index();
    for (auto it = view.begin_layers(); !it.at_end(); ++it) {
        const lay::ParsedLayerSource source = it->source(true);
        // Layers of other cell views are left out, since a record holds only layer and datatype
        // and could not tell two layouts apart.
        if (source.cv_index() != active) continue;
        // With true KLayout gives the effective value, which includes what a parent group imposes.
        // A visible layer inside a hidden group is therefore recorded as hidden.
        records.push_back({source.layer(), source.datatype(), it->visible(true), it->fill_color(true),
                           it->frame_color(true)});
    }
    return records;
}

// ---- cell visibility

CanvasCommandResult KLayoutPersistentCanvasHost::applyCellVisibility(const std::string& cellName, bool visible) {
    if (!isGuiThread()) return CanvasCommandResult::failure(3, QStringLiteral("CellVisibility requires the GUI thread"));
    if (stopped) return CanvasCommandResult::failure(2, QStringLiteral("CellVisibility requires an active persistent document"));
    const QString name = QString::fromStdString(cellName);

    if (preparedNativeMode) {
        lay::LayoutViewBase* v = view();
        if (!v || v->cellviews() == 0) {
            return CanvasCommandResult::failure(2, QStringLiteral("prepared-native CellVisibility requires an active KLayout view"));
        }
        int cv = -1;
        if (!activeCellViewUsable(*v, cv)) {
            return CanvasCommandResult::failure(2, QStringLiteral("prepared-native CellVisibility requires an active CellView"));
        }
        const lay::CellView& view_cv = v->cellview(static_cast<unsigned>(cv));
        if (!view_cv.is_valid() || !view_cv.handle()) {
            return CanvasCommandResult::failure(2, QStringLiteral("prepared-native CellVisibility CellView is invalid"));
        }
        const auto cell = view_cv.layout()->cell_by_name(cellName);
        if (!cell.first) return CanvasCommandResult::failure(2, QStringLiteral("KLayout cell does not exist: %1").arg(name));
        // Read before the change, since the rollback must return to what was there and not to the
        // opposite of the request: a cell that was already hidden must stay hidden.
        const bool wasHidden = v->is_cell_hidden(cell.second, cv);
        try {
            if (visible) v->show_cell(cell.second, cv);
            else v->hide_cell(cell.second, cv);
            // The hidden flag must be the opposite of visible. For visible = true the expected
            // flag is false, so a cell that is still hidden throws, and the handler below undoes
            // it like an error from KLayout itself.
            if (v->is_cell_hidden(cell.second, cv) != !visible) {
                throw std::runtime_error("prepared-native CellVisibility readback verification failed");
            }
            v->redraw();
            return {};
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            try {
                if (wasHidden) v->hide_cell(cell.second, cv);
                else v->show_cell(cell.second, cv);
                v->redraw();
            } catch (...) {
                return CanvasCommandResult::failure(2, QStringLiteral("prepared-native CellVisibility failed and rollback failed"));
            }
            QString text;
            if (messageOf(error, text)) {
                return CanvasCommandResult::failure(2, QStringLiteral("prepared-native CellVisibility failed: %1").arg(text));
            }
            return CanvasCommandResult::failure(2, QStringLiteral("prepared-native CellVisibility failed"));
        }
    }

    if (!boundDocument) {
        return CanvasCommandResult::failure(2, QStringLiteral("CellVisibility requires an active persistent document"));
    }
    const std::optional<DisplayCell> documentCell = boundDocument->findCell(cellName);
    if (!documentCell) return CanvasCommandResult::failure(2, QStringLiteral("DisplayDocument cell does not exist: %1").arg(name));
    const bool previousVisible = documentCell->visible;
    const std::uint64_t commandGeneration = currentGeneration;
    // The document is changed ahead of the view. A refusal ends the command without rollback, as
    // the view has not been touched yet.
    if (!boundDocument->setCellVisible(cellName, visible)) {
        return CanvasCommandResult::failure(2, QStringLiteral("DisplayDocument rejected CellVisibility"));
    }

    // These describe the change to the view for the rollback. touchedView stays null until the
    // earlier hidden state is known, so a failure before that point restores the document alone.
    lay::LayoutViewBase* touchedView = nullptr;
    int touchedCv = -1;
    db::cell_index_type touchedCell = 0;
    bool wasHidden = false;
    // Captures by reference, so it sees the values set later. The view is restored even when the
    // document refuses, and the result is true only if the document and, where touched, the view
    // are back and the generation is unchanged. An exception from KLayout counts as a failed
    // rollback.
    auto rollback = [&]() -> bool {
        bool ok = boundDocument && boundDocument->setCellVisible(cellName, previousVisible);
        try {
            if (touchedView) {
                if (wasHidden) touchedView->hide_cell(touchedCell, touchedCv);
                else touchedView->show_cell(touchedCell, touchedCv);
                ok = ok && touchedView->is_cell_hidden(touchedCell, touchedCv) == wasHidden;
            }
        } catch (...) {
            ok = false;
        }
        return ok && currentGeneration == commandGeneration;
    };
    auto failWith = [&](const char* restored, const char* failed) {
        return CanvasCommandResult::failure(2, QString::fromUtf8(rollback() ? restored : failed));
    };

    try {
        lay::LayoutViewBase* v = view();
        if (!v || v->cellviews() == 0) {
            return failWith("authoritative KLayout view is unavailable",
                            "CellVisibility rollback failed after missing KLayout view");
        }
        int cv = -1;
        if (!activeCellViewUsable(*v, cv)) {
            return failWith("authoritative KLayout CellView is unavailable",
                            "CellVisibility rollback failed after missing CellView");
        }
        const lay::CellView& view_cv = v->cellview(static_cast<unsigned>(cv));
        if (!view_cv.is_valid() || !view_cv.handle()) {
            return failWith("authoritative KLayout CellView is invalid",
                            "CellVisibility rollback failed after invalid CellView");
        }
        const auto cell = view_cv.layout()->cell_by_name(cellName);
        if (!cell.first) {
            if (rollback()) return CanvasCommandResult::failure(2, QStringLiteral("KLayout cell does not exist: %1").arg(name));
            return CanvasCommandResult::failure(2, QStringLiteral("CellVisibility rollback failed after missing KLayout cell"));
        }
        // The old state is stored before the pointer, and both before the call that changes the
        // view. If is_cell_hidden throws, the rollback keeps off the view; if show_cell or
        // hide_cell throws, it can still undo a half-made change.
        wasHidden = v->is_cell_hidden(cell.second, cv);
        touchedView = v;
        touchedCv = cv;
        touchedCell = cell.second;
        if (visible) v->show_cell(cell.second, cv);
        else v->hide_cell(cell.second, cv);
        // Success needs both the requested flag and the same generation: if a new viewport
        // generation began meanwhile, the command is undone although the cell already has the
        // right state.
        if (currentGeneration != commandGeneration || v->is_cell_hidden(cell.second, cv) != !visible) {
            return failWith("CellVisibility apply did not converge in the command generation",
                            "CellVisibility rollback did not converge");
        }
        return {};
    } catch (...) {
        QString text;
        const bool hasText = messageOf(std::current_exception(), text);
        const bool restored = rollback();
        if (hasText) {
            // The two-argument arg() replaces both markers in one pass, so a %2 inside the
            // exception text is not taken for a marker.
            return CanvasCommandResult::failure(2, QStringLiteral("CellVisibility KLayout failure: %1; rollback=%2")
                                                       .arg(text, restored ? QStringLiteral("restored") : QStringLiteral("failed")));
        }
        return CanvasCommandResult::failure(2, restored ? QStringLiteral("unknown CellVisibility KLayout failure; rollback restored")
                                                        : QStringLiteral("unknown CellVisibility KLayout failure; rollback failed"));
    }
}

// ---- layer style

CanvasCommandResult KLayoutPersistentCanvasHost::applyLayerStyle(unsigned int layer, int datatype, int layerState,
                                                                 const QColor& colour) {
    if (!isGuiThread()) return CanvasCommandResult::failure(3, QStringLiteral("Layer style requires the GUI thread"));
    lay::LayoutViewBase* v = stopped ? nullptr : view();
    if (!v || v->cellviews() == 0) {
        return CanvasCommandResult::failure(1, QStringLiteral("Layer style requires an active persistent document"));
    }
    const int active = v->active_cellview_index();
    std::vector<LayerStyleTarget> targets;
    for (auto it = v->begin_layers(); !it.at_end(); ++it) {
        const lay::ParsedLayerSource source = it->source(true);
        if (source.cv_index() != active || source.layer() != static_cast<int>(layer)) continue;
        // A negative datatype matches all: layer 5 with -1 picks up both 5/0 and 5/7, with 7 only
        // 5/7.
        if (datatype >= 0 && source.datatype() != datatype) continue;
        // Keeps the iterator, a copy of the properties and the effective values. The rollback
        // writes the copy and checks against the effective values. The iterators serve again for
        // writing and readback, so the layer tree must keep its structure until the command ends.
        targets.push_back({it, *it, it->visible(true), it->fill_color(true), it->frame_color(true)});
    }
    if (targets.empty()) return CanvasCommandResult::failure(1, QStringLiteral("KLayout layer %1 is unavailable").arg(layer));

    const bool wantVisible = layerState != 2;
    // An invalid colour asks for a change of visibility alone; the readback then expects the
    // colours found earlier.
    const bool withColour = colour.isValid();
    const std::uint32_t rgb = withColour ? layerRgb(colour) : 0u;
    const unsigned list = v->current_layer_list();
    try {
        for (const LayerStyleTarget& target : targets) {
            lay::LayerProperties props = target.saved;
            props.set_visible(wantVisible);
            if (withColour) {
                props.set_fill_color(rgb);
                props.set_frame_color(rgb);
            }
            v->set_properties(list, target.node, props);
        }
        v->redraw();
        for (const LayerStyleTarget& target : targets) {
            const lay::LayerProperties& now = v->get_properties(list, target.node);
            const std::uint32_t wantFill = withColour ? rgb : target.fillColor;
            const std::uint32_t wantFrame = withColour ? rgb : target.frameColor;
            // visible(true) takes parent groups into account, so showing a layer inside a hidden
            // group fails here and is rolled back.
            if (now.visible(true) != wantVisible || (now.fill_color(true) & kRgbMask) != (wantFill & kRgbMask) ||
                (now.frame_color(true) & kRgbMask) != (wantFrame & kRgbMask)) {
                throw std::runtime_error("KLayout layer style readback verification failed");
            }
        }
        for (const LayerStyleTarget& target : targets) {
            const lay::ParsedLayerSource source = target.saved.source(true);
            layerVisibility[{source.layer(), source.datatype()}] = wantVisible;
        }
        return {};
    } catch (...) {
        QString text;
        if (!messageOf(std::current_exception(), text)) text = QStringLiteral("unknown KLayout layer style failure");
        const QStringList errors = rollbackLayerStyle(targets);
        // After the rollback the map is filled from what the view now reports, not from the saved
        // values, as the restore may have failed for some entries. An entry that cannot be read
        // loses its key, so no stale value remains.
        for (const LayerStyleTarget& target : targets) {
            const lay::ParsedLayerSource source = target.saved.source(true);
            const std::pair<std::int32_t, std::int32_t> key{source.layer(), source.datatype()};
            try {
                layerVisibility[key] = v->get_properties(list, target.node).visible(true);
            } catch (...) {
                layerVisibility.erase(key);
            }
        }
        if (errors.isEmpty()) {
            return CanvasCommandResult::failure(2, QStringLiteral("KLayout layer style failure: %1; rollback=restored").arg(text));
        }
        return CanvasCommandResult::failure(
            2, QStringLiteral("KLayout layer style failure: %1; rollback-failed: %2").arg(text, errors.join(QStringLiteral(" | "))));
    }
}

// Goes through restore, redraw and readback whatever fails, and gathers a text for each problem;
// an empty list means the old style is back. The number in brackets is the index into targets.
QStringList KLayoutPersistentCanvasHost::rollbackLayerStyle(const std::vector<LayerStyleTarget>& targets) {
    QStringList errors;
    lay::LayoutViewBase* v = view();
    if (!v) return {QStringLiteral("restore[0]: unknown failure")};
    const unsigned list = v->current_layer_list();
    auto note = [&](const QString& prefix) {
        // Reads the exception being handled, so note may be called only from inside a catch block.
        QString text;
        if (messageOf(std::current_exception(), text)) errors << QStringLiteral("%1: %2").arg(prefix, text);
        else errors << QStringLiteral("%1: unknown failure").arg(prefix);
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
        try {
            v->set_properties(list, targets[i].node, targets[i].saved);
        } catch (...) {
            note(QStringLiteral("restore[%1]").arg(i));
        }
    }
    try {
        v->redraw();
    } catch (...) {
        note(QStringLiteral("redraw"));
    }
    for (std::size_t u = 0; u < targets.size(); ++u) {
        try {
            const lay::LayerProperties& now = v->get_properties(list, targets[u].node);
            if (now.visible(true) != targets[u].visible ||
                (now.fill_color(true) & kRgbMask) != (targets[u].fillColor & kRgbMask) ||
                (now.frame_color(true) & kRgbMask) != (targets[u].frameColor & kRgbMask)) {
                errors << QStringLiteral("readback[%1]: properties diverged").arg(u);
            }
        } catch (...) {
            note(QStringLiteral("readback[%1]").arg(u));
        }
    }
    return errors;
}

CanvasCommandResult KLayoutPersistentCanvasHost::setLayerStyle(std::uint8_t layer, int layerState, const QColor& colour) {
    return applyLayerStyle(layer, -1, layerState, colour);
}

// Counterpart of captureLayerStyleRecords: entries of the active cell view are matched by layer
// and datatype, the first matching record wins, and entries without a record keep their style.
// Exceptions from KLayout go through to the caller.
void KLayoutPersistentCanvasHost::applyLayerStyleRecords(const std::vector<LayerStyleRecord>& records) {
    if (!isGuiThread() || stopped) return;
    lay::LayoutViewBase* v = view();
    if (!v) return;
    const int active = v->active_cellview_index();
    const unsigned list = v->current_layer_list();
    for (auto it = v->begin_layers(); !it.at_end(); ++it) {
        const lay::ParsedLayerSource source = it->source(true);
        if (source.cv_index() != active) continue;
        for (const LayerStyleRecord& record : records) {
            if (record.layer != source.layer() || record.datatype != source.datatype()) continue;
            lay::LayerProperties props = *it;
            props.set_visible(record.visible);
            props.set_fill_color(record.fillColor);
            props.set_frame_color(record.frameColor);
            v->set_properties(list, it, props);
            break;
        }
    }
}
