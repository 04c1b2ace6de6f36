/*
 * Holds the two dialogs that start a job on a cut result: exporting it as an EDB and turning small
 * shapes into lines. Each one enters the job scope, collects and checks the options, copies them
 * into a request, runs the worker behind a modal progress window and reports the outcome. The
 * returned string is a path for the caller to open, and an empty string means there is nothing to
 * open, whether the user backed out, the job failed or no viewing was asked for.
 */
#include "exposure/ExposureDialogs.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>

#include <cmath>

#include "exposure/ExposureDatabaseWriter.h"
#include "exposure/ExposureJobGuard.h"
#include "exposure/SmallShapeProcessing.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"

namespace {

// Local time down to the second, so two calls within one second give the same text.
QString timestamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")); }

// A name that cannot leave its folder or name a stream.
bool plainEntryName(const QString& name) {
    // Refusing the colon also stops drive prefixes such as "C:name", and refusing both separators
    // keeps the result directly inside the chosen folder.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char(':'));
}

// exists() follows links and is false for one whose target is gone, so isSymLink() is asked as
// well to count that name as taken.
bool entryExists(const QDir& folder, const QString& name) {
    const QFileInfo info(folder.filePath(name));
    return info.exists() || info.isSymLink();
}

// The dialog owns the box and the caller only places it in a layout. The connections make exec()
// return Accepted or Rejected.
QDialogButtonBox* okCancel(QDialog& dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    return buttons;
}

}  // namespace

