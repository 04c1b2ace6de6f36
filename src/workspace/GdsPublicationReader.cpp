// The publication on the import's own reader: the program's road.
#include <utility>

#include "GDS/GDSReader.h"
#include "GDS/GdsStaging.h"
#include "workspace/GdsPublication.h"

namespace {

// Adapts the reader to the interface the state machine expects, turning the one result struct the
// reader returns into three out-parameters.
class ReaderStaging : public GdsStagingSource {
public:
    explicit ReaderStaging(GDSReader& reader) : reader_(reader) {}
    void setProgressCallback(ProgressCallbackPercents* callback) override { reader_.setProgressCallback(callback); }
    void persistStaging(const std::string& taskId, ImportProgressState& status, std::vector<GdsStagedOutput>& outputs,
                        std::vector<IngestDisplayRowBinding>& bindings) override {
        // Nothing is written to the out-parameters until the reader has returned, so an exception
        // from it passes to the caller with all three unchanged.
        GdsStagingResult result = reader_.persistStaging(taskId);
        status = result.status;
        // Replaces whatever the vector held instead of appending; moving is fine because the
        // result is a local that ends here.
        outputs = std::move(result.outputs);
        bindings = std::move(result.bindings);
    }

private:
    // Borrowed, not owned: the reader must outlive this adapter.
    GDSReader& reader_;
};

}  // namespace

ImportProgressState DBIndexStore::publishGdsImport(const std::wstring& sourcePath, GDSReader& reader,
                                                   ProgressCallbackPercents* progress, CancelFlag* cancel) {
    // Default options mean the store's standard busy timeout and no phase observer; the fifth
    // argument selects the overload below.
    return publishGdsImport(sourcePath, reader, progress, cancel, GdsPublicationOptions{});
}

ImportProgressState DBIndexStore::publishGdsImport(const std::wstring& sourcePath, GDSReader& reader,
                                                   ProgressCallbackPercents* progress, CancelFlag* cancel,
                                                   const GdsPublicationOptions& options) {
    // Lives on the stack for just this call, so the staging source must not be kept after the
    // return.
    ReaderStaging staging(reader);
    return publishStagedGdsImport(sourcePath, staging, progress, cancel, options);
}
