#pragma once

// The pieces both EDB panels are built from. They give every widget its role
// (object name, dynamic property) and leave colours to the main window's style
// sheet; every label they make shows plain text, since file paths, layer names
// and graphic data come from someone else's file.

#include <QString>

class QBoxLayout;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;
struct EdbPrimitive;

// A plain-text label with its role; selectable by mouse and keyboard when asked.
QLabel* newEdbLabel(const QString& text, const QString& objectName, bool selectable = false);

// Scroll area without frame, resizable content, no horizontal bar; its new
// content widget "EdbPanelSurface" carries the returned vertical layout.
QVBoxLayout* prepareEdbPanelSurface(QScrollArea* area);

// A card ("EdbPanelCard") appended to parent; returns the card's own layout.
QVBoxLayout* addEdbPanelCard(QBoxLayout* parent);

// A two-column grid of caption and value, column 1 taking the spare width.
QGridLayout* addEdbFieldGrid(QBoxLayout* parent);

// Appends one caption/value row to grid; the value label is returned and the
// caption label too when captionLabel is given.
QLabel* addEdbFieldRow(QGridLayout* grid, const QString& caption, QLabel** captionLabel = nullptr);

// Shows or hides a row's two labels together and sets the value text.
void setEdbFieldRow(QLabel* captionLabel, QLabel* valueLabel, bool visible, const QString& text);

// A card of stretch 1 in row with a caption above a large value; returns the
// value label.
QLabel* addEdbMetricTile(QHBoxLayout* row, const QString& caption, const QString& value);

// A legend entry: an 18 x 3 px frame with objectName, then the caption.
QFrame* addEdbSwatch(QHBoxLayout* row, const QString& caption, const QString& objectName);

// The name of a graphic's kind, empty for a type code outside the format.
QString edbGraphicKindName(const EdbPrimitive& graphic);
