#include "platform/klayout/view/LayoutViewWidget.h"

#include <QVBoxLayout>

#include "platform/klayout/view/LayoutCanvas.h"

namespace lay {

LayoutViewWidget::LayoutViewWidget(db::Manager* manager, bool editable, Plugin* plugin_parent, QWidget* parent,
                                   unsigned int options)
    : QWidget(parent), view_(nullptr) {
    setObjectName(QStringLiteral("LayoutViewWidget"));
    view_ = new LayoutViewBase(this, manager, editable, plugin_parent, options);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view_->canvas()->widget());
}

LayoutViewWidget::~LayoutViewWidget() {
    // The view stops and joins its drawing thread before the child widgets go.
    delete view_;
    view_ = nullptr;
}

}  // namespace lay
