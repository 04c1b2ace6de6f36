#pragma once

// A source file held open so that it cannot change between the moment its
// identity is taken and the moment its content is used, with the SHA-256 of
// its bytes and its file-system stamp. The GDS reader holds one while it
// hashes and parses the file; display-source checks hold one while they
// compare a file with a database's published identity.
//
// On Linux the hold is tv::os::FileReadLease: a kernel read lease where the
// process may take one (writers wait until the lease is let go) and a shared
// flock. A rename or unlink of the path cannot be refused; refersTo sees
// them, and any rewrite that moves the size or the modification time.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

#include "platform/os/FileLease.h"

class KLayoutStableSourceLease {
public:
    // Opens path for reading with writers refused, hashes the whole file in
    // one pass of 1 MiB reads and rewinds the handle. Null on failure, with
    // errorText (only then written) one of
    //   "stable source lease failed: %1"          open, or the file is held for writing
    //   "stable source file identity failed: %1"
    //   "stable source hash read failed: %1"
    //   "stable source rewind failed: %1"
    //   "stable source hash cancelled"            stop answered true between two reads
    // where %1 is the system error number in decimal. Nothing is left open.
    static std::shared_ptr<KLayoutStableSourceLease> acquire(const QString& path, QString& errorText,
                                                             const std::function<bool()>& stop = {});

    KLayoutStableSourceLease(const KLayoutStableSourceLease&) = delete;
    KLayoutStableSourceLease& operator=(const KLayoutStableSourceLease&) = delete;

    // Whether path now names the leased file unchanged: same identity (a hard
    // link does, a byte-identical copy does not), size and modification time.
    // False when the path cannot be examined.
    bool refersTo(const QString& path) const;

    // The raw 32-byte SHA-256 of the file at the time of acquire.
    const QByteArray& sha256() const { return sha256_; }
    const tv::os::FileStamp& stamp() const { return stamp_; }
    // The open handle, positioned at the start after acquire, for a caller
    // that must read exactly the leased file.
    int descriptor() const { return handle_->descriptor(); }

private:
    KLayoutStableSourceLease(std::unique_ptr<tv::os::FileReadLease> handle, QByteArray sha256,
                             tv::os::FileStamp stamp);

    std::unique_ptr<tv::os::FileReadLease> handle_;
    QByteArray sha256_;
    tv::os::FileStamp stamp_;
};

// The canonical file path (links and relative parts resolved); the absolute
// path when the file does not exist; then cleaned (no redundant separators,
// no "." or ".." segments, "/" as separator).
QString canonicalSourcePath(const QString& path);

// "<canonical path>|<size in bytes>|<modification time in ms since the epoch>",
// -1 for size and time when the file does not exist; "||-1|-1" for a path of
// blanks only.
QString fileFingerprint(const QString& path);

// canonicalSourcePath of both equal, ignoring letter case.
bool sameSourceFile(const QString& first, const QString& second);
