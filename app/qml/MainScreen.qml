import QtQuick
import QtQuick.Layouts
import "."

// The hub; its own screen comes later. Its first construction starts the library.
ColumnLayout {
    objectName: "mainScreen"
    spacing: 12
    Image {
        Layout.alignment: Qt.AlignHCenter
        source: assets.url("tv")
        sourceSize: Qt.size(96, 96)
    }
    Text {
        objectName: "engineState"
        Layout.alignment: Qt.AlignHCenter
        textFormat: Text.PlainText
        color: Theme.text
        text: navigator.engineStateText(navigator.engineState)
    }
    Text {
        objectName: "deviceCount"
        Layout.alignment: Qt.AlignHCenter
        textFormat: Text.PlainText
        color: Theme.text
        text: qsTr("TVs found: %1").arg(navigator.deviceCount)
    }
    Component.onCompleted: navigator.mainScreenCreated()
}
