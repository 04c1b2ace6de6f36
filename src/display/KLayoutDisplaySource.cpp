/*
 * Turns a request to show a layout into a checked result that carries either a loaded document or
 * the identity of a GDS file still to be read. The request's signature is computed before the work
 * and again afterwards, and a difference throws the work away. Table kinds go through
 * GraphTableLoader and come back complete with document and identity index. A GDS source is leased
 * and hashed, then compared with the profile its database published. When such a database exists,
 * the caller passes that successful result on to the business projection, which repeats the source
 * check if the profile was not yet complete the first time.
 */
#include "display/KLayoutDisplaySource.h"

#include <optional>
#include <set>
#include <utility>

#include "GDS/KLayoutStableSourceLease.h"
#include "display/DisplaySourceAvailability.h"
#include "display/GraphTableLoader.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"

const char* const kAwaitingIdentityPublicationMessage = "正在等待入库完成并发布图形身份";

namespace {

// Trims and ignores case, the same freedom the signature grants the kind, so " DB " and "db" pick
// the same builder and give the same signature.
bool sameKind(const QString& kind, const char* name) {
    return kind.trimmed().compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// Marks the given result in place and leaves its other fields as they are, so a failed result can
// still carry paths, a hash or a document. Callers have to go by ok.
KLayoutDisplaySourceResult& fail(KLayoutDisplaySourceResult& result, std::int32_t status, const QString& message) {
    result.ok = false;
    result.status = status;
    result.message = message;
    return result;
}

// The user texts of one table kind.
struct TableKind {
    int loaderKind;  // GraphTableLoadRequest::tableKind
    // Written both to the result's sourceKind and into the identity key of the table's shapes.
    const char* name;
    QString missing;
    QString unreadable;
    QString changed;
    QString identity;
};

// The local static is built on the first call, and C++ guarantees that this happens once even when
// several worker threads arrive together.
const TableKind& standardTable() {
    static const TableKind kind{0,
                                "db",
                                QStringLiteral("加载失败：缺少标准图形数据库文件。"),
                                QStringLiteral("加载失败：标准图形数据库不存在或无法读取。"),
                                QStringLiteral("加载失败：标准图形数据库在检查期间发生变化。"),
                                QStringLiteral("加载失败：标准图形身份不完整或不唯一。")};
    return kind;
}

const TableKind& cutResultTable() {
    static const TableKind kind{1,
                                "cut_result",
                                QStringLiteral("加载失败：切割结果缺少数据库文件。请重新执行切割。"),
                                QStringLiteral("加载失败：切割结果数据库不存在或无法读取。请重新执行切割。"),
                                QStringLiteral("加载失败：切割结果数据库在检查期间发生变化。"),
                                QStringLiteral("加载失败：切割结果图形身份不完整或不唯一。")};
    return kind;
}

// The signature comes from the caller, which took it before any of these checks. Status 2 and 3
// are decided from the path alone; whatever goes wrong from the load onwards is status 4.
KLayoutDisplaySourceResult buildTableSource(const KLayoutDisplaySourceRequest& request, const QString& signature,
                                            const TableKind& kind) {
    KLayoutDisplaySourceResult result;
    if (request.databasePath.trimmed().isEmpty()) return fail(result, 2, kind.missing);
    if (!isReadableFile(request.databasePath)) return fail(result, 3, kind.unreadable);

    const QString databasePath = canonicalSourcePath(request.databasePath);
    GraphTableLoadRequest load;
    load.databasePath = databasePath.toStdString();
    load.tableName = request.tableName.trimmed().toStdString();
    load.cellName = request.cellName.trimmed().toStdString();
    load.layer = request.layer;
    load.coordinateUnitPm = request.coordinateUnitPm;
    load.tableKind = kind.loaderKind;
    // A table of 10000 rows is thus read in three pages, of 4096, 4096 and 1808 rows, with
    // progress told after each page that accepted rows.
    load.pageSize = 4096;
    load.shouldCancel = request.isCancelled;
    load.progress = request.progress;
    load.visitor = request.shapeVisitor;
    GraphTableLoadResult loaded = loadGeometryStoreDocument(load);
    if (!loaded.ok) {
        return fail(result, 4, QStringLiteral("加载失败：%1").arg(QString::fromStdString(loaded.message)));
    }
    // Compared after the load and before the fields below are filled: a database whose path, size
    // or modification time moved during the read gives no document, even though the load itself
    // succeeded.
    if (buildDisplaySourceSignature(request) != signature) return fail(result, 4, kind.changed);

    result.databasePath = databasePath;
    // Names, layer and unit are taken from the loader's answer and not from the request, because a
    // catalog row replaces the requested values where there is one.
    result.tableName = QString::fromStdString(loaded.tableName);
    result.cellName = QString::fromStdString(loaded.cellName);
    result.sourceKind = QLatin1String(kind.name);
    result.layer = loaded.layer;
    result.tableGeneration = loaded.generation;
    result.dbuPm = loaded.coordinateUnitPm;
    result.document = std::move(loaded.document);
    // Built from result.document after the move; loaded.document has been moved from by now and
    // must not be indexed.
    result.identityIndex = std::make_shared<const KLayoutSourceIdentityIndex>(
        result.document, CutResultIdentityKey{loaded.cellName, loaded.tableName, kind.name, loaded.layer});
    if (!result.identityIndex->isValid()) return fail(result, 4, kind.identity);

    result.requestSignature = signature;
    result.prepareNativeDisplay = true;
    result.ok = true;
    result.status = 0;
    return result;
}

// A profile the import has not finished writing.
bool profileIncomplete(const SidecarSourceProfile& profile) {
    // Looks at the fields and not at profile.ok. The callers ask this first, so that a profile
    // with gaps counts as not yet published instead of as a failed check.
    return profile.layoutId <= 0 || profile.dbuPm <= 0 || profile.sourcePath.empty() || profile.sourceHash.empty() ||
           profile.topCellName.empty();
}

// The published hash names exactly these bytes: 64 hexadecimal digits in
// either case. QByteArray::fromHex alone would skip stray characters.
bool isSha256Hex(const std::string& hex) {
    if (hex.size() != 64) return false;
    for (char c : hex) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

// A published hash that is not 64 hexadecimal digits equals nothing. A proper one decodes to 32
// bytes, which are compared with the raw hash, so the case of the digits does not matter.
bool sameHash(const std::string& hex, const QByteArray& sha256) {
    return isSha256Hex(hex) && QByteArray::fromHex(QByteArray::fromStdString(hex)) == sha256;
}

// Takes the lease and hash first, then reads the database's profile and compares the two, then
// checks the signature. Without a database path the middle part is skipped and the result asks for
// no business projection.
KLayoutDisplaySourceResult buildGdsSource(const KLayoutDisplaySourceRequest& request, const QString& signature) {
    KLayoutDisplaySourceResult result;
    if (request.sourcePath.trimmed().isEmpty()) {
        return fail(result, 2, QStringLiteral("加载失败：没有可用的 GDS 源文件，请重新导入原始 GDS。"));
    }
    if (!isReadableFile(request.sourcePath)) {
        return fail(result, 3, QStringLiteral("加载失败：GDS 文件不存在或无法读取，请重新导入原始 GDS。"));
    }
    result.sourcePath = canonicalSourcePath(request.sourcePath);
    result.gdsPath = result.sourcePath;
    result.cellName = request.cellName.trimmed();
    result.databasePath =
        request.databasePath.trimmed().isEmpty() ? QString() : canonicalSourcePath(request.databasePath);

    QString leaseError;
    // The local pointer keeps the lease to the end of this function, so the comparison with the
    // database and the last signature check run while it is held.
    std::shared_ptr<KLayoutStableSourceLease> lease = KLayoutStableSourceLease::acquire(result.sourcePath, leaseError);
    if (lease == nullptr) {
        return fail(result, 4, QStringLiteral("加载失败：无法稳定读取 GDS 文件，请关闭写入该文件的程序后重试。"));
    }
    result.sourceSha256 = lease->sha256();
    result.volumeSerial = static_cast<std::int64_t>(lease->stamp().identity.device);
    result.fileIndex = static_cast<std::int64_t>(lease->stamp().identity.inode);
    // Without this share the lease is let go when the function returns.
    if (request.retainSourceLease) result.sourceLease = lease;

    if (!result.databasePath.isEmpty()) {
        // Stays an empty function when the caller wants no progress; otherwise it only converts
        // the unsigned counts to the signed ones of the request.
        SidecarProgressFunction checked;
        if (request.sourceCheckProgress) {
            checked = [progress = request.sourceCheckProgress](std::uint64_t done, std::uint64_t total) {
                progress(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
            };
        }
        const SidecarSourceProfile profile =
            readSidecarSourceProfile(result.databasePath.toStdString(), request.isCancelled, checked);
        if (profileIncomplete(profile)) {
            if (!request.allowIdentityWait) {
                return fail(result, 4,
                            QStringLiteral("加载失败：数据库缺少完整的 GDS 发布身份，当前没有对应的入库任务。"
                                           "请重新导入原始 GDS。"));
            }
            // The result still goes on to succeed below, but with layout id -1 and unit 0. Both
            // are filled in when the projection step repeats this check.
            result.needsBusinessProjection = true;
            result.awaitingIdentityPublication = true;
        } else {
            if (!profile.ok) {
                return fail(result, 4,
                            QStringLiteral("加载失败：数据库 GDS 身份校验失败，请重新导入原 GDS。%1")
                                .arg(QString::fromStdString(profile.message)));
            }
            const bool samePath = sameSourceFile(QString::fromStdString(profile.sourcePath), result.sourcePath);
            // This more helpful message needs proof of a changed file: the same path, a
            // well-formed published hash, and different bytes. A malformed hash says nothing about
            // the file and falls through to the general message.
            if (samePath && isSha256Hex(profile.sourceHash) && !sameHash(profile.sourceHash, result.sourceSha256)) {
                // The published file itself, written since: nothing here can
                // show it, but importing it again into this database can.
                return fail(result, 4,
                            QStringLiteral("加载失败：GDS 文件内容与数据库发布身份不一致：源文件已在数据库发布后更改。"
                                           "请用“导入版图…”重新导入该文件并选择“替换已有数据库”。"));
            }
            if (!samePath || !sameHash(profile.sourceHash, result.sourceSha256)) {
                return fail(result, 4, QStringLiteral("加载失败：GDS 文件内容或路径与数据库发布身份不一致。"));
            }
            const QString topCell = QString::fromStdString(profile.topCellName);
            // An empty cell name means the published top cell. A given name has to equal it
            // exactly, case included: "top" against a published "TOP" ends in status 5.
            if (result.cellName.isEmpty()) result.cellName = topCell;
            if (result.cellName != topCell) {
                return fail(result, 5, QStringLiteral("加载失败：数据库中不存在所选顶层 Cell。"));
            }
            result.sourceLayoutId = profile.layoutId;
            result.dbuPm = profile.dbuPm;
            result.sourceSha256Hex = QString::fromStdString(profile.sourceHash).toUpper();
            result.needsBusinessProjection = true;
        }
    }

    if (buildDisplaySourceSignature(request) != signature) {
        return fail(result, 4, QStringLiteral("加载失败：源文件或数据库在检查期间发生变化。"));
    }
    result.requestSignature = signature;
    result.gdsFileDisplay = true;
    result.ok = true;
    result.status = 0;
    return result;
}

}  // namespace

QString buildDisplaySourceSignature(const KLayoutDisplaySourceRequest& request) {
    // The overload of arg with several strings replaces all seven places in one pass, so a cell or
    // table named "%2" is kept as text and not filled in again.
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
        .arg(request.sourceKind.trimmed().toLower(), fileFingerprint(request.sourcePath),
             fileFingerprint(request.databasePath), request.cellName.trimmed(), request.tableName.trimmed(),
             QString::number(request.layer), QString::number(request.coordinateUnitPm));
}

// The set removes repeats and supplies the ascending order. Shapes on (2,0), (2,0), (1,0), (2,0)
// cause three inserts and give (1,0), (2,0).
DocumentLayerPairs countDocumentLayerPairs(const DisplayDocument& document) {
    DocumentLayerPairs counted;
    counted.contentStamp = document.contentStamp();
    std::set<std::pair<std::int32_t, std::int32_t>> pairs;
    // Shapes in display-id order mostly repeat the pair before them.
    std::optional<std::pair<std::int32_t, std::int32_t>> last;
    for (const auto& [id, shape] : document.shapeMap()) {
        const std::pair<std::int32_t, std::int32_t> pair{shape.layer, shape.datatype};
        if (last == pair) continue;
        last = pair;
        pairs.insert(pair);
    }
    counted.pairs.assign(pairs.begin(), pairs.end());
    return counted;
}

// The signature is taken before anything is read, so a change during the work shows up as a
// difference at the end of the builder. A kind without a builder here, such as "edb" or "sidecar",
// ends in status 1.
KLayoutDisplaySourceResult buildKLayoutDisplaySource(const KLayoutDisplaySourceRequest& request) {
    const QString signature = buildDisplaySourceSignature(request);
    if (sameKind(request.sourceKind, "db")) return buildTableSource(request, signature, standardTable());
    if (sameKind(request.sourceKind, "cut_result")) return buildTableSource(request, signature, cutResultTable());
    if (sameKind(request.sourceKind, "gds")) return buildGdsSource(request, signature);
    KLayoutDisplaySourceResult result;
    return fail(result, 1,
                QStringLiteral("加载失败：当前仅支持可读取的 GDS 源文件，数据库图形直接显示功能尚未开放。"));
}

// Works on its own copy of the result. One that already failed is handed back unchanged, so a
// caller that asks again while waiting has to pass a result whose ok is true, not the waiting
// answer itself.
KLayoutDisplaySourceResult buildDisplaySourceBusinessProjection(const KLayoutDisplaySourceRequest& request,
                                                                KLayoutDisplaySourceResult result) {
    if (!result.ok) return result;
    if (!result.needsBusinessProjection || result.databasePath.trimmed().isEmpty()) {
        return fail(result, 4, QStringLiteral("加载失败：业务投影阶段缺少有效的源检查结果。"));
    }
    const QString waiting = QString::fromUtf8(kAwaitingIdentityPublicationMessage);
    if (result.awaitingIdentityPublication) {
        // Asked before the full check below, so that while the import is still writing, a retry
        // does not lease and hash the GDS file again.
        if (profileIncomplete(readSidecarSourceProfile(result.databasePath.toStdString()))) {
            result.ok = false;
            result.message = waiting;
            return result;
        }
        KLayoutDisplaySourceResult fresh = buildKLayoutDisplaySource(request);
        if (!fresh.ok) return fresh;
        // The profile can become incomplete again between the two reads; with allowIdentityWait
        // set that is a further wait and not an error.
        if (fresh.awaitingIdentityPublication) {
            result.ok = false;
            result.message = waiting;
            return result;
        }
        // The import may have taken long. The shape identities are accepted only if the bytes
        // hashed now are those hashed at the first check and a retained lease still refers to the
        // file at that path.
        if (fresh.sourceSha256 != result.sourceSha256 ||
            (result.sourceLease != nullptr && !result.sourceLease->refersTo(result.gdsPath))) {
            result.ok = false;
            // Ends the wait: the file has changed, so asking again could not give the answer the
            // first check was made for.
            result.awaitingIdentityPublication = false;
            result.message = QStringLiteral("加载失败：等待入库期间 GDS 文件发生变化。");
            return result;
        }
        // The first lease is moved out before the result is overwritten and put back in place of
        // any the fresh check took, so the hold on the file goes back to the first check.
        std::shared_ptr<KLayoutStableSourceLease> lease = std::move(result.sourceLease);
        result = std::move(fresh);
        result.sourceLease = std::move(lease);
        result.gdsFileDisplay = false;
    }
    // After a wait this is the fresh check's signature. The one from before could not match, since
    // publishing the identity changed the database.
    if (buildDisplaySourceSignature(request) != result.requestSignature) {
        return fail(result, 4, QStringLiteral("加载失败：源文件或数据库在业务投影期间发生变化。"));
    }

    // The source check read the database's profile, quick check included,
    // in the state the signature just named again: the projection does not
    // read the whole file through once more.
    SidecarProjectionOptions options;
    options.intactChecked = true;
    if (request.progress) {
        options.progress = [progress = request.progress](std::uint64_t done, std::uint64_t total) {
            progress(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
        };
    }
    SidecarProjection projection =
        loadSidecarProjection(result.databasePath.toStdString(), request.isCancelled, options);
    if (!projection.ok) {
        return fail(result, 4,
                    projection.message.empty()
                        ? QStringLiteral("加载失败：数据库业务投影校验失败，请重新导入原 GDS。")
                        : QString::fromStdString(projection.message));
    }
    // The projection reads the database on its own, so its layout id, source path and top cell
    // have to name what the source check accepted.
    if (projection.layoutId != result.sourceLayoutId ||
        !sameSourceFile(QString::fromStdString(projection.sourcePath), result.sourcePath) ||
        QString::fromStdString(projection.topCellName) != result.cellName) {
        return fail(result, 4, QStringLiteral("加载失败：数据库业务投影与 GDS 发布身份不一致。"));
    }
    result.document = std::move(projection.document);
    // The projection was accepted with the Valid index of this very document.
    result.identityIndex = std::move(projection.identityIndex);
    if (!result.identityIndex || !result.identityIndex->isValid()) {
        return fail(result, 4, QStringLiteral("加载失败：数据库中的源图形身份不完整或不唯一。"));
    }
    result.needsBusinessProjection = false;
    result.status = 0;
    result.message.clear();
    return result;
}
