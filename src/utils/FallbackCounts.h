#pragma once

// Rows and groups that left a fast path for the slow one, by path and
// reason, counted for the whole process. A fast path that quietly stops
// being taken shows nowhere else: the results stay the same and only the
// time grows. Benchmarks print the counts beside their figures; a cut and a
// comparison log what they added, once, at DEBUG. Counting is relaxed and
// only the slow way pays for it. Any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

enum class Fallback : int {
    // A cut pass's row read as SpatiaLite's text instead of from its blob.
    CutRowNotBlob,        // NULL, another storage class, or blob reading off
    CutRowBlobRefused,    // not a form the blob reader takes
    CutRowNotPlain,       // a coordinate the text would not give back as it is
    CutRowCollection,     // a collection, which the sub-field pass takes as text
    // The work area pass walked every row instead of the rows its R*Tree names.
    WorkAreaIndexNotWhole,  // the index does not answer for every row, or a row may fail
    WorkAreaIndexUnread,    // the index could not be asked
    // The comparison left its in-memory measure for SpatiaLite's.
    ComparisonRowNotDecoded,  // a row's blob the reader does not take: the whole comparison
    ComparisonAreasInSql,     // a dose's areas with coordinates beyond the exact range
    ComparisonLinesInSql,     // a dose's lines likewise
    ComparisonPointsInSql,    // a dose's points carrying Z or M
    ComparisonClippedInSql,   // a row crossing the work area clipped by SpatiaLite
    ComparisonValidatedInSql, // a row whose validity SpatiaLite judged: not proven valid in memory
    // The exposure normalizer wrote a repaired piece as text for SpatiaLite to parse.
    NormalizePieceAsText,     // a ring the blob writer does not take
    // The reverse-tone pass left a sub field to the pass it replaced.
    ReverseCellByReference,   // a piece it cannot hold to SpatiaLite's answer, or a cell too thin
    // The trapezoid pass clipped a slab of an area instead of reading it off its sides.
    TrapezoidSlabClipped,     // sides meeting or crossing in it, a vertex in a piece's base, slanted pieces the clipper may join
    // An import (CIF, EBW) wrote a shape as text for SpatiaLite to parse.
    ImportShapeAsText,        // a shape the blob writer does not take
    // The dose mirror searched the sidecar's join for a row on the connection instead of looking it up.
    DoseMirrorRowSearched,    // columns that do not compare plainly, a value of another kind, a shape of two layouts
    // A row's dose mirror searched the whole join instead of the rows of its occurrence's cell.
    DoseMirrorJoinSearched,   // no sidecar cells, columns that do not compare plainly, a missing index
    // A layout tab's sidecar projection read in steps instead of in one pass.
    SidecarProjectionInSteps, // key columns or values the pass cannot compare as SQLite would, a row a join repeats
    // Find by ID asked every shape of a tab for its row instead of going from the row to its shapes.
    ShapeRowFoundThroughEveryShape,  // source rows' columns that do not compare plainly
    // The check before a batch dose read the whole sidecar instead of answering from each table's first rows.
    DoseCheckSidecarRead,     // a table whose first rows all pass
    // A saved dose reached a tab's shapes the slow way.
    DoseSaveCopiedShapes,     // a copy of the document shared them: all of them were copied
    DoseSaveShapesChanged,    // they changed while the save ran: their doses were found again on the GUI thread
    DoseSaveAskedEveryShape,  // every shape asked for its row: the tab's rows of its shapes not made yet, or a shape refused one
    // A saved geometry's layout was built on the GUI thread, not on the save's worker.
    SaveLayoutBuiltOnGuiThread, // none was built (no view unit then, the tab's document changed) or the view's unit changed
    Count
};

inline constexpr std::size_t kFallbackKinds = static_cast<std::size_t>(Fallback::Count);

inline const char* fallbackName(Fallback kind) {
    static constexpr std::array<const char*, kFallbackKinds> names = {
        "cut_row_not_blob",          "cut_row_blob_refused",     "cut_row_not_plain",
        "cut_row_collection",        "work_area_index_not_whole", "work_area_index_unread",
        "comparison_row_not_decoded", "comparison_areas_in_sql", "comparison_lines_in_sql",
        "comparison_points_in_sql",   "comparison_clipped_in_sql", "comparison_validated_in_sql",
        "normalize_piece_as_text",   "reverse_cell_by_reference", "trapezoid_slab_clipped",
        "import_shape_as_text",      "dose_mirror_row_searched",  "dose_mirror_join_searched",
        "sidecar_projection_in_steps", "shape_row_found_through_every_shape", "dose_check_sidecar_read",
        "dose_save_copied_shapes",  "dose_save_shapes_changed", "dose_save_asked_every_shape",
        "save_layout_built_on_gui_thread",
    };
    return names[static_cast<std::size_t>(kind)];
}

inline std::array<std::atomic<std::uint64_t>, kFallbackKinds>& fallbackCounters() {
    static std::array<std::atomic<std::uint64_t>, kFallbackKinds> counters{};
    return counters;
}

inline void countFallback(Fallback kind, std::uint64_t n = 1) {
    fallbackCounters()[static_cast<std::size_t>(kind)].fetch_add(n, std::memory_order_relaxed);
}

using FallbackSnapshot = std::array<std::uint64_t, kFallbackKinds>;

inline FallbackSnapshot fallbackSnapshot() {
    FallbackSnapshot snapshot{};
    for (std::size_t i = 0; i < kFallbackKinds; ++i) snapshot[i] = fallbackCounters()[i].load(std::memory_order_relaxed);
    return snapshot;
}

// "name=n, ..." of the kinds counted since `since` (other threads' work
// included), or "none".
inline std::string fallbackSummary(const FallbackSnapshot& since) {
    const FallbackSnapshot now = fallbackSnapshot();
    std::string text;
    for (std::size_t i = 0; i < kFallbackKinds; ++i) {
        if (now[i] == since[i]) continue;
        if (!text.empty()) text += ", ";
        text += fallbackName(static_cast<Fallback>(i));
        text += '=';
        text += std::to_string(now[i] - since[i]);
    }
    return text.empty() ? "none" : text;
}
