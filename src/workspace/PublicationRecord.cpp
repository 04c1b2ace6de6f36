/*
 * Keeps a record of a publication on disk, so that an index left behind by a killed process can be
 * corrected later. The writer lays out a header line, the source path, the target count, six
 * fields per target and a trailer line; the reader takes them in that same order, so the two must
 * change together. Settling reads the record back, compares each final name with the identity
 * noted for it, and updates the index for the matches alone. The record must be written while the
 * staged files still stand at their staging paths, where their identities are taken.
 */
#include "workspace/PublicationRecord.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/os/DurableReplace.h"
#include "platform/os/NoReplaceMove.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"
#include "workspace/DBIndexStore.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "tarvelo publication record 1";
constexpr const char* kTrailer = "end";

// Length-prefixed, so names and paths may hold any byte, line breaks too.
void putField(std::string& out, const std::string& value) {
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += '\n';
}

// Reads what putField wrote: "abc" is stored as "3:abc" and a line break. The closing line break
// is checked too, so a wrong length is noticed here and not in the next field.
bool getField(std::istream& in, std::string& value) {
    std::size_t size = 0;
    char colon = 0;
    // The 1 MiB limit is tested before the buffer is sized, so a damaged length cannot ask for a
    // huge allocation.
    if (!(in >> size) || !in.get(colon) || colon != ':' || size > (1u << 20)) return false;
    value.assign(size, '\0');
    if (size > 0 && !in.read(value.data(), static_cast<std::streamsize>(size))) return false;
    char newline = 0;
    return in.get(newline) && newline == '\n';
}

bool getNumber(std::istream& in, std::uint64_t& number) {
    std::string text;
    if (!getField(in, text) || text.empty()) return false;
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Builds the value digit by digit: "42" gives 4, then 4 * 10 + 2.
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// lstat does not follow a symbolic link, so a link at the final name never counts as the staged
// file, even if it points to it. A missing file gives false as well.
bool holdsStagedFile(const PublicationRecordTarget& target) {
    struct stat info {};
    return ::lstat(target.finalPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_dev) == target.device &&
           static_cast<std::uint64_t>(info.st_ino) == target.inode;
}

}  // namespace

fs::path publicationRecordPath(const fs::path& taskFolder) { return taskFolder / "index-rows"; }

bool writePublicationRecord(const fs::path& taskFolder, const std::string& sourcePath,
                            const std::vector<GdsStagedOutput>& outputs, std::string& error) {
    std::string bytes = std::string(kHeader) + "\n";
    putField(bytes, sourcePath);
    putField(bytes, std::to_string(outputs.size()));
    for (const GdsStagedOutput& output : outputs) {
        struct stat info {};
        const std::string staged = pathToString(output.stagingPath);
        if (::lstat(staged.c_str(), &info) != 0) {
            error = "GDS publication record: cannot read the staged file " + staged + ": " + std::strerror(errno);
            return false;
        }
        putField(bytes, output.databaseName);
        putField(bytes, output.tableBaseName);
        putField(bytes, output.topCellName);
        putField(bytes, pathToString(output.finalPath));
        putField(bytes, std::to_string(static_cast<std::uint64_t>(info.st_dev)));
        putField(bytes, std::to_string(static_cast<std::uint64_t>(info.st_ino)));
    }
    bytes += std::string(kTrailer) + "\n";

    const fs::path finalName = publicationRecordPath(taskFolder);
    const fs::path temporary = taskFolder / "index-rows.partial";
    // O_TRUNC clears what an earlier attempt left under this name, and O_NOFOLLOW makes the open
    // fail if the name is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::string("GDS publication record cannot be written: ") + std::strerror(errno);
        return false;
    }
    // The data must reach the disk before the rename below; otherwise a crash could leave the
    // final name on an incomplete record.
    const bool written = writeAllBytes(fd, bytes) && ::fsync(fd) == 0;
    // Saved at once, because close and unlink may overwrite errno before the message is built.
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        error = std::string("GDS publication record cannot be written: ") + std::strerror(writeErrno);
        return false;
    }
    if (::rename(temporary.c_str(), finalName.c_str()) != 0) {
        error = std::string("GDS publication record cannot be written: ") + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    tv::os::syncFolder(taskFolder.string());
    return true;
}

