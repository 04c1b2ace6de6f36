// The workbench's one style sheet. Widgets ask for a look by object name or by
// the dynamic property "primaryAction"; no panel sets colours itself.

#include "app/MainWinView.h"

// Hands out one block of style text for the window. The rules go from general to particular: plain
// widget types first, then object names, states and dynamic properties. In Qt's cascade an object
// name outweighs a property or a state, which outweighs a bare type, and between equals the later
// rule wins. The order of the blocks is therefore part of the look, and moving one can change a
// widget that it does not seem to concern. A widget gets a special look only if its object name or
// property value matches the selector exactly, including case.
QString mainWindowStyleSheet() {
    return QStringLiteral(R"QSS(
QMainWindow, QDialog, QWidget#ShapesManagerUI {
    background: #f3f5f8;
    color: #263449;
}
QMenuBar {
    background: white;
    color: #344258;
    padding: 3px 8px;
    border-bottom: 1px solid #e1e6ee;
}
QMenuBar::item {
    padding: 5px 12px;
}
QMenuBar::item:selected, QMenu::item:selected {
    background: #e8f0fc;
    color: #174c96;
}
QMenu {
    background: white;
    color: #263449;
    border: 1px solid #ccd5e2;
    padding: 4px;
}
QMenu::item {
    padding: 7px 24px;
}
QMenu::item:disabled {
    color: #8490a0;
}
QToolBar#LayoutWorkflowToolbar {
    background: white;
    border-bottom: 1px solid #dce2eb;
    padding: 8px 12px;
    spacing: 6px;
}
QToolBar#LayoutContextToolbar {
    background: #edf2f8;
    border-bottom: 1px solid #d5dfea;
    padding: 5px 16px;
    spacing: 10px;
}
QToolBar::separator {
    background: #dce2eb;
    width: 1px;
    margin: 4px 8px;
}
QToolButton {
    color: #304158;
    border: 1px solid transparent;
    border-radius: 4px;
    padding: 7px 10px;
}
QToolButton:hover {
    background: #eaf0f8;
    border: 1px solid #d7e1ee;
}
QToolButton:pressed {
    background: #dce8f7;
}
QToolButton:disabled {
    color: #8c97a6;
}
QToolButton:focus, QPushButton:focus {
    border: 1px solid #2864b7;
}
QPushButton {
    background: white;
    color: #34465e;
    border: 1px solid #cbd5e2;
    border-radius: 4px;
    padding: 7px 13px;
    min-height: 18px;
}
QPushButton:hover {
    background: #edf3fb;
    border: 1px solid #9ab2d2;
}
QPushButton:pressed {
    background: #dce8f7;
}
QPushButton:disabled {
    color: #919ba9;
    border: 1px solid #dce2e9;
    background: #f0f2f5;
}
QToolButton[primaryAction="true"], QPushButton[primaryAction="true"], QPushButton#ok {
    background: #2563a9;
    border: 1px solid #2563a9;
    color: white;
}
QToolButton[primaryAction="true"]:hover, QPushButton[primaryAction="true"]:hover, QPushButton#ok:hover {
    background: #1c528e;
    border: 1px solid #1c528e;
}
QToolButton[primaryAction="true"]:disabled, QPushButton[primaryAction="true"]:disabled, QPushButton#ok:disabled {
    background: #e5e9ef;
    color: #8591a2;
    border: 1px solid #d9dfe7;
}
QLabel#WorkbenchBrand {
    color: #1b3453;
    font-size: 15px;
    font-weight: 600;
    padding-right: 18px;
}
QLabel#ToolbarGroupLabel {
    color: #657489;
    padding: 0 4px;
}
QLabel#WorkflowTargetStatus {
    color: #264869;
    padding: 3px 0;
}
QLabel#WorkflowContextHint {
    color: #5e7086;
    padding: 3px 0;
}
QDockWidget {
    color: #3b4d63;
}
QDockWidget::title {
    background: #e8edf4;
    padding: 8px 12px;
    font-weight: 600;
}
QMainWindow::separator {
    background: #e2e7ee;
    width: 5px;
    height: 5px;
}
QMainWindow::separator:hover {
    background: #a9bdd8;
}
QTabWidget::pane {
    border: 1px solid #dce3ec;
    background: #f8fafc;
}
QTabBar::tab {
    background: #e9edf3;
    color: #5b6a7e;
    border-right: 1px solid #dbe2eb;
    border-bottom: 2px solid transparent;
    padding: 10px 13px;
}
QTabBar::tab:selected {
    background: white;
    color: #1e5798;
    border-bottom: 2px solid #2868b3;
}
QTabBar::tab:hover:!selected {
    background: #f1f5fb;
}
QTabBar QToolButton {
    background: #e9edf3;
    padding: 0px;
}
QTabWidget#RightPanelTabs QTabBar::tab {
    padding: 10px 9px;
}
QWidget#EmptyLayoutPage {
    background: #f4f7fb;
}
QLabel#EmptyWorkspaceTitle {
    font-size: 24px;
    font-weight: 600;
    color: #253f60;
}
QLabel#EmptyLayoutLabel, QLabel#EmptyWorkspaceSteps {
    color: #67798f;
    padding: 7px;
}
QLabel#EmptyWorkspaceMark {
    color: #2563a9;
    background: #e1ebf8;
    border: 1px solid #ceddf0;
    border-radius: 12px;
    font-size: 28px;
    font-weight: 600;
}
QLabel#DatabaseHeading {
    font-weight: 600;
    font-size: 14px;
    color: #304963;
}
QLabel#DatabaseWorkflowTarget {
    background: #edf2f8;
    color: #50647c;
    border: 1px solid #dbe3ee;
    border-radius: 4px;
    padding: 10px;
}
QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox {
    background: white;
    color: #263b54;
    border: 1px solid #cbd5e2;
    border-radius: 3px;
    padding: 5px 7px;
    min-height: 20px;
    selection-background-color: #d6e6fb;
    selection-color: #1a416f;
}
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus {
    border: 1px solid #3373bd;
}
QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled {
    background: #edf0f5;
    color: #8b96a5;
}
QComboBox {
    padding-right: 24px;
}
QComboBox QAbstractItemView {
    background: white;
    color: #263449;
    selection-background-color: #e1ecfa;
    selection-color: #174c96;
}
QTableView, QTreeView, QListView, QTableWidget, QTreeWidget, QListWidget {
    background: white;
    alternate-background-color: #f6f8fb;
    color: #304158;
    border: 1px solid #d8e0eb;
    selection-background-color: #dceafa;
    selection-color: #164c8d;
    gridline-color: #eef1f5;
    outline: 0;
}
QTableView::item, QTreeView::item, QListView::item {
    padding: 5px 4px;
    min-height: 22px;
}
QHeaderView::section {
    background: #edf1f6;
    color: #52657c;
    border: none;
    border-right: 1px solid #e1e6ee;
    border-bottom: 1px solid #d8e0eb;
    padding: 8px 5px;
}
QWidget#EdbPanelSurface {
    background: #f4f7fb;
}
QFrame#EdbPanelCard {
    background: white;
    border: 1px solid #dce3ed;
    border-radius: 7px;
}
QLabel#EdbPanelTitle {
    color: #223c5a;
    font-size: 18px;
    font-weight: 600;
}
QLabel#EdbSectionTitle {
    color: #304963;
    font-weight: 600;
}
QLabel#EdbMutedText {
    color: #546780;
}
QLabel#EdbFieldValue {
    color: #263449;
}
QLabel#EdbMetricValue, QLabel#EdbDoseValue {
    color: #263e5b;
    font-size: 21px;
    font-weight: 600;
}
QLabel#EdbMetricValue[edbPrimaryMetric="true"], QLabel#EdbDoseValue {
    color: #1e5798;
}
QLineEdit#EdbFilePath, QLabel#EdbFilePath {
    background: #f5f8fc;
    color: #4a617b;
}
QCheckBox#EdbFieldOutlines {
    color: #263b54;
    spacing: 8px;
    min-height: 25px;
}
QFrame#EdbMainFieldSwatch, QLabel#EdbMainFieldSwatch {
    border-top: 2px solid #e69737;
}
QFrame#EdbSubfieldSwatch, QLabel#EdbSubfieldSwatch {
    border-top: 2px dashed #629be5;
}
QTableWidget[edbCoordinates="true"], QTableView[edbCoordinates="true"] {
    border: 1px solid #dce3ed;
    alternate-background-color: #f6f8fb;
}
QTableWidget[edbCoordinates="true"] QHeaderView::section, QTableView[edbCoordinates="true"] QHeaderView::section {
    padding: 5px;
}
QTableWidget[edbCoordinates="true"]::item, QTableView[edbCoordinates="true"]::item {
    padding: 3px 7px;
}
QGroupBox {
    color: #304963;
    font-weight: 600;
    background: white;
    border: 1px solid #dce3ed;
    border-radius: 4px;
    margin-top: 14px;
    padding: 16px 10px 10px 10px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 12px;
    top: 3px;
    padding: 0 5px;
}
QLabel#cuttingSourceSummary {
    color: #204a7b;
    background: #e8f0fb;
    border: 1px solid #cdddf2;
    border-radius: 4px;
    padding: 12px;
}
QLabel#cuttingExecutionSummary {
    color: #5f7085;
    padding: 8px;
}
QStatusBar {
    background: #e8edf4;
    color: #5d6f85;
    border-top: 1px solid #dce3ec;
    padding: 3px 10px;
}
QStatusBar::item {
    border: none;
}
QProgressBar {
    border: 1px solid #d4deea;
    border-radius: 3px;
    background: #e9eff6;
    text-align: center;
    color: #274362;
    min-height: 16px;
}
QProgressBar::chunk {
    background: #78a5d5;
}
QToolTip {
    color: #f4f7fc;
    background: #334861;
    border: 1px solid #334861;
    padding: 6px;
}
)QSS");
}
