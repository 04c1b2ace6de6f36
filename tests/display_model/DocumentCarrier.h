#pragma once

// A bare signal source, to carry documents through a queued connection.

#include <QObject>

#include "display_model/DisplayDocument.h"

namespace tvtest {

class DocumentCarrier : public QObject {
    Q_OBJECT

signals:
    void documentReady(const DisplayDocument& document);
};

}  // namespace tvtest
