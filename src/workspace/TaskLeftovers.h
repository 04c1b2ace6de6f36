#pragma once

// What killed or failed work leaves in the workspace's "db" folder, and its
// removal once no live task can own it.
//
//   1. A task that makes such files (a GDS publication, the publication of a
//      cut result) holds a LiveTaskHold from before its first file until its
//      last one is published or gone: a shared flock(2) on the "db" folder.
//   2. sweepTaskLeftovers() takes the exclusive flock without waiting, so it
//      runs only while no task of any process on this workspace is live, and
//      then everything it finds is left over:
//        - "<name>.db.gds-backup-<task>-<n>": given back to "<name>.db" when
//          that name is free; removed when "<name>.db" is a regular file (the
//          same file, linked before the new one took the name, or the new
//          one, installed whole);
//        - the task folders "gds_<n>_<n>" below ".gds-staging", and the
//          staging root once it is empty; a folder whose publication
//          recorded its index rows first brings the index in step with
//          what the final names hold (PublicationRecord.h), and stays for
//          the next sweep when the index cannot be written;
//        - "<result>.db.p6-attempt-<n>-<n>" and its SQLite companions.
//      Nothing else is touched, links are never followed, and a name that is
//      not exactly one of these forms stays.
//   3. It runs when the list of databases is read (at start) and when a task
//      of such a kind begins; while a task of this process is live it skips.

#include <string>
#include <vector>

class LiveTaskHold {
public:
    // Makes the "db" folder when it is missing and waits while a sweep runs.
    // On a file system without flock nothing is held, and sweeps skip as
    // well (their lock cannot be taken either).
    LiveTaskHold();
    ~LiveTaskHold();
    LiveTaskHold(const LiveTaskHold&) = delete;
    LiveTaskHold& operator=(const LiveTaskHold&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct LeftoverSweep {
    bool ran = false;                   // the exclusive lock was taken
    std::vector<std::string> restored;  // backups given back to their final names (final paths)
    std::vector<std::string> removed;   // paths removed
    std::vector<std::string> kept;      // leftovers that could not be removed or restored
};

// The sweep above over the data root's "db" folder. Never throws.
LeftoverSweep sweepTaskLeftovers();
