import QtQuick
import "."

// The primary button look: full width, 38 high, the brand colour, white text;
// paler and deaf to clicks while disabled.
Rectangle {
    id: button
    property alias text: label.text
    signal clicked()
    implicitHeight: 38
    radius: 19
    color: Theme.brandColor
    opacity: enabled ? 1.0 : 0.4
    Text {
        id: label
        anchors.centerIn: parent
        width: parent.width - 24
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        color: "white"
        font.pixelSize: 13
        elide: Text.ElideRight
    }
    MouseArea {
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