// Returns the EDB path only if the user asks to view it after a successful export. The other ways
// out return an empty string, including a success that is closed with OK.
QString showExposureExportDialog(QWidget* parent, const QString& cutResultPath) {
    const ExposureJobScope scope;
    // The scope is held until the function returns, so it covers the option dialogs and the final
    // messages as well as the job itself.
    if (!scope.entered()) return {};

    const QString base = QDir(QString::fromLocal8Bit(programDirectory())).filePath(QStringLiteral("edb"));
    // mkpath also succeeds if the folder is already there, so this fails only when it cannot be
    // made.
    if (!QDir().mkpath(base)) {
        QMessageBox::warning(parent, QStringLiteral("无法导出"),
                             QStringLiteral("无法创建默认导出文件夹：\n%1").arg(QDir::toNativeSeparators(base)));
        return {};
    }
    const QString chosen = QFileDialog::getExistingDirectory(parent, QStringLiteral("选择 EDB 导出位置"), base,
                                                             QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty()) return {};
    const QDir folder(chosen);

    // The stamp is taken once and the counter is added to it, so a taken name is followed by the
    // same name with _2, then _3.
    const QString stamped = QStringLiteral("EDB_") + timestamp();
    QString proposed = stamped;
    for (int counter = 2; entryExists(folder, proposed); ++counter) {
        proposed = stamped + QLatin1Char('_') + QString::number(counter);
    }

    QDialog options(parent);
    options.setObjectName(QStringLiteral("exposureExportOptions"));
    options.setWindowTitle(QStringLiteral("导出 EDB"));
    auto* form = new QFormLayout(&options);
    auto* source = new QLabel(QDir::toNativeSeparators(cutResultPath), &options);
    // Plain text keeps characters in the path from being read as markup.
    source->setTextFormat(Qt::PlainText);
    source->setWordWrap(true);
    form->addRow(QStringLiteral("切割结果："), source);
    auto* name = new QLineEdit(proposed, &options);
    name->setObjectName(QStringLiteral("exportFolderName"));
    form->addRow(QStringLiteral("新建导出文件夹名称："), name);
    auto* edge = new QSpinBox(&options);
    edge->setObjectName(QStringLiteral("previewSize"));
    // The same limits the writer enforces, so a value from this box is not refused there.
    edge->setRange(64, 4096);
    edge->setValue(512);
    edge->setSuffix(QStringLiteral(" 像素（宽高相同）"));
    form->addRow(QStringLiteral("子场预览图边长："), edge);
    form->addRow(okCancel(options));
    if (options.exec() != QDialog::Accepted) return {};

    const QString folderName = name->text().trimmed();
    // The user may have edited the proposal, and the folder may have changed while the dialog was
    // open. The writer tests once more before it creates anything.
    if (!plainEntryName(folderName) || entryExists(folder, folderName)) {
        const QString refusal = QStringLiteral("请输入新的文件夹名称；已有文件不会被覆盖。");
        TV_LOG_FAILURE("EDB export", "export.folder-refused", folder.filePath(folderName).toStdString(),
                       refusal.toStdString());
        QMessageBox::warning(parent, QStringLiteral("无法导出"), refusal);
        return {};
    }

    ExposureExportRequest request;
    request.cutResultPath = cutResultPath.toStdString();
    request.exportFolder = folder.filePath(folderName).toStdString();
    request.previewEdge = edge->value();
    const ExposureJobTexts texts{QStringLiteral("导出 EDB 与子场预览"), QStringLiteral("正在取消并关闭导出文件…"),
                                 QStringLiteral("正在导出曝光图形和预览：%1 / %2")};
    // The lambda takes its own copy of the request and is mutable so that it can add the callbacks
    // to that copy. The outer request stays unchanged and supplies the path for the log lines
    // below.
    const auto outcome = runExposureJobModally<ExposureExportResult>(
        parent, texts, [request](ExposureCancelFlag flag, ExposureProgress progress) mutable {
            // Capturing the flag by value keeps it reachable for as long as the writer polls it.
            request.cancelCheck = [flag] { return flag->load(); };
            request.progress = std::move(progress);
            return runExposureExport(request);
        });
    // The window is being closed, so no message box may open and no path is returned, whatever the
    // job achieved.
    if (outcome.closeRequested) return {};
    const ExposureExportResult& result = outcome.result;
    const QString edbPath = QString::fromStdString(result.edbPath);

    if (!result.success) {
        QString text = QString::fromStdString(result.error);
        // Non-empty only if something was left on disk, so the user learns where to find it.
        if (!result.keptFolder.empty()) {
            text += QStringLiteral("\n未发布的临时文件保留在：\n") +
                    QDir::toNativeSeparators(QString::fromStdString(result.keptFolder));
        }
        // A cancel is the user's choice and is logged as information; only real failures go to the
        // failure log.
        if (result.cancelled) {
            TV_LOG(LogLevel::INFO, "EDB export cancelled: file=\"" << logOneLine(request.cutResultPath) << "\"");
        } else {
            TV_LOG_FAILURE("EDB export", "export.failed", request.cutResultPath, text.toStdString());
        }
        QMessageBox::warning(parent, result.cancelled ? QStringLiteral("导出已取消") : QStringLiteral("导出失败"), text);
        return {};
    }
    TV_LOG(LogLevel::INFO, "EDB exported: file=\"" << logOneLine(request.cutResultPath) << "\" edb=\""
                                                 << logOneLine(result.edbPath) << "\" subfields=" << result.subfieldCount
                                                 << " graphics=" << result.graphicCount);

    QMessageBox done(QMessageBox::Information, QStringLiteral("导出完成"),
                     QStringLiteral("已导出 %1 个子场、%2 个图形。\n%3\n请将 EDB 与 previews 文件夹一起使用。")
                         .arg(result.subfieldCount)
                         .arg(result.graphicCount)
                         .arg(QDir::toNativeSeparators(edbPath)),
                     QMessageBox::Ok, parent);
    done.setTextFormat(Qt::PlainText);
    QPushButton* view = done.addButton(QStringLiteral("查看 EDB"), QMessageBox::ActionRole);
    view->setObjectName(QStringLiteral("viewExportedEdb"));
    QPushButton* openFolder = done.addButton(QStringLiteral("打开输出文件夹"), QMessageBox::ActionRole);
    done.exec();
    // The buttons are compared by pointer, because exec() gives no meaningful value for buttons
    // added with a custom text.
    if (done.clickedButton() == view) return edbPath;
    if (done.clickedButton() == openFolder) {
        const QString edbFolder = QFileInfo(edbPath).absolutePath();
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(edbFolder))) {
            QMessageBox::warning(parent, QStringLiteral("无法打开输出文件夹"), QDir::toNativeSeparators(edbFolder));
        }
    }
    return {};
}

