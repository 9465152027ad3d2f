import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kestrovia 1.0 as K
import "."

// The mirror mode: the source to mirror, the TV sound switch and the
// start/stop button; the permission panel while the screen cannot be recorded.
Item {
    id: root
    objectName: "mirrorScreen"
    property QtObject mainScreen
    implicitHeight: view.hasScreenRecordingPermission ? controls.implicitHeight
                                                      : permission.implicitHeight

    K.MirrorScreen {
        id: view
        objectName: "mirrorScreenModel"
        deviceManager: K.DeviceManagerModel
        mainScreen: root.mainScreen
    }
    readonly property var engineModel: view.mirroringEngine

    // Without permission.
    ColumnLayout {
        id: permission
        objectName: "permissionPanel"
        visible: !view.hasScreenRecordingPermission
        anchors.fill: parent
        spacing: 12
        Item { Layout.fillHeight: true }
        IconImage {
            Layout.alignment: Qt.AlignHCenter
            source: assets.url("monitor")
            sourceSize: Qt.size(32, 32)
            color: Theme.secondary
        }
        Text {
            Layout.fillWidth: true
            text: qsTr("To mirror your screen, the app needs Screen Recording permission. Please grant it in System Settings.")
            textFormat: Text.PlainText
            color: Theme.secondary
            font.pixelSize: 11
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        PrimaryButton {
            objectName: "grantPermission"
            Layout.fillWidth: true
            text: qsTr("Grant Permission")
            onClicked: view.refreshScreenRecordingPermission()
        }
        Item { Layout.fillHeight: true }
    }

    // With permission.
    ColumnLayout {
        id: controls
        objectName: "mirrorControls"
        visible: view.hasScreenRecordingPermission
        anchors.fill: parent
        spacing: 8
        onVisibleChanged: if (visible) view.refreshScreenRecordingPermission()

        Rectangle {
            id: sourceButton
            objectName: "sourceMenuButton"
            Layout.fillWidth: true
            implicitHeight: sourceRow.implicitHeight + 24
            radius: 8
            color: Theme.controlBackground
            border.color: Theme.separator
            border.width: 1
            RowLayout {
                id: sourceRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 6
                IconImage {
                    source: assets.url(root.engineModel.capturedWindowNumber === -1 ? "monitor"
                                                                                   : "window-app")
                    sourceSize: Qt.size(16, 16)
                    color: Theme.text
                }
                Text {
                    objectName: "capturedSourceName"
                    Layout.fillWidth: true
                    // Re-read whenever the source or the lists change.
                    text: (root.engineModel.capturedWindowNumber, root.engineModel.capturedDisplayID,
                           root.engineModel.availableDisplays, root.engineModel.availableWindows,
                           root.engineModel.capturedSourceName())
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.pixelSize: 13
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                IconImage {
                    source: assets.url("chevron.down")
                    sourceSize: Qt.size(10, 10)
                    color: Theme.secondary
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    root.engineModel.refreshAvailableDisplays()
                    root.engineModel.refreshAvailableWindows()
                    sourceMenu.popup(sourceButton, 0, sourceButton.height)
                }
            }
            Menu {
                id: sourceMenu
                objectName: "sourceMenu"
                Repeater {
                    model: root.engineModel.availableDisplays
                    MenuItem {
                        objectName: "displayItem"
                        required property var modelData
                        text: modelData.name
                        checkable: true
                        // Re-read whenever the source or the list changes.
                        checked: (root.engineModel.capturedWindowNumber,
                                  root.engineModel.capturedDisplayID,
                                  root.engineModel.availableDisplays,
                                  root.engineModel.isCapturedDisplay(modelData.id))
                        onTriggered: view.selectDisplay(modelData.id)
                    }
                }
                MenuSeparator {}
                MenuItem {
                    enabled: false
                    text: qsTr("Apps:")
                    font.pixelSize: 11
                }
                Repeater {
                    model: root.engineModel.availableWindows
                    MenuItem {
                        id: windowItem
                        objectName: "windowItem"
                        required property var modelData
                        text: modelData.title
                        checkable: true
                        checked: root.engineModel.capturedWindowNumber !== -1
                                 && root.engineModel.capturedWindowNumber === modelData.windowNumber
                        onTriggered: view.selectWindow(modelData.windowNumber)
                        // The application's icon in its own colours; the title as plain text.
                        contentItem: RowLayout {
                            spacing: 6
                            Image {
                                objectName: "windowIcon"
                                visible: windowItem.modelData.icon !== ""
                                source: windowItem.modelData.icon
                                cache: false
                                sourceSize: Qt.size(16, 16)
                                fillMode: Image.PreserveAspectFit
                                Layout.preferredWidth: 16
                                Layout.preferredHeight: 16
                            }
                            Text {
                                objectName: "windowTitle"
                                Layout.fillWidth: true
                                text: windowItem.text
                                textFormat: Text.PlainText
                                font: windowItem.font
                                color: windowItem.enabled ? Theme.text : Theme.secondary
                                elide: Text.ElideRight
                                verticalAlignment: Text.AlignVCenter
                            }
                        }
                    }
                }
            }
        }

        Text {
            Layout.fillWidth: true
            text: qsTr("Choose which display or app to mirror on your TV.")
            textFormat: Text.PlainText
            color: Theme.secondary
            font.pixelSize: 11
            wrapMode: Text.WordWrap
        }

        Item { Layout.preferredHeight: 2 - controls.spacing }

        RowLayout {
            Switch {
                id: soundSwitch
                objectName: "soundSwitch"
                text: qsTr("Enable Sound on TV")
                checked: root.engineModel.isAudioEnabled
                enabled: root.engineModel.isAudioDriverInstalled || root.engineModel.mirroringState === 1
                onToggled: {
                    root.engineModel.isAudioEnabled = checked
                    view.audioSettingDidChange(checked)
                    checked = Qt.binding(() => root.engineModel.isAudioEnabled)
                }
            }
            Item { Layout.fillWidth: true }
        }

        Item { Layout.fillHeight: true; Layout.minimumHeight: 4 }

        readonly property int engineState: root.engineModel.mirroringState
        onEngineStateChanged: view.isWaitingForMirroringStart = false
        readonly property bool busy: view.isWaitingForMirroringStart || engineState === 2
                                     || engineState === 4

        BusyIndicator {
            objectName: "mirroringBusy"
            visible: controls.busy
            running: visible && root.visible  // a hidden indicator does not animate
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredHeight: 38
        }
        PrimaryButton {
            id: startStop
            objectName: "startStopButton"
            visible: !controls.busy
            Layout.fillWidth: true
            text: controls.engineState === 3 ? qsTr("Stop Mirroring") : qsTr("Start Mirroring")
            enabled: K.DeviceManagerModel.hasCurrentDevice
            onClicked: view.startOrStopMirroring()
            Shortcut {
                sequences: ["Return", "Enter"]
                enabled: startStop.visible && startStop.enabled
                onActivated: view.startOrStopMirroring()
            }
        }
    }

    Connections {
        target: root.engineModel
        function onCapturedDisplayIDChanged() { view.capturedDisplayDidChange() }
    }

    // The start sequence's alerts.
    AlertDialog {
        objectName: "allowConnectionAlert"
        shown: view.isShowingAllowConnectionAlert
        title: qsTr("Allow Connection with TV")
        message: qsTr("Please use the Samsung TV Remote Control to allow the connection from this app.")
        primaryText: qsTr("Continue")
        onPrimary: view.continueFromAllowConnectionAlert()
    }
    AlertDialog {
        objectName: "samsungConnectionAlert"
        shown: K.DeviceManagerModel.showSamsungTransitioningAlert
        title: qsTr("Allow Connection with TV")
        message: qsTr("Please use the Samsung TV Remote Control to allow the connection from this app.")
                 + (K.DeviceManagerModel.samsungTransitioningContinueClicked
                    ? "\n\n" + qsTr("Connection to your TV is still not allowed. Please allow to continue.")
                    : "")
        primaryText: qsTr("Continue")
        onPrimary: K.DeviceManagerModel.showTransitioningAlertIfNeeded()
    }
    Dialog {
        id: pinAlert
        objectName: "pinAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: parent ? parent.width - 32 : 300
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: view.showingPinAlert
        title: qsTr("Enter pairing pin")
        onOpened: pinField.forceActiveFocus()
        contentItem: ColumnLayout {
            spacing: 10
            Text {
                Layout.fillWidth: true
                text: qsTr("Please enter the pairing pin displayed on your TV and click 'Connect'")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.text
                font.pixelSize: 12
            }
            TextField {
                id: pinField
                objectName: "pinField"
                Layout.fillWidth: true
                placeholderText: qsTr("Enter Pin")
                text: view.pinInput
                onTextEdited: view.pinInput = text
                onAccepted: if (connectButton.enabled) connectButton.clicked()
            }
            PrimaryButton {
                id: connectButton
                objectName: "pinConnect"
                Layout.fillWidth: true
                text: qsTr("Connect")
                enabled: view.pinInput !== ""
                onClicked: { view.submitPin(); view.showingPinAlert = false }
            }
            LinkButton {
                objectName: "pinCancel"
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Cancel")
                onClicked: { view.resetPinPairing(); view.showingPinAlert = false }
            }
        }
    }
}
