/*
 * A function-local static registers the weak tab pointer once per process.
 */
#include "tabs/ShapeDrawDialogPointer.h"

#include "tabs/ShapeDrawDialog.h"

int registerShapeDrawDialogPointerMetaType() {
    static const int id = qRegisterMetaType<QPointer<ShapeDrawDialog>>("QPointer<ShapeDrawDialog>");
    return id;
}