// Same course as the export dialog, but a successful run returns the new database's path without
// asking.
QString showSmallShapeDialog(QWidget* parent, const QString& cutResultPath) {
    const ExposureJobScope scope;
    if (!scope.entered()) return {};

    QDialog options(parent);
    options.setObjectName(QStringLiteral("smallShapeOptions"));
    options.setWindowTitle(QStringLiteral("细小图形转线"));
    auto* form = new QFormLayout(&options);
    form->addRow(new QLabel(QStringLiteral("生成独立处理结果，原切割结果保留。完整圆保持不变，折线拆为线段。\n"
                                           "宽高均小于阈值时沿长边转线，相等时水平。线宽取原图形实际高度或宽度。"),
                            &options));
    auto* threshold = new QDoubleSpinBox(&options);
    threshold->setObjectName(QStringLiteral("smallShapeThreshold"));
    // Three decimals of a nanometre make the smallest step 1 pm. The upper limit of 4294967.295 nm
    // is 4294967295 pm, the largest unsigned 32-bit value.
    threshold->setDecimals(3);
    threshold->setRange(0.001, 4294967.295);
    threshold->setValue(10);
    threshold->setSuffix(QStringLiteral(" nm"));
    form->addRow(QStringLiteral("曝光最小尺寸："), threshold);
    const QFileInfo source(cutResultPath);
    // completeBaseName drops only the last suffix, so "a.b.db" proposes a name starting with
    // "a.b_lines_".
    auto* name = new QLineEdit(source.completeBaseName() + QStringLiteral("_lines_") + timestamp(), &options);
    name->setObjectName(QStringLiteral("smallShapeOutputName"));
    form->addRow(QStringLiteral("新结果名称："), name);
    form->addRow(okCancel(options));
    if (options.exec() != QDialog::Accepted) return {};

    const QString outputName = name->text().trimmed();
    if (!plainEntryName(outputName)) {
        QMessageBox::warning(parent, QStringLiteral("无法处理"), QStringLiteral("请输入有效的新结果名称。"));
        return {};
    }
    // The result is placed next to its source, and the extension is added here rather than typed.
    const QString outputPath = source.dir().filePath(outputName + QStringLiteral(".db"));

    SmallShapeProcessRequest request;
    request.inputPath = cutResultPath.toStdString();
    request.outputPath = outputPath.toStdString();
    // Converts nanometres to whole picometres: 10 becomes 10000 and 0.001 becomes 1. Rounding
    // matters because the product can land just below the integer, and a plain cast would then
    // lose one.
    request.thresholdPm = static_cast<std::uint64_t>(std::llround(threshold->value() * 1000.0));
    const ExposureJobTexts texts{QStringLiteral("细小图形转线"), QStringLiteral("正在取消，等待结果文件关闭…"),
                                 QStringLiteral("正在处理图形：%1 / %2")};
    const auto outcome = runExposureJobModally<SmallShapeProcessResult>(
        parent, texts, [request](ExposureCancelFlag flag, ExposureProgress progress) mutable {
            // This job takes the flag itself, where the export wraps it in a callback.
            request.cancelFlag = std::move(flag);
            request.progress = std::move(progress);
            return runSmallShapeProcessing(request);
        });
    // As in the export, a closing window gets neither a message nor a path.
    if (outcome.closeRequested) return {};
    const SmallShapeProcessResult& result = outcome.result;

    if (!result.success) {
        QString text = QString::fromStdString(result.error);
        if (!result.keptPath.empty()) {
            text += QStringLiteral("\n未发布的临时文件：\n") + QString::fromStdString(result.keptPath);
        }
        QMessageBox::warning(parent, result.cancelled ? QStringLiteral("处理已取消") : QStringLiteral("处理失败"), text);
        return {};
    }
    QMessageBox::information(
        parent, QStringLiteral("处理完成"),
        QStringLiteral("已转换 %1 个多边形，拆分 %2 条折线，跳过 %3 个重复点零长度段。\n原始切割结果已保留。\n%4")
            .arg(result.convertedPolygons)
            .arg(result.splitPolylines)
            .arg(result.skippedZeroSegments)
            .arg(outputPath),
        QMessageBox::Ok);
    // The path built from the dialog is returned, and only after the job reported success.
    return outputPath;
}
