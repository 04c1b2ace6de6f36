// The workbench executable.

#include "app/ProgramEntry.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"

namespace {

// Before main: the process log at every level, and the workspace's "db"
// folder, where the index database lives. Our layout layer reads GDSII
// itself, so there are no stream-format plug-ins to register.
const int logOpened = Logger::instance().open(dataFilePath("log", "Tarvelo.log"), static_cast<int>(LogLevel::DEBUG));
const bool indexFolderMade = (ensureDataSubdirectory("db"), true);

}  // namespace

int main(int argc, char** argv) {
    static_cast<void>(logOpened);
    static_cast<void>(indexFolderMade);
    return tarveloMain(argc, argv);
}
