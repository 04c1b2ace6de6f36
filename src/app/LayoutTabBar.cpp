/*
 * Fits layout tab captions into squeezed tabs while one chosen part of each stays readable. A
 * callback names that part for a tab index; the size hint reserves width for it, and the style
 * option shortens the text around it for drawing. Both cap an overlong name with the same helper,
 * so the width reserved and the text drawn follow one rule.
 */
#include "app/LayoutTabBar.h"

#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionTab>

#include <algorithm>

#include "tabs/ShapeDrawDialog.h"

namespace {

const QString kEllipsis = QStringLiteral("…");

// A name longer than this is itself elided: one tab must not take the bar.
QString cappedName(const QFontMetrics& metrics, const QString& name) {
    const int cap = metrics.horizontalAdvance(QString(32, QLatin1Char('x')));
    return metrics.elidedText(name, Qt::ElideMiddle, cap);
}

}  // namespace

QString databaseFilePart(const QString& databaseName) {
    // lastIndexOf gives -1 without a separator, and mid(0) then returns the whole name; a name
    // ending in a separator gives an empty string.
    const qsizetype slash =
        std::max(databaseName.lastIndexOf(QLatin1Char('/')), databaseName.lastIndexOf(QLatin1Char('\\')));
    return databaseName.mid(slash + 1);
}

QString layoutTabReadableName(const ShapeDrawDialog& tab) {
    const QString database = databaseFilePart(tab.viewState().databaseName);
    return database.isEmpty() ? tab.tabTitle() : database;
}

LayoutTabBar::LayoutTabBar(ReadablePart readablePart, QWidget* parent)
    : QTabBar(parent), readablePart_(std::move(readablePart)) {
    setElideMode(Qt::ElideMiddle);
    setUsesScrollButtons(true);
}

QString LayoutTabBar::elideKeeping(const QFontMetrics& metrics, const QString& text, const QString& readable,
                                   int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const qsizetype at = readable.isEmpty() ? -1 : text.indexOf(readable);
    if (at < 0) return metrics.elidedText(text, Qt::ElideMiddle, width);
    const QString name = cappedName(metrics, readable);
    const QString head = text.left(at);
    const QString tail = text.mid(at + readable.size());
    const int ellipsisWidth = metrics.horizontalAdvance(kEllipsis);
    // First the text after the name gives way, then the text before it.
    for (const QString& lead : {head, head.isEmpty() ? QString() : kEllipsis}) {
        // With width 100, ellipsis 10, head 60, name 40 and tail 30, the first pass has room 0 and
        // fails; the second leads with the ellipsis and has room 50, which takes the whole tail.
        const int room = width - metrics.horizontalAdvance(lead + name);
        if (tail.isEmpty() && room >= 0) return lead + name;
        if (!tail.isEmpty() && room >= ellipsisWidth) {
            return lead + name + metrics.elidedText(tail, Qt::ElideRight, room);
        }
    }
    // Narrower than the tab's least width: only while the bar lays out.
    return metrics.elidedText(name, Qt::ElideMiddle, width);
}

QSize LayoutTabBar::minimumTabSizeHint(int index) const {
    QSize size = QTabBar::minimumTabSizeHint(index);
    const QString readable = readablePart_ ? readablePart_(index) : QString();
    const QString text = tabText(index);
    if (readable.isEmpty() || !text.contains(readable)) return size;
    const QFontMetrics metrics = fontMetrics();
    const QSize whole = tabSizeHint(index);
    // The tab's frame, margins and close button around its text.
    const int chrome = whole.width() - metrics.horizontalAdvance(text);
    QString least = cappedName(metrics, readable);
    if (!text.startsWith(readable)) least.prepend(kEllipsis);
    if (!text.endsWith(readable)) least.append(kEllipsis);
    // A full hint of 200 with text 160 leaves chrome 40; a shortest text of 90 then gives 130,
    // unless the base minimum is larger. The full hint is the upper limit.
    size.setWidth(std::min(whole.width(), std::max(size.width(), chrome + metrics.horizontalAdvance(least))));
    return size;
}

void LayoutTabBar::initStyleOption(QStyleOptionTab* option, int tabIndex) const {
    QTabBar::initStyleOption(option, tabIndex);
    const QString readable = readablePart_ ? readablePart_(tabIndex) : QString();
    if (readable.isEmpty()) return;
    // The base class may already have elided the text, so the whole caption is put back before it
    // is fitted again.
    option->text = tabText(tabIndex);
    const QRect textRect = style()->subElementRect(QStyle::SE_TabBarTabText, option, this);
    option->text = elideKeeping(fontMetrics(), option->text, readable, textRect.width());
}

QString LayoutTabBar::shownText(int index) const {
    QStyleOptionTab option;
    initStyleOption(&option, index);
    return option.text;
}

LayoutTabWidget::LayoutTabWidget(LayoutTabBar::ReadablePart readablePart, QWidget* parent) : QTabWidget(parent) {
    // QTabWidget wants its bar replaced before the first page is added.
    setTabBar(new LayoutTabBar(std::move(readablePart), this));
    setUsesScrollButtons(true);
}

// The cast holds because the constructor installed a LayoutTabBar.
LayoutTabBar* LayoutTabWidget::layoutTabBar() const { return static_cast<LayoutTabBar*>(tabBar()); }
