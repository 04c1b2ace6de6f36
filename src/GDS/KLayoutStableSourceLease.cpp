/*
 * Holds a source file under a read lease and tells whether a path still leads to it. acquire goes
 * from lease to stamp to hash to rewind on one handle, so the stamp and the digest describe the
 * same open file. A step that fails returns null, and the local owner of the handle lets it go on
 * the way out. The free functions at the end work on path text and file attributes and take no
 * lease.
 */
#include "GDS/KLayoutStableSourceLease.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>
#include <string>
#include <utility>

#include "platform/os/Sha256.h"

namespace {

constexpr std::size_t kHashBufferBytes = 1024 * 1024;

std::string nativePath(const QString& path) { return QFile::encodeName(QDir::toNativeSeparators(path)).toStdString(); }

QString failure(const char* text, int error) { return QString::fromLatin1(text).arg(static_cast<unsigned>(error)); }

}  // namespace

KLayoutStableSourceLease::KLayoutStableSourceLease(std::unique_ptr<tv::os::FileReadLease> handle, QByteArray sha256,
                                                   tv::os::FileStamp stamp)
    : handle_(std::move(handle)), sha256_(std::move(sha256)), stamp_(stamp) {}

std::shared_ptr<KLayoutStableSourceLease> KLayoutStableSourceLease::acquire(const QString& path, QString& errorText,
                                                                           const std::function<bool()>& stop) {
    int error = 0;
    std::unique_ptr<tv::os::FileReadLease> handle = tv::os::FileReadLease::acquire(nativePath(path), error);
    if (!handle) {
        errorText = failure("stable source lease failed: %1", error);
        return nullptr;
    }
    // Read from the handle rather than the path, which a rename could have pointed at another file
    // by now.
    const std::optional<tv::os::FileStamp> stamp = handle->stamp(error);
    if (!stamp) {
        errorText = failure("stable source file identity failed: %1", error);
        return nullptr;
    }

    // The system's crypto library: it hashes with the processor's SHA
    // instructions, where a layout of tens of megabytes took Qt's own
    // implementation a noticeable part of an open, twice.
    tv::os::Sha256 hash;
    // Left uninitialized, as each read fills it first and just the bytes it returned are hashed.
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kHashBufferBytes);
    for (;;) {
        // Asked before each read, the first included, so a cancellation waits for one read of up
        // to 1 MiB at most.
        if (stop && stop()) {
            errorText = QStringLiteral("stable source hash cancelled");
            return nullptr;
        }
        const std::int64_t got = handle->read(buffer.get(), kHashBufferBytes, error);
        if (got < 0) {
            errorText = failure("stable source hash read failed: %1", error);
            return nullptr;
        }
        if (got == 0) break;
        hash.add(buffer.get(), static_cast<std::size_t>(got));
    }
    // Hashing has left the position at the end, while callers of descriptor() expect the start.
    if (!handle->rewind(error)) {
        errorText = failure("stable source rewind failed: %1", error);
        return nullptr;
    }
    const std::string digest = hash.digest();
    if (digest.empty()) {
        errorText = QStringLiteral("stable source hash failed");
        return nullptr;
    }
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<KLayoutStableSourceLease>(new KLayoutStableSourceLease(
        std::move(handle), QByteArray(digest.data(), static_cast<qsizetype>(digest.size())), *stamp));
}

bool KLayoutStableSourceLease::refersTo(const QString& path) const {
    const std::optional<tv::os::FileStamp> now = tv::os::fileStamp(nativePath(path));
    return now.has_value() && *now == stamp_;
}

QString canonicalSourcePath(const QString& path) {
    const QFileInfo info(path);
    QString resolved = info.canonicalFilePath();
    // Qt gives an empty canonical path for a file that does not exist.
    if (resolved.isEmpty()) resolved = info.absoluteFilePath();
    return QDir::cleanPath(resolved);
}

QString fileFingerprint(const QString& path) {
    if (path.trimmed().isEmpty()) return QStringLiteral("||-1|-1");
    const QFileInfo info(path);
    const bool exists = info.exists();
    const qint64 size = exists ? info.size() : -1;
    const qint64 modified = exists ? info.lastModified().toMSecsSinceEpoch() : -1;
    // One arg() call: a "%2" inside the path must stay text.
    return QStringLiteral("%1|%2|%3").arg(canonicalSourcePath(path), QString::number(size), QString::number(modified));
}

bool sameSourceFile(const QString& first, const QString& second) {
    // Compares paths, not file identity: two hard links with different names differ here, though
    // refersTo accepts either.
    return canonicalSourcePath(first).compare(canonicalSourcePath(second), Qt::CaseInsensitive) == 0;
}
