#pragma once

// What a killed EDB export leaves, and its removal once the export is gone.
//
//   1. An export registers its folder before it makes it: a file below
//      ".export-tasks" in the "db" folder of the data root names the folder,
//      and the export holds an exclusive flock(2) on that file until it ends
//      (the lock goes with the process, however it ends). A finished export,
//      published, failed or cancelled, removes its file again.
//   2. settleExportLeftovers() takes each registered file's lock without
//      waiting: a file it can lock belongs to an export that is gone. Its
//      folder, when it holds no "exposure.edb", loses "exposure.edb.partial",
//      the partial's SQLite companions and the previews folder, and then
//      goes itself when that leaves it empty; anything else stays. Then the
//      registration goes. Registrations of live exports are left alone.
//   3. It runs when the list of databases is read (at start) and when an
//      export begins.

#include <string>
#include <vector>

class ExportRegistration {
public:
    // Registers folder (absolute); best effort: when the data root cannot
    // take the file, the export runs unregistered and a kill leaves its
    // folder as before.
    explicit ExportRegistration(const std::string& folder);
    ~ExportRegistration();
    ExportRegistration(const ExportRegistration&) = delete;
    ExportRegistration& operator=(const ExportRegistration&) = delete;

    bool registered() const { return fd_ >= 0; }

private:
    std::string path_;
    int fd_ = -1;
};

struct ExportSettlement {
    std::vector<std::string> removed;  // export folders removed
    std::vector<std::string> kept;     // folders that held more than a killed export leaves
};

// Never throws.
ExportSettlement settleExportLeftovers();
