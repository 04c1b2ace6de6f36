// The dose hook of a property save: every touched cut-result table's
// exported exposure output is marked invalid before the save commits.

#include <set>
#include <string>

#include "display/ShapePropertySave.h"
#include "tabs/ExposureOutputInvalidation.h"
#include "tabs/ShapeDrawDialog.h"

bool ShapeDrawDialog::invalidateExposureOutputsForDoseChange(sqlite3* connection, const QString& resultDatabasePath,
                                                             const std::vector<ShapePropertyEdit>& savedProperties,
                                                             QString& message) {
    // std::set<std::string> orders byte-wise, which the catalog order needs.
    std::set<std::string> tables;
    for (const ShapePropertyEdit& edit : savedProperties) {
        if (edit.baseline.catalog.role == "cut_result") tables.insert(edit.baseline.tableName);
    }
    const std::string path = resultDatabasePath.toStdString();
    for (const std::string& table : tables) {
        if (!invalidateExposureOutput(connection, path, table)) {
            message = tr("无法使旧曝光输出失效，剂量修改已撤销。");
            return false;
        }
    }
    return true;
}
