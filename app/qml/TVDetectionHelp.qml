import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kestrovia 1.0 as K
import "."

// "Can't find your TV?": the bundled help text, a new search, the support form.
Item {
    id: root
    objectName: "tvDetectionHelp"
    implicitWidth: navigator.screenWidth
    implicitHeight: navigator.screenHeight - 70  // the root view's footer takes the rest
    K.TVDetectionHelp { id: help }

    function scanAgain() {
        help.scanAgain()
        navigator.show("main")
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 16

        Text {
            objectName: "title"
            Layout.fillWidth: true
            Layout.preferredHeight: 2 * 20 * 1.3
            text: qsTr("Can't find your TV?")
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 20
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            // Shrinks down to half its size before it is cut.
            fontSizeMode: Text.Fit
            minimumPixelSize: 10
            elide: Text.ElideRight
        }

        ScrollView {
            objectName: "helpScroll"
            visible: help.hasHelpText
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: availableWidth
            contentHeight: helpBody.implicitHeight
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            Text {
                id: helpBody
                objectName: "helpText"
                width: parent ? parent.width : 0
                text: help.helpText
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
        Item {
            visible: !help.hasHelpText
            Layout.fillHeight: true
            Layout.minimumHeight: 0
        }

        Rectangle {
            id: scanAgain
            objectName: "scanAgain"
            Layout.fillWidth: true
            Layout.preferredHeight: 38
            radius: 19
            color: Theme.brandColor
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 6
                Item { Layout.fillWidth: true }
                IconImage {
                    source: assets.url("arrow.clockwise")
                    sourceSize: Qt.size(14, 14)
                    color: "white"
                }
                Text {
                    objectName: "scanAgainLabel"
                    text: qsTr("Scan Again")
                    textFormat: Text.PlainText
                    color: "white"
                    font.pixelSize: 13
                }
                Item { Layout.fillWidth: true }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.scanAgain()
            }
            Shortcut {
                sequences: ["Return", "Enter"]
                onActivated: root.scanAgain()
            }
        }

        LinkButton {
            objectName: "contactSupport"
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            text: qsTr("Contact Support")
            font.pixelSize: 12
            onClicked: navigator.show("support")
        }
    }
}
