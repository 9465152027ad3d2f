import QtQuick
import QtQuick.Layouts
import "."

ColumnLayout {
    objectName: "tvDetectionHelp"
    spacing: 16
    ScreenTitle { Layout.fillWidth: true; text: qsTr("Why can't I see my TV?") }
    CloseButton { Layout.alignment: Qt.AlignHCenter }
}
