#pragma once

// The Qt widget that embeds a view: it owns the view (LayoutViewBase), whose
// canvas owns the drawing widget laid out inside this one. Neither this
// widget nor the drawing widget is opaque or auto-filled.

#include <QWidget>

#include "platform/klayout/Manager.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "platform/klayout/view/Plugin.h"

namespace lay {

class LayoutViewWidget : public QWidget {
public:
    LayoutViewWidget(db::Manager* manager, bool editable, Plugin* plugin_parent, QWidget* parent = nullptr,
                     unsigned int options = 0);
    ~LayoutViewWidget() override;

    LayoutViewBase* view() const { return view_; }

private:
    LayoutViewBase* view_;
};

}  // namespace lay
