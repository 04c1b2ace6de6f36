/*
 * Runs one import from reader to publication and gathers what each stage gives in a single result.
 * The reader moves into that result because the store publishes from it after the native layout
 * has been taken out. The index is searched last, so name and database stay empty when publication
 * does not complete.
 */
#include "PublishedGds.h"

#include "GDS/GdsHierarchy.h"
#include "utils/DataPaths.h"
#include "workspace/DBIndexStore.h"

namespace tvtest {

PublishedGds publishGds(const std::filesystem::path& file, const std::string& root, DBIndexStore* store,
                        const GdsPublicationOptions& options) {
    PublishedGds result;
    result.reader = GDSReader::create(file.wstring().c_str(), nullptr, {});
    result.reader->buildTopCellPreviewInfo();
    result.tops = topCellNames(result.reader->library);
    result.root = !root.empty() ? root : result.tops.empty() ? std::string() : result.tops.front();
    result.native = result.reader->prepareNativeLayout("task-1", "coordinator-reader-1", 1, result.root);
    result.layout = result.reader->takePreparedNativeLayout();

    // Declared outside the if so that a store made here lives until the index lookup below has
    // finished with the raw pointer.
    std::unique_ptr<DBIndexStore> own;
    if (store == nullptr) {
        own = std::make_unique<DBIndexStore>();
        store = own.get();
    }
    result.state = store->publishGdsImport(file.wstring(), *result.reader, nullptr, nullptr, options);
    if (result.state.stage != ImportStage::Completed) return result;
    std::vector<DBIndexEntry> entries;
    if (!store->loadEntries(entries)) return result;
    for (const DBIndexEntry& entry : entries) {
        if (entry.sourceKind == "gds" && entry.sourcePath == file.string() && entry.sourceCellName == result.root) {
            result.name = entry.Name;
            result.database = dataFilePath("db", entry.Name + ".db");
            break;
        }
    }
    return result;
}

}  // namespace tvtest
