import QtQuick
import QtQuick.Layouts
import "."

ColumnLayout {
    objectName: "bulletin"
    spacing: 12
    Text {
        objectName: "bulletinURL"
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.WrapAnywhere
        color: Theme.text
        text: navigator.screenURL
    }
    CloseButton { Layout.alignment: Qt.AlignHCenter }
}
