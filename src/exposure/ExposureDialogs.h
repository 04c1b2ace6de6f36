#pragma once

// The user's two exposure jobs: exporting a cut result to an exposure
// database, and deriving a cut result whose thin fragments are centre lines.
// Each asks for its options, runs its job modally and reports the outcome;
// only one of them can be open at a time (isExposureJobActive).

#include <QString>

class QWidget;

// The EDB path when the user chose to view the finished export, else empty.
QString showExposureExportDialog(QWidget* parent, const QString& cutResultPath);

// The path of the new result database after a successful run, else empty.
QString showSmallShapeDialog(QWidget* parent, const QString& cutResultPath);
