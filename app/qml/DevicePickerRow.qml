import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import "."

// The TV picker's row: the drop-down menu of TVs and the rescan arrow. The
// supported TVs can be chosen; the other TVs open their brand's page.
RowLayout {
    id: pickerRow
    objectName: "devicePickerRow"
    property QtObject mainScreen
    property QtObject deviceManager
    spacing: 4

    Rectangle {
        id: label
        objectName: "devicePickerLabel"
        Layout.fillWidth: true
        implicitHeight: labelRow.implicitHeight + 24
        radius: 8
        color: Theme.controlBackground
        border.width: 1
        border.color: Theme.separator

        RowLayout {
            id: labelRow
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 12
            anchors.bottomMargin: 12
            spacing: 6
            Image {
                asynchronous: true  // decoded off the GUI thread
                objectName: "currentDeviceIcon"
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
                sourceSize: Qt.size(18, 18)
                source: assets.url(deviceManager.hasCurrentDevice ? deviceManager.currentDeviceIconName
                                                                  : "tv")
            }
            Text {
                objectName: "currentDeviceName"
                Layout.fillWidth: true
                text: deviceManager.hasCurrentDevice ? deviceManager.currentDeviceDisplayName
                                                     : qsTr("Select a device")
                textFormat: Text.PlainText
                color: deviceManager.hasCurrentDevice ? Theme.text : Theme.secondary
                font.pixelSize: 13
                elide: Text.ElideRight
                maximumLineCount: 1
                horizontalAlignment: Text.AlignLeft
            }
            IconImage {
                asynchronous: true  // decoded off the GUI thread
                objectName: "chevron"
                source: assets.url("chevron.down")
                sourceSize: Qt.size(10, 10)
                color: Theme.secondary
            }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: menu.open()
        }
    }

    Item {
        objectName: "rescanButton"
        Layout.preferredWidth: 20
        Layout.preferredHeight: 38
        IconImage {
            asynchronous: true  // decoded off the GUI thread
            anchors.centerIn: parent
            source: assets.url("arrow.clockwise")
            sourceSize: Qt.size(14, 14)
            color: Theme.secondary
        }
        MouseArea {
            anchors.fill: parent
            onClicked: mainScreen.reloadDevices()
        }
    }

    Popup {
        id: menu
        objectName: "deviceMenu"
        parent: label
        y: label.height + 2
        width: label.width
        padding: 6
        background: Rectangle {
            radius: 8
            color: Theme.controlBackground
            border.width: 1
            border.color: Theme.separator
        }

        contentItem: ColumnLayout {
            spacing: 0
            Repeater {
                model: deviceManager.supportedDevices
                DeviceMenuItem {
                    objectName: "deviceItem" + index
                    Layout.fillWidth: true
                    checked: isCurrent
                    onClicked: {
                        menu.close()
                        mainScreen.selectDeviceAt(index)
                    }
                }
            }
            Rectangle {
                objectName: "otherDevicesDivider"
                visible: deviceManager.otherDevices.count > 0
                Layout.fillWidth: true
                Layout.topMargin: 20
                Layout.preferredHeight: 1
                color: Theme.separator
            }
            Text {
                objectName: "otherDevicesHeading"
                visible: deviceManager.otherDevices.count > 0
                Layout.topMargin: 20
                text: qsTr("Other TVs:")
                color: Theme.secondary
                font.pixelSize: 11
            }
            Repeater {
                model: deviceManager.otherDevices
                DeviceMenuItem {
                    objectName: "otherDeviceItem" + index
                    Layout.fillWidth: true
                    checked: false
                    onClicked: {
                        menu.close()
                        mainScreen.openOtherDeviceAt(index)
                    }
                }
            }
        }
    }
}
