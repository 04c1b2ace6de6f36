#include "tabs/ShapeDialogOpenCoordinator.h"

ShapeDialogOpenCoordinator::ShapeDialogOpenCoordinator(QObject* parent) : QObject(parent) {}

ShapeDialogOpenCoordinator::~ShapeDialogOpenCoordinator() { cancel(); }

void ShapeDialogOpenCoordinator::cancel() { ++generation; }
