import QtQuick
import QtQuick.Controls.impl
import QtQuick.Layouts
import "."

// One TV in the picker's menu: its icon, its name (shrinking to half size
// before it is cut) and, for the current TV, a checkmark. Reads the list
// model's roles of its delegate.
Item {
    id: item
    property bool checked: false
    signal clicked()
    implicitHeight: 28

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: hover.containsMouse ? Qt.rgba(0, 0, 0, 0.06) : "transparent"
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        spacing: 6
        Image {
            asynchronous: true  // decoded off the GUI thread
            objectName: "icon"
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            sourceSize: Qt.size(16, 16)
            source: assets.url(iconName)
            property string iconName: model.iconName
        }
        Text {
            objectName: "name"
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: model.displayName
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 13
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: Math.ceil(font.pixelSize / 2)  // half size before it is cut
            elide: Text.ElideRight
            maximumLineCount: 1
            verticalAlignment: Text.AlignVCenter
        }
        IconImage {
            asynchronous: true  // decoded off the GUI thread
            objectName: "checkmark"
            visible: item.checked
            source: assets.url("checkmark")
            sourceSize: Qt.size(12, 12)
            color: Theme.text
        }
    }
    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        onClicked: item.clicked()
    }
}
