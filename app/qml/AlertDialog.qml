import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "."

// An alert inside the panel: a title, a scrolling message and one or two
// buttons; shown while `shown` holds. Any button closes it through its handler.
Dialog {
    id: alert
    property bool shown: false
    property string message
    property string primaryText
    property string secondaryText
    signal primary()
    signal secondary()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: parent ? parent.width - 32 : 300
    height: Math.min(implicitHeight, parent ? parent.height - 32 : 400)
    modal: true
    closePolicy: Popup.NoAutoClose
    visible: shown

    contentItem: ColumnLayout {
        spacing: 10
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            Text {
                objectName: "alertMessage"
                width: parent.width
                text: alert.message
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.text
                font.pixelSize: 12
            }
        }
        PrimaryButton {
            objectName: "alertPrimary"
            Layout.fillWidth: true
            text: alert.primaryText
            onClicked: alert.primary()
        }
        PrimaryButton {
            objectName: "alertSecondary"
            visible: alert.secondaryText !== ""
            Layout.fillWidth: true
            text: alert.secondaryText
            onClicked: alert.secondary()
        }
    }
}
