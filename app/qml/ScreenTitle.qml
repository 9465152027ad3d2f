import QtQuick
import "."

Text {
    textFormat: Text.PlainText
    font.pixelSize: 17
    font.bold: true
    color: Theme.text
    wrapMode: Text.WordWrap
    horizontalAlignment: Text.AlignHCenter
}
