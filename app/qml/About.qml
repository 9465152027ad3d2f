import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrovia 1.0 as K
import "."

// The picture, name, version (copied on request) and rights notice.
Item {
    objectName: "about"
    implicitWidth: navigator.screenWidth
    implicitHeight: navigator.screenHeight - 70  // the root view's footer takes the rest
    K.About { id: about }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Image {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 40
            source: assets.url("About Box")
            sourceSize: Qt.size(240, 240)
            fillMode: Image.PreserveAspectFit
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 8
            implicitHeight: 1
            color: Theme.separator
        }
        Text {
            objectName: "appName"
            Layout.fillWidth: true
            Layout.topMargin: 10
            text: about.appName
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 16
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 2
            spacing: 4
            Text {
                objectName: "versionString"
                text: about.versionString
                textFormat: Text.PlainText
                color: Theme.secondary
                font.pixelSize: 11
            }
            AbstractButton {
                id: copyButton
                objectName: "copyVersionInfo"
                implicitWidth: 12
                implicitHeight: 12
                opacity: 0.5
                hoverEnabled: true
                contentItem: Image {
                    source: assets.url("content_copy")
                    sourceSize: Qt.size(12, 12)
                    fillMode: Image.PreserveAspectFit
                }
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Copy version info")
                onClicked: about.copyVersionInfo()
            }
        }
        Text {
            objectName: "copyrightString"
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: about.copyrightString
            textFormat: Text.PlainText
            color: Theme.secondary
            font.pixelSize: 11
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: 0 }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            CloseButton { objectName: "close" }
        }
    }
}
