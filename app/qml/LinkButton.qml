import QtQuick
import "."

// A link-style button of the small control size.
Text {
    id: link
    signal clicked()
    color: Theme.brandColor
    font.pixelSize: 11
    textFormat: Text.PlainText
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
