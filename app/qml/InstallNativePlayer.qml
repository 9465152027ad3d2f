import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "."

// The receiver-app installation page: the TV family's steps, "Install in
// Browser" for a Roku, "Continue" back to the main content and "Skip" where
// the TV can play without the app. On appearing the TV is asked to open its
// store page.
ColumnLayout {
    id: page
    objectName: "installNativePlayer"
    property QtObject mainScreen
    // Read once: the page is made again each time it is shown.
    readonly property var texts: mainScreen ? mainScreen.installPage() : ({})
    spacing: 8

    Component.onCompleted: if (mainScreen) mainScreen.installPageAppeared()

    Text {
        objectName: "installTitle"
        Layout.fillWidth: true
        text: page.texts.title || ""
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: 20
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        fontSizeMode: Text.Fit
        minimumPixelSize: 12
    }
    Item { Layout.preferredHeight: 6 - 2 * page.spacing; Layout.minimumHeight: 0 }
    Text {
        objectName: "installBody"
        Layout.fillWidth: true
        text: page.texts.body || ""
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: 12
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        fontSizeMode: Text.Fit
        minimumPixelSize: 8
    }
    Item { Layout.fillHeight: true }
    Image {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 80
        Layout.maximumHeight: 80
        Layout.preferredWidth: 80
        Layout.preferredHeight: 80
        Layout.minimumHeight: 0
        source: assets.url("info-blue")
        sourceSize: Qt.size(80, 80)
        fillMode: Image.PreserveAspectFit
    }
    Item { Layout.fillHeight: true }
    Rectangle {
        objectName: "installInBrowser"
        visible: page.texts.installInBrowser === true
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: browserRow.implicitWidth + 32
        implicitHeight: browserRow.implicitHeight + 16
        radius: 16
        color: Theme.controlBackground
        border.color: Theme.separator
        border.width: 1
        RowLayout {
            id: browserRow
            anchors.centerIn: parent
            spacing: 6
            Image {
                readonly property url icon: assets.url("installinBrowserIcon")
                visible: icon.toString() !== ""
                source: icon
                sourceSize: Qt.size(20, 12)
                Layout.preferredWidth: 20
                Layout.preferredHeight: 12
            }
            Text {
                text: qsTr("Install in Browser")
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: 12
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: page.mainScreen.openChannelStorePage()
        }
    }
    Item { Layout.fillHeight: true; Layout.minimumHeight: 6 }
    PrimaryButton {
        id: continueButton
        objectName: "installContinue"
        Layout.fillWidth: true
        text: qsTr("Continue")
        onClicked: page.mainScreen.showInstallNativePlayer = false
        Shortcut {
            sequences: ["Return", "Enter"]
            onActivated: continueButton.clicked()
        }
    }
    Item { Layout.preferredHeight: 6 - 2 * page.spacing; Layout.minimumHeight: 0 }
    LinkButton {
        objectName: "installSkip"
        visible: page.texts.skip === true
        Layout.alignment: Qt.AlignHCenter
        text: qsTr("Skip")
        onClicked: page.mainScreen.skipInstallation()
    }
}