bool readPublicationRecord(const fs::path& file, PublicationRecord& record) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string header;
    if (!std::getline(in, header) || header != kHeader) return false;
    // Filled apart from the caller's record, which stays unchanged when a later field turns out to
    // be damaged.
    PublicationRecord read;
    std::uint64_t count = 0;
    if (!getField(in, read.sourcePath) || !getNumber(in, count) || count > 4096) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        PublicationRecordTarget target;
        if (!getField(in, target.databaseName) || !getField(in, target.tableBaseName) ||
            !getField(in, target.topCellName) || !getField(in, target.finalPath) || !getNumber(in, target.device) ||
            !getNumber(in, target.inode)) {
            return false;
        }
        read.targets.push_back(std::move(target));
    }
    std::string trailer;
    // The trailer shows that the file was not cut off right after the last target, where the
    // fields alone would look whole.
    if (!std::getline(in, trailer) || trailer != kTrailer) return false;
    record = std::move(read);
    return true;
}

bool settlePublicationRecord(const fs::path& taskFolder, std::string& error) {
    const fs::path file = publicationRecordPath(taskFolder);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) {
        // Killed before the record was whole: no final name was touched yet.
        return true;
    }
    PublicationRecord record;
    if (!readPublicationRecord(file, record)) {
        error = "unreadable publication record " + file.string();
        return false;
    }
    std::vector<GdsStagedOutput> published;
    for (const PublicationRecordTarget& target : record.targets) {
        // With three targets and a kill after two renames, the first two pass and the third is
        // left out.
        if (!holdsStagedFile(target)) continue;
        GdsStagedOutput output;
        output.databaseName = target.databaseName;
        output.tableBaseName = target.tableBaseName;
        output.topCellName = target.topCellName;
        published.push_back(std::move(output));
    }
    if (published.empty()) return true;

    try {
        DBIndexStore store;
        // Declared after the store, so the lock is held through the whole transaction and released
        // before the store is destroyed.
        auto guard = store.lock();
        sqlite3* db = store.connection();
        // IMMEDIATE takes the write lock now, so an index in use by another writer is refused
        // before the rescan begins.
        if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            error = std::string("DBIndex BEGIN failed: ") + sqlite3_errmsg(db);
            return false;
        }
        std::vector<std::string> names;
        for (const GdsStagedOutput& output : published) names.push_back(output.databaseName);
        // Runs inside the transaction, so the rescan and the source updates below are committed or
        // undone together.
        bool ok = store.reloadChecked(error, names);
        for (std::size_t i = 0; ok && i < published.size(); ++i) {
            // The check reads through the same connection and so sees the uncommitted update; the
            // first target that fails ends the loop.
            ok = DBIndexStore::updatePublishedSource(db, published[i], record.sourcePath) &&
                 DBIndexStore::verifyPublishedSource(db, published[i], record.sourcePath);
            if (!ok) error = "no index row for the published database " + published[i].databaseName;
        }
        if (ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            error = std::string("DBIndex COMMIT failed: ") + sqlite3_errmsg(db);
            ok = false;
        }
        // Also needed after a failed COMMIT, which can leave the transaction open, as with
        // SQLITE_BUSY.
        if (!ok) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        if (ok) {
            for (const GdsStagedOutput& output : published) {
                TV_LOG(LogLevel::INFO, "Index brought in step with the published database " << output.databaseName);
            }
        }
        return ok;
    } catch (int code) {
        // sqlite3_errstr words the code without needing a connection.
        error = std::string("DBIndex cannot be opened: ") + sqlite3_errstr(code);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    return false;
}
