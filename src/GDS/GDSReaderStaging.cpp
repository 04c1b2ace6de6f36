// Staging of a GDS import: the checks before anything is written, the task
// folder, the run-once write of the publish group, the expected rows of every
// staged database and the provisional binding against the business sidecar.
//
// Order of persistStaging (every failure returns at once):
//   1. run-once flag and task id;
//   2. complete-library audit (a native build) when no native layout was
//      prepared, then the frozen root, its cell closure and the publish group;
//   3. output names, the task folder and the neutral staged paths;
//   4. the write (persist), then the expected rows and the provisional
//      sidecar, then the promotion preparer;
//   5. a failure or cancellation from step 4 on removes the task folder.

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "GDS/GDSReader.h"
#include "GDS/GdsGraphDatabase.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/LayoutBusinessSidecarIndex.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "db/ProgressCallback.h"
#include "db/TarveloShapes.h"
#include "platform/os/PathSafety.h"
#include "platform/os/Process.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"
#include "utils/WriteFailureCause.h"

namespace fs = std::filesystem;

namespace {

// Compares against ASCII ranges instead of asking the locale, so separators, dots, colons and the
// bytes of non-ASCII characters are refused.
bool asciiIdByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Folds A to Z and leaves other bytes as they are, so UTF-8 text passes through unharmed.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// True for the two final stages. persistStaging asks this between its steps, so the first failure
// or cancel is kept and the later steps are skipped.
bool stopped(const ImportProgressState& status) {
    return status.stage == ImportStage::Failed || status.stage == ImportStage::Cancelled;
}

// Best effort: a file system error is dropped, so a removal that fails does not replace the
// failure or cancel being reported.
void removeTree(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

// The file name is a throwaway, as just the parent folder is wanted. Absolute and normal form
// matters because persistStaging compares parent paths with ==, which looks at the spelling.
fs::path workspaceDbDirectory() {
    return fs::absolute(fs::path(dataFilePath("db", "unused.db"))).parent_path().lexically_normal();
}

// Lies below the database folder, so a staged database can be named relative to that folder.
fs::path gdsStagingRoot() { return (workspaceDbDirectory() / ".gds-staging").lexically_normal(); }

// Joins the id unchecked, so it must have passed isValidStagingTaskId: an absolute path on the
// right of "/" would replace the staging root.
fs::path gdsStagingTaskDirectory(const std::string& taskId) { return (gdsStagingRoot() / taskId).lexically_normal(); }

// Accepts 1 to 96 bytes that form a single folder name: "job-42_a" passes, while "a/b", "a.b" and
// the empty id do not.
bool isValidStagingTaskId(const std::string& taskId) {
    if (taskId.empty() || taskId.size() > 96 || taskId == "." || taskId == "..") return false;
    return std::all_of(taskId.begin(), taskId.end(), [](char c) { return asciiIdByte(static_cast<unsigned char>(c)); });
}

// Failures of the checks and of the write are returned in result.status. Once the task folder is
// in use, a failed step only marks the status and lets control run on to the end, where the folder
// is removed and outputs and bindings are emptied together.
GdsStagingResult GDSReader::persistStaging(const std::string& taskId) {
    GdsStagingResult result;
    ImportProgressState& status = result.status;
    status.setStage(ImportStage::WritingDatabase, 0.0, "prepare gds staging");

    // The flag is set by persist, not here, so a call refused by the checks below does not use up
    // the one run. resetPersistence clears it.
    if (persistenceStarted) {
        status.markFailed("GDS reader persistence may only run once");
        return result;
    }
    if (!isValidStagingTaskId(taskId)) {
        status.markFailed("invalid GDS staging task identity");
        return result;
    }

    // With no native layout prepared, the build runs here with the sole top cell as root. Several
    // tops are refused, because nothing says which one is meant. The check after this block still
    // asks for nativeSidecar, so a successful build alone is not enough to go on.
    if (!nativeSidecar) {
        const std::vector<std::string> roots = topCellNames(library);
        if (roots.empty()) {
            status.markFailed("GDS source has no root for complete-library audit");
            return result;
        }
        if (roots.size() > 1) {
            status.markFailed("multi-top GDS persistence requires an explicit selected root");
            return result;
        }
        GdsSourceIdentity source;
        if (!describeGdsSource(sourcePath, library.precision, source)) {
            status.markFailed("GDS source identity is unavailable for audit");
            return result;
        }
        source.sourceIdentity = "gds-reader:" + source.sourcePath;
        const GdsTaskIdentity task{taskId, "staging-audit:" + taskId, roots.front()};
        const NativeLayoutResult audit = buildNativeLayout(source, task, 1, roots.front());
        // Tested before the general failure, since a cancelled build also has a code other than
        // kNativeOk and would be reported as failed.
        if (audit.code == kNativeCancelled) {
            status.markCancelled(audit.message.empty() ? "GDS audit cancelled" : audit.message);
            return result;
        }
        if (audit.code != kNativeOk) {
            status.markFailed(audit.message.empty() ? "GDS complete-library audit failed" : audit.message);
            return result;
        }
    }

    const std::vector<std::string> roots = topCellNames(library);
    const std::string root = nativeSidecar ? nativeSidecar->activeRootName : std::string();
    // The active root must be the selected one and still a top cell of the library; a root that
    // other cells reference is not accepted.
    if (!nativeSidecar || root.empty() || std::find(roots.begin(), roots.end(), root) == roots.end() ||
        root != nativeSidecar->selectedRootName) {
        status.markFailed("GDS staging has no valid frozen selected root");
        return result;
    }
    std::set<std::string> sidecarCells;
    for (const SidecarCellIdentity& cell : nativeSidecar->cellIdentities) {
        // A repeated name has to be caught here: the set would swallow it and the comparison below
        // would not see it.
        if (cell.cellName.empty() || !sidecarCells.insert(cell.cellName).second) {
            status.markFailed("GDS selected-root sidecar Cell identity is invalid");
            return result;
        }
    }
    // Equality works both ways. With a closure of TOP, A and B, a sidecar listing TOP and A fails,
    // and so does one that lists an extra cell C.
    if (sidecarCells != collectRootClosure(library, root)) {
        status.markFailed("GDS selected-root sidecar Cell closure is incomplete");
        return result;
    }

    // Built afresh, so the group matches the current root. traverseGroups builds groups only when
    // there are none, so the write uses this one, with the staged path filled in below.
    buildPublishGroups();
    if (publishGroups.size() != 1 || publishGroups.front().topCellName != root) {
        status.markFailed("GDS source has no unique selected-root publish group");
        return result;
    }
    std::vector<std::string> databaseNames;
    std::vector<std::string> tableBases;
    for (const GdsPublishGroup& group : publishGroups) {
        databaseNames.push_back(group.databaseName);
        tableBases.push_back(group.tableBase);
    }
    // Names that differ only in case count as equal, because SQLite table names ignore case and so
    // do file names on Windows.
    if (tv::os::hasCaseInsensitiveDuplicate(databaseNames) || tv::os::hasCaseInsensitiveDuplicate(tableBases)) {
        status.markFailed("invalid or colliding GDS output identities");
        return result;
    }

    const fs::path dbDir = workspaceDbDirectory();
    const fs::path stagingRoot = (dbDir / ".gds-staging").lexically_normal();
    const fs::path taskDir = (stagingRoot / taskId).lexically_normal();
    // Compares spellings before the disk is touched. The parent test also demands that the task
    // folder sits directly below the staging root, not deeper.
    if (!tv::os::isStrictlyInside(stagingRoot, taskDir) || taskDir.parent_path() != stagingRoot) {
        status.markFailed("GDS staging task directory escaped its root");
        return result;
    }
    // A junction or link would send a correctly spelled path somewhere else, so this comes before
    // create_directories, which would follow it.
    if (tv::os::hasReparsePoint(dbDir) || tv::os::hasReparsePoint(stagingRoot) || tv::os::hasReparsePoint(taskDir)) {
        status.markFailed("GDS staging path contains a reparse point");
        return result;
    }
    std::error_code error;
    fs::create_directories(stagingRoot, error);
    if (error) {
        status.markFailed(withWriteFailureCause("GDS staging task directory is unavailable", stagingRoot.string(),
                                                error.value()));
        return result;
    }
    // An existing folder is refused, not reused: its files could mix with this run's, and the
    // cleanup at the end would delete what another run made.
    if (fs::exists(taskDir)) {
        status.markFailed("GDS staging task directory is unavailable");
        return result;
    }
    // create_directory returns false without an error when the folder is already there, so the
    // return value also catches a folder that appeared after the test above.
    if (!fs::create_directory(taskDir, error) || error) {
        status.markFailed(
            withWriteFailureCause("failed to create GDS staging task directory", stagingRoot.string(), error.value()));
        return result;
    }
    // Repeats the containment test on resolved paths now that the folder exists, as the earlier
    // one saw only spellings.
    if (tv::os::hasReparsePoint(taskDir) || !tv::os::isStrictlyInsideCanonical(stagingRoot, taskDir) ||
        fs::weakly_canonical(taskDir).parent_path() != fs::weakly_canonical(stagingRoot)) {
        // remove, unlike remove_all, takes away an empty folder or the link itself and does not
        // descend into contents that may lie elsewhere.
        fs::remove(taskDir, error);
        status.markFailed("GDS staging task directory failed containment checks");
        return result;
    }

    std::set<std::string> usedNames;
    for (std::size_t i = 0; i < publishGroups.size(); ++i) {
        GdsPublishGroup& group = publishGroups[i];
        // The staged file is named by the group's position, such as target-0.db, so the source's
        // name has no part in it and appears only in the final path.
        const std::string neutral = "target-" + std::to_string(i);
        const fs::path stagingPath = (taskDir / (neutral + ".db")).lexically_normal();
        // A database name with a separator, such as "a/b", gives a final path whose parent is no
        // longer dbDir, which the test below refuses.
        const fs::path finalPath = (dbDir / (group.databaseName + ".db")).lexically_normal();
        // A source named after the index database would be published over
        // the live index itself.
        const bool valid = !group.databaseName.empty() && asciiLower(group.databaseName) != "dbindex" &&
                           usedNames.insert(group.databaseName).second &&
                           tv::os::isStrictlyInside(taskDir, stagingPath) && stagingPath.parent_path() == taskDir &&
                           finalPath.parent_path() == dbDir;
        if (!valid) {
            removeTree(taskDir);
            status.markFailed("invalid or colliding GDS staging output mapping");
            result.outputs.clear();
            return result;
        }
        // The staged name is relative to the database folder and has no extension: for task job1
        // it is ".gds-staging/job1/target-0". Both sides are resolved first, since two spellings
        // of one folder would otherwise yield a path full of "..".
        group.stagedDatabaseName =
            fs::weakly_canonical(taskDir / neutral).lexically_relative(fs::weakly_canonical(dbDir)).generic_string();
        group.stagedPath = stagingPath;
        GdsStagedOutput output;
        output.databaseName = group.databaseName;
        output.stagingPath = stagingPath.wstring();
        output.finalPath = finalPath.wstring();
        output.tableBaseName = group.tableBase;
        output.topCellName = group.topCellName;
        result.outputs.push_back(std::move(output));
    }

    // persist rethrows what interrupts it. Caught here, the exception becomes a failed status and
    // control still reaches the removal of the task folder.
    try {
        persist();
    } catch (const std::exception& exception) {
        status.markFailed(exception.what());
    } catch (...) {
        status.markFailed("unknown GDS staging persistence error");
    }
    // persist reports ordinary failures through the failed flag and a cancel through neither flag
    // nor exception, so both are turned into a status here. A failure wins over a cancel.
    if (!stopped(status)) {
        // A full disk or a folder that turned read-only stops the writers
        // with SQLite's own words, if any: the folder tells which.
        if (failed)
            status.markFailed(withWriteFailureCause("GDS staging persistence failed", taskDir.string()));
        else if (isCancelled())
            status.markCancelled("GDS staging persistence cancelled");
    }

    // After the walk nothing below reads the cancel flag on its own: it is
    // read between the steps, and a cancel there removes what was staged.
    const auto cancelledNow = [this, &status] {
        // A status that has already stopped is returned untouched, so a late cancel does not
        // overwrite a recorded failure.
        if (stopped(status) || !isCancelled()) return stopped(status);
        status.markCancelled("GDS staging persistence cancelled");
        return true;
    };
    if (!stopped(status)) {
        const std::string sourceText = pathToString(sourcePath);
        std::deque<GdsCandidateBinding> candidates;
        // The walk has ended: the rows are read in place, under their lock.
        std::unique_lock<std::mutex> rowsLock(shapeSourceRowsMutex);
        // A reference, not a copy: it may be read only until the list is swapped away below.
        const std::vector<GdsShapeSourceRow>& rows = shapeSourceRows;
        const SharedText taskText(taskId);
        // A million rows take a while: a cancel is looked at every so many.
        std::uint64_t visited = 0;
        // The mask is zero once in 65,536 rows, so the cancel flag is read that seldom. The
        // counter runs on across outputs.
        const auto rowCancelled = [&] { return (++visited & 0xffff) == 0 && isCancelled(); };
        for (std::size_t i = 0; i < result.outputs.size() && !cancelledNow(); ++i) {
            GdsStagedOutput& output = result.outputs[i];
            const GdsPublishGroup& group = publishGroups[i];
            output.sourcePath = sourceText;
            output.sourceHash = sourceSha256Hex;
            const SharedText stagedText(pathToString(output.stagingPath));
            const SharedText databaseText(output.databaseName);
            // The sidecar's reference text of each polygon of the group,
            // "<cell>:polygon:<j>", spelled once for all its occurrences.
            SourceShapeMap<SharedText> shapeRefs;
            for (const auto& cell : library.cell_array) {
                if (!cell || cell->name.empty() || group.reachableCellNames.count(cell->name) == 0) continue;
                ++output.cellCount;
                for (std::size_t j = 0; j < cell->polygon_array.size(); ++j) {
                    const tv::gdsii::Polygon* polygon = cell->polygon_array[j].get();
                    if (polygon == nullptr) continue;
                    ++output.localShapeCount;
                    // A null slot is skipped but still uses up its j, so the key stays the
                    // position in polygon_array: with slot 1 null the keys are 0 and 2. The text
                    // starts empty and is spelled when the first row asks for it.
                    shapeRefs.set(cell->name, static_cast<std::int32_t>(tv::gdsii::tagLayer(polygon->tag)),
                                  static_cast<std::int32_t>(tv::gdsii::tagDatatype(polygon->tag)), j, SharedText());
                }
            }
            // The keys are views of the rows' table names, not copies, so they are turned into
            // strings below while the rows are still there.
            std::map<std::string_view, std::int64_t> counts;
            std::size_t groupRows = 0;
            // A pass of its own for the count lets the record reserve its memory once and gives
            // the progress below its divisor. That divisor is at least 1 wherever it is used, as a
            // matching row was then found.
            for (const GdsShapeSourceRow& row : rows) {
                if (row.topCellName == group.topCellName) ++groupRows;
            }
            output.shapeSourceRows.reserve(groupRows);
            // The outputs share the span from kGraphWrittenPercent to kRecordedPercent evenly:
            // with two of them, the second starts halfway.
            const double share = (kRecordedPercent - kGraphWrittenPercent) / static_cast<double>(result.outputs.size());
            const double from = kGraphWrittenPercent + static_cast<double>(i) * share;
            std::size_t recorded = 0;
            for (const GdsShapeSourceRow& row : rows) {
                if (row.topCellName != group.topCellName) continue;
                if (rowCancelled()) break;
                if ((++recorded & 0xffff) == 0)
                    reportProgress(from + share * static_cast<double>(recorded) / static_cast<double>(groupRows));
                ++counts[row.tableName.view()];
                // The result is null when the row names no polygon gathered above; the row is
                // still recorded, with an empty reference text.
                SharedText* ref = shapeRefs.find(row.sourceCellName.str(), row.sourceLayer, row.sourceDataType,
                                                 row.sourceShapeOrdinal);
                if (ref != nullptr && ref->empty())
                    *ref = SharedText(row.sourceCellName + ":polygon:" + std::to_string(row.sourceShapeOrdinal));
                output.shapeSourceRows.push_back({row.sidecarShapeId, row.tableName, row.rowId, row.sourceCellName,
                                                  row.sourceLayer, row.sourceDataType, row.instancePath,
                                                  row.sourceShapeOrdinal, row.displayId,
                                                  ref != nullptr ? *ref : SharedText()});
                // Each row is kept twice: in the output, which stays with the result, and as a
                // candidate, which is handed over to the validation.
                candidates.push_back({static_cast<std::uint64_t>(row.sidecarShapeId), row.topCellName,
                                      row.instancePath, stagedText, databaseText, row.tableName, row.rowId, taskText,
                                      false});
            }
            for (const auto& [table, count] : counts) output.tableRowCounts.push_back({std::string(table), count});
            // A cancel may have broken off the row loop, so it becomes a status here, before a
            // partial list could pass for a complete one.
            if (isCancelled()) status.markCancelled("GDS staging persistence cancelled");
        }
        // The record and the candidates hold every row now; the reader's own
        // list has served the graph tables and goes before the sidecar is
        // validated, the largest step in memory.
        std::vector<GdsShapeSourceRow>().swap(shapeSourceRows);
        // Nothing below reads the rows, so the lock is not held through the validation and the
        // promotion preparer.
        rowsLock.unlock();

        if (!nativeSidecar) {
            if (!cancelledNow()) status.markFailed("GDS staging has no complete-library business sidecar");
        } else if (!cancelledNow()) {
            const SidecarResult validated =
                LayoutBusinessSidecarV2::validateStagedRows(*nativeSidecar, taskId, std::move(candidates),
                                                            [this](double done) {
                                                                // Maps a fraction onto the rest of the bar: 0 gives
                                                                // kRecordedPercent, 0.5 the middle of what remains
                                                                // and 1 gives 100.
                                                                reportProgress(kRecordedPercent +
                                                                               done * (100.0 - kRecordedPercent));
                                                            });
            // The end of the staging's bar, before the cancel is looked at
            // for the last time: what the preparation waits for and what
            // follows it no longer moves the bar.
            if (validated.ok()) reportProgress(100.0);
            if (cancelledNow()) {
                // A cancel during the validation keeps nothing of it.
            } else if (!validated.ok()) {
                status.markFailed(validated.message.empty() ? "GDS provisional binding validation failed"
                                                            : validated.message);
            } else {
                // A sidecar bound earlier confirmed an earlier provisional one, so it is dropped
                // as soon as the provisional sidecar changes.
                provisionalBusinessSidecar = validated.sidecar;
                boundSidecar.reset();
                if (promotionPreparer) {
                    std::string ticket;
                    std::string preparerError;
                    try {
                        // A false return is a rejection. It marks the status as failed, and the
                        // cleanup at the end then removes the staged files.
                        if (!promotionPreparer(provisionalBusinessSidecar, ticket, preparerError)) {
                            status.markFailed(preparerError.empty() ? "GDS promotion preparation was rejected"
                                                                    : preparerError);
                        }
                    } catch (const PromotionPreparationCancelled&) {
                        // The preparer signals a cancel by exception, which keeps it apart from a
                        // rejection.
                        status.markCancelled("GDS promotion preparation cancelled");
                    }
                }
            }
        }
    }

    if (!stopped(status)) {
        status.setStage(ImportStage::WritingDatabase, 100.0, "GDS staging prepared");
        result.bindings = rowBindings();
    }
    if (!stopped(status)) {
        // The files exist only now, so each is checked again on its resolved path before the
        // result is handed out.
        for (const GdsStagedOutput& output : result.outputs) {
            if (tv::os::hasReparsePoint(output.stagingPath) ||
                !tv::os::isStrictlyInsideCanonical(taskDir, output.stagingPath)) {
                status.markFailed("GDS staged database failed containment checks");
                break;
            }
        }
    }
    if (stopped(status)) {
        // If the folder has meanwhile become a junction or link, it is left alone, so that nothing
        // is deleted through it. The outputs are emptied either way, because their staged paths
        // must not be used after a stop.
        if (!tv::os::hasReparsePoint(taskDir)) removeTree(taskDir);
        result.outputs.clear();
        result.bindings.clear();
    }
    return result;
}

// Runs in a fixed order: identity indexes, the walk, closing of the layer writers, then the graph
// tables of each group. Ordinary failures set failed and return; an exception sets it too and is
// passed on to the caller.
void GDSReader::persist() {
    // The hash is recorded with each staged output, so nothing is written without it.
    if (sourceSha256Hex.empty()) {
        failed = true;
        TV_LOG(LogLevel::ERROR, "GDS 源文件身份缺失，无法入库");
        return;
    }
    if (persistenceStarted) {
        failed = true;
        return;
    }
    std::string message;
    if (!displayIdentityIndex && !buildDisplayIdentityIndex(message)) {
        failed = true;
        // An error already recorded is kept, as it is nearer to the cause than the message at
        // hand.
        if (lastError.empty()) lastError = message;
        TV_LOG(LogLevel::ERROR, lastError);
        return;
    }
    // An index built from a different sidecar object is not reused, since its shape ids belong to
    // that sidecar.
    if (nativeSidecar && (!sidecarIdentityIndex || !sidecarIdentityIndex->builtFrom(nativeSidecar.get()))) {
        bool cancelled = false;
        if (!buildSidecarIdentityIndex(nativeSidecar, message, cancelled)) {
            // A cancel leaves failed unset, so persistStaging reports it as cancelled and not as a
            // failure.
            if (!cancelled) failed = true;
            if (lastError.empty()) lastError = message;
            TV_LOG(LogLevel::ERROR, lastError);
            return;
        }
    }
    // Set after the indexes are ready, so a run stopped before this point has not used up the
    // single write.
    persistenceStarted = true;
    persistenceStartNs = tv::os::monotonicNanoseconds();
    lastLogTimeNs = persistenceStartNs;
    logStage("import.gds.start", 0.0, {});

    try {
        traverseGroups();
        bool writersOpen = false;
        {
            // The inner block limits the lock to this look; it is released before the writers are
            // closed.
            std::lock_guard<std::mutex> lock(layerWritersMutex);
            writersOpen = !layerWriters.empty();
        }
        if (writersOpen) {
            // The held-back entries of indexes still empty are built aside,
            // on a thread, while this one commits the walk and writes the
            // graph tables of the staged file, whose transaction then takes
            // the built nodes (writeGroupDatabase).
            if (!failed && !isCancelled() && publishGroups.size() == 1 && !publishGroups.front().stagedPath.empty()) {
                // These are plain pointers to writers that layerWriters owns, so the held entries
                // must be taken before finalizeGroupWrites clears the map.
                std::vector<TarveloShapes*> writers;
                for (auto& [key, writer] : layerWriters) writers.push_back(writer.get());
                indexesAside = TarveloShapes::takeHeldIndexesAside(writers);
            }
            // Runs after a failure or cancel as well, so no writer stays open; resetPersistence
            // refuses to work while one does.
            finalizeGroupWrites(0);
        }
        if (!failed && !isCancelled()) {
            // The max keeps the divisor from being zero when there is no group.
            const double share = (kGraphWrittenPercent - kFinalizedPercent) /
                                 static_cast<double>(std::max<std::size_t>(1, publishGroups.size()));
            for (std::size_t i = 0; i < publishGroups.size(); ++i) {
                const GdsPublishGroup& group = publishGroups[i];
                // Marks this group's slice of the progress bar: a span of 10 points shared by two
                // groups gives each 5.
                graphWriteFrom = kFinalizedPercent + static_cast<double>(i) * share;
                graphWriteTo = graphWriteFrom + share;
                if (!writeGroupDatabase(group)) {
                    // A cancel stops the write halfway; that is no failure.
                    if (!isCancelled()) failed = true;
                    // The first group that fails or is cancelled ends the loop, so later groups
                    // are not written.
                    break;
                }
            }
        }
        // Indexes built aside that no graph-table write took (a failure or a
        // cancel came first) go with the rolled back file.
        indexesAside.reset();
        writesFinalized = true;
        if (!failed && (progressCallback == nullptr || !progressCallback->isCancelled()))
            reportProgress(kGraphWrittenPercent);
    } catch (...) {
        // Indexes and writers are let go before the exception leaves, so no open writer is left to
        // block resetPersistence.
        failed = true;
        indexesAside.reset();
        finalizeWrites();
        throw;
    }
}

// Confirms the provisional sidecar under publishIdentity and needs a persistStaging that got past
// its validation. Without one it returns status 1 and no sidecar.
SidecarResult GDSReader::checkProvisionalBinding(const std::string& publishIdentity,
                                                 const std::function<void(double)>& progress) {
    if (!provisionalBusinessSidecar) return {1, "no provisional layout business sidecar exists", nullptr};
    // Given shared, the bound sidecar knows which provisional sidecar it
    // confirms: the publication gate takes it without confirming again.
    SidecarResult bound =
        LayoutBusinessSidecarV2::validateProvisionalBinding(provisionalBusinessSidecar, publishIdentity, progress);
    // Stored on success alone: after a failed check an earlier bound sidecar stays in place, and
    // the caller learns of the failure from the returned status.
    if (bound.status == 0 && bound.sidecar) boundSidecar = bound.sidecar;
    return bound;
}

// Clears what a write left behind so that persistStaging can run again. The parsed library, the
// source hash, the native sidecar and the identity indexes are not touched, so a retry need not
// start from the file.
bool GDSReader::resetPersistence() {
    {
        std::lock_guard<std::mutex> lock(layerWritersMutex);
        // Refuses before anything is changed: open writers mean that a write has not been wound
        // up.
        if (!layerWriters.empty()) return false;
    }
    indexesAside.reset();
    persistenceStarted = false;
    writesFinalized = false;
    failed = false;
    deferSpatialIndex = false;
    lastReportedPercent = 0.0;
    // Below the lowest percentage, so even a first report of 0 counts as an advance.
    lastLoggedPercent = -1.0;
    {
        std::lock_guard<std::mutex> lock(traversalMutex);
        visitedCellSet.clear();
        // Points back at the reader's own set, emptied just above under the same lock.
        activeVisitedCells = &visitedCellSet;
    }
    visitedCellCount = 0;
    shapeSeenCount = 0;
    layerWriterMs = 0;
    transactionDatabases.clear();
    {
        std::lock_guard<std::mutex> lock(statisticsMutex);
        shapeProgressStats.clear();
        writeProgressStats.clear();
    }
    currentDatabaseName.clear();
    // Names and cell closures of the groups stay. The staged path and name go, since they belong
    // to the previous task's folder.
    for (GdsPublishGroup& group : publishGroups) {
        group.stagedDatabaseName.clear();
        group.stagedPath.clear();
        group.visitedCells.clear();
    }
    {
        std::lock_guard<std::mutex> lock(bindingsMutex);
        displayRowBindings.clear();
    }
    {
        std::lock_guard<std::mutex> lock(shapeSourceRowsMutex);
        shapeSourceRows.clear();
        internedTexts.clear();
    }
    // Both go together, as a bound sidecar has no meaning without the provisional one it confirms.
    provisionalBusinessSidecar.reset();
    boundSidecar.reset();
    return true;
}

// Returns a copy made under the lock, so a later resetPersistence does not change what the caller
// holds.
std::vector<IngestDisplayRowBinding> GDSReader::rowBindings() {
    std::lock_guard<std::mutex> lock(bindingsMutex);
    return displayRowBindings;
}
