#pragma once

// The tab bar of the layout tabs. Captions are long ("预览 · 未入库 · chip ·
// TOP · 层 1") and up to six share the window, so squeezed tabs elide them in
// the middle, where the database's name stands. Here a squeezed caption keeps
// that name readable: the rest of the caption gives way around it, and a tab
// never gets narrower than the name; when six names do not fit, the bar
// scrolls. The tab's tooltip still carries the whole title.

#include <QTabBar>
#include <QTabWidget>

#include <functional>

class QFontMetrics;

class ShapeDrawDialog;

// The file-name part of a database name (the whole name without a folder).
QString databaseFilePart(const QString& databaseName);

// What must stay readable of a layout tab's caption: its database's file name,
// or its title when it names no database.
QString layoutTabReadableName(const ShapeDrawDialog& tab);

class LayoutTabBar : public QTabBar {
public:
    // The part of the caption of the tab at an index that stays readable;
    // empty: the caption is elided as a whole.
    using ReadablePart = std::function<QString(int index)>;

    explicit LayoutTabBar(ReadablePart readablePart, QWidget* parent = nullptr);

    // The caption as the tab at index draws it now.
    QString shownText(int index) const;

    // text fitted into width: whole when it fits; else with readable kept
    // whole (itself elided in the middle past a few dozen characters) and the
    // text after it, then the text before it, giving way.
    static QString elideKeeping(const QFontMetrics& metrics, const QString& text, const QString& readable, int width);

protected:
    QSize minimumTabSizeHint(int index) const override;
    void initStyleOption(QStyleOptionTab* option, int tabIndex) const override;

private:
    ReadablePart readablePart_;
};

// The central tab widget with that bar.
class LayoutTabWidget : public QTabWidget {
public:
    explicit LayoutTabWidget(LayoutTabBar::ReadablePart readablePart, QWidget* parent = nullptr);
    LayoutTabBar* layoutTabBar() const;
};
