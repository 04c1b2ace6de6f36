#pragma once

// Panels hold and pass tabs as weak pointers; the Cell tree carries its
// command target in a dynamic property, so the pointer type travels in a
// QVariant under exactly the name "QPointer<ShapeDrawDialog>".

#include <QMetaType>
#include <QPointer>

class ShapeDrawDialog;

// Registers the type under that name (idempotent); returns its id.
int registerShapeDrawDialogPointerMetaType();
