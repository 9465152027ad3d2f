import QtQuick
import QtQuick.Layouts
import "."

ColumnLayout {
    objectName: "about"
    spacing: 10
    Image {
        Layout.alignment: Qt.AlignHCenter
        source: assets.url("About Box")
        sourceSize: Qt.size(120, 120)
    }
    ScreenTitle { Layout.fillWidth: true; text: navigator.applicationName }
    Text {
        Layout.alignment: Qt.AlignHCenter
        textFormat: Text.PlainText
        color: Theme.text
        text: qsTr("Version %1 (%2)").arg(navigator.version).arg(navigator.build)
    }
    CloseButton { Layout.alignment: Qt.AlignHCenter }
}
