import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kestrovia 1.0 as K
import "."

// The hub: header, TV picker, mode switch and the chosen mode's screen, the
// status line and the update notice; an instruction page takes its place
// while the screen's page flags ask for one. Its first construction starts
// the casting library.
Item {
    id: root
    objectName: "mainScreen"
    implicitWidth: navigator.screenWidth
    implicitHeight: 350
    // It takes all the room the panel gives it (the root view's footer aside).
    readonly property bool fillsPanel: true

    property alias screenModel: screen
    readonly property var deviceManager: K.DeviceManagerModel

    K.MainScreen {
        id: screen
        objectName: "mainScreenModel"
        deviceManager: root.deviceManager
        screen: navigator
    }

    Loader {
        id: page
        objectName: "mainScreenPage"
        anchors.fill: parent
        sourceComponent: screen.showRokuLimitedInstructions ? rokuPages
                       : screen.showInstallNativePlayer ? installPage : mainContent
    }

    Component {
        id: rokuPages
        RokuLimitedInstructions { mainScreen: screen }
    }
    Component {
        id: installPage
        InstallNativePlayer { mainScreen: screen }
    }

    Component {
        id: mainContent
        ColumnLayout {
            objectName: "mainContent"
            spacing: 8
            readonly property bool hasDevices: root.deviceManager.supportedDevices.count > 0

            Component.onCompleted: screen.mainContentAppeared()
            Component.onDestruction: screen.mainContentGone()

            // Header
            RowLayout {
                objectName: "header"
                Layout.alignment: Qt.AlignHCenter
                spacing: 0
                Image {
                    asynchronous: true  // decoded off the GUI thread
                    Layout.preferredWidth: 40
                    Layout.preferredHeight: 40
                    source: assets.url("MenubarIcon")
                    sourceSize: Qt.size(40, 40)
                    fillMode: Image.PreserveAspectFit
                }
                Text {
                    objectName: "applicationName"
                    Layout.maximumWidth: root.width - 40
                    text: screen.applicationName
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignHCenter
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 10
                    elide: Text.ElideRight
                }
            }

            // No TVs: the picker, the mode switch and the mode screen give way.
            Item { visible: !parent.hasDevices; Layout.fillHeight: true }
            Text {
                objectName: "noDevices"
                visible: !parent.hasDevices
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("No TVs found")
                color: Theme.text
                font.pixelSize: 13
            }
            Item { visible: !parent.hasDevices; Layout.fillHeight: true }

            Text {
                objectName: "availableDevices"
                visible: parent.hasDevices
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Available Devices")
                color: Theme.text
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }

            DevicePickerRow {
                visible: parent.hasDevices
                Layout.fillWidth: true
                mainScreen: screen
                deviceManager: root.deviceManager
            }

            LinkButton {
                objectName: "cantFindTV"
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Can't find your TV?")
                onClicked: screen.showTVDetectionHelp()
            }

            Item { Layout.preferredHeight: 8 - 2 * parent.spacing; Layout.minimumHeight: 0 }

            Rectangle {
                id: scanAgain
                objectName: "scanAgain"
                visible: !parent.hasDevices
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
                    Text {
                        text: qsTr("Scan Again")
                        color: "white"
                        font.pixelSize: 13
                    }
                    IconImage {
                        asynchronous: true  // decoded off the GUI thread
                        source: assets.url("arrow.clockwise")
                        sourceSize: Qt.size(14, 14)
                        color: "white"
                    }
                    Item { Layout.fillWidth: true }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: screen.reloadDevices()
                }
                Shortcut {
                    sequences: ["Return", "Enter"]
                    enabled: scanAgain.visible
                    onActivated: screen.reloadDevices()
                }
            }

            ActionModeSegmentedControl {
                visible: parent.hasDevices
                Layout.fillWidth: true
                target: screen
                property: "actionMode"
            }

            Loader {
                objectName: "modeScreen"
                visible: parent.hasDevices
                active: parent.hasDevices
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: screen.actionMode === K.MainScreen.PlayVideoFile ? playFile : mirror
                Component { id: mirror; MirrorScreen { mainScreen: screen } }
                Component { id: playFile; PlayVideoFile { mainScreen: screen } }
            }

            // A row of its own below the mode screen, kept while empty so that
            // nothing moves when a session starts: the session's status line,
            // else the update notice (which waits for the session's end).
            Item {
                objectName: "statusRow"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(statusLine.implicitHeight,
                                                 updateNotice.implicitHeight)
                Text {
                    id: statusLine
                    objectName: "statusLine"
                    visible: text !== ""
                    anchors.fill: parent
                    text: screen.statusText
                    textFormat: Text.PlainText
                    color: Theme.secondary
                    font.pixelSize: 11
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                LinkButton {
                    id: updateNotice
                    objectName: "updateNotice"
                    visible: screen.isUpdateAvailable && !statusLine.visible
                    anchors.centerIn: parent
                    text: qsTr("Update available — click to install")
                    onClicked: screen.installUpdate()
                }
            }

            // The alerts live only with the main content.
            AlertDialog {
                objectName: "errorAlert"
                shown: screen.mirroringErrorAlert !== K.MainScreen.NoErrorAlert
                title: screen.errorAlertTitle
                message: screen.errorAlertMessage
                primaryText: screen.mirroringErrorAlert === K.MainScreen.ScreenRecordingPermission
                             ? qsTr("Open System Preferences") : qsTr("OK")
                secondaryText: screen.mirroringErrorAlert === K.MainScreen.ScreenRecordingPermission
                               && screen.tutorialURL !== "" ? qsTr("Watch Tutorial") : ""
                onPrimary: screen.closeErrorAlert()
                onSecondary: { screen.openTutorial(); screen.closeErrorAlert() }
            }
            AlertDialog {
                objectName: "deniedAlert"
                shown: screen.showConnectionDeniedAlert
                title: qsTr("Please give the permission on your TV!")
                message: screen.deniedAlertMessage
                primaryText: qsTr("Continue")
                onPrimary: screen.showConnectionDeniedAlert = false
            }
            AlertDialog {
                objectName: "invalidPinAlert"
                shown: root.deviceManager.showInvalidPinAlert
                title: qsTr("Invalid Pin")
                message: qsTr("Retry to connect to your TV with the valid pin that will be displayed on the TV.")
                primaryText: qsTr("Continue")
                onPrimary: root.deviceManager.showInvalidPinAlert = false
            }
        }
    }

    Component.onCompleted: navigator.mainScreenCreated()
}
