import QtQuick
import QtQuick.Layouts
import "."

ColumnLayout {
    objectName: "support"
    spacing: 16
    ScreenTitle { Layout.fillWidth: true; text: qsTr("Submit diagnostic information") }
    CloseButton { Layout.alignment: Qt.AlignHCenter }
}
