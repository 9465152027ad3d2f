import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrovia 1.0 as K
import "."

// The play-file mode: a drop zone (or open panel) hands one video file to the
// play-file model, whose state this screen shows: preparation, messages and
// the transport controls of the file on the TV.
Item {
    id: root
    objectName: "playVideoFile"
    property QtObject mainScreen
    implicitHeight: column.implicitHeight

    K.PlayVideoFile { id: screen; objectName: "playVideoFileScreen" }
    readonly property var model: screen.model

    // Position as a fraction of the duration; follows the TV's reports.
    property real sliderValue: 0
    property bool isDropTargeted: false

    Connections {
        target: root.model
        function onTrackPositionChanged() {
            if (root.model.sdkDuration > 0)
                root.sliderValue = root.model.trackPosition / root.model.sdkDuration
        }
    }

    readonly property bool showFileControls: model !== null && model.mediaFileURL.toString() !== ""
                                             && !model.isPreparingFile && model.errorMessage === ""
    readonly property bool showTransport: model !== null
                                          && (model.isPlayingFile || model.transportState === 1
                                              || model.transportState === 2)
    readonly property bool showPlayPause: screen.showsPlayPause(screen.deviceAlias,
                                                                model !== null
                                                                ? model.transportState : 0)

    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 4

        // ---- drop zone ----
        DropArea {
            id: drop
            objectName: "dropZone"
            Layout.fillWidth: true
            implicitHeight: zone.implicitHeight
            keys: ["text/uri-list"]
            onEntered: (drag) => { root.isDropTargeted = true }
            onExited: root.isDropTargeted = false
            onDropped: (event) => {
                root.isDropTargeted = false
                if (screen.handleDrop(event.urls)) event.accept(Qt.CopyAction)
                else event.accepted = false
            }

            Rectangle {
                id: zone
                anchors.fill: parent
                implicitHeight: zoneContent.implicitHeight + 16
                radius: 12
                border.width: 1
                border.color: root.isDropTargeted ? palette.highlight : Theme.separator
                gradient: Gradient {
                    GradientStop {
                        position: 0
                        color: Qt.alpha(palette.highlight, root.isDropTargeted ? 0.18 : 0.06)
                    }
                    GradientStop {
                        position: 1
                        color: Qt.alpha(palette.highlight, root.isDropTargeted ? 0.10 : 0.02)
                    }
                }

                ColumnLayout {
                    id: zoneContent
                    anchors.centerIn: parent
                    width: parent.width
                    spacing: 10

                    Image {
                        objectName: "fileThumbnail"
                        visible: screen.fileThumbnail !== ""
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumHeight: 50
                        Layout.preferredHeight: Math.min(50, sourceSize.height)
                        Layout.preferredWidth: sourceSize.height > 0
                                               ? sourceSize.width * Layout.preferredHeight / sourceSize.height : 0
                        source: screen.fileThumbnail
                        fillMode: Image.PreserveAspectFit
                    }
                    Text {
                        objectName: "selectedFileName"
                        visible: screen.fileThumbnail !== ""
                        Layout.fillWidth: true
                        Layout.leftMargin: 8
                        Layout.rightMargin: 8
                        horizontalAlignment: Text.AlignHCenter
                        text: screen.selectedFileName
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        font.pixelSize: 11
                        color: Theme.text
                    }

                    Image {
                        visible: screen.fileThumbnail === ""
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: 22
                        Layout.preferredHeight: 22
                        sourceSize: Qt.size(44, 44)
                        source: assets.url("square.and.arrow.down")
                    }
                    Text {
                        objectName: "dropHint"
                        visible: screen.fileThumbnail === ""
                        Layout.alignment: Qt.AlignHCenter
                        text: qsTr("Drop a video file here")
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Theme.secondary
                    }
                    Rectangle {
                        id: browse
                        objectName: "browseFiles"
                        visible: screen.fileThumbnail === ""
                        enabled: screen.hasCurrentDevice
                        opacity: enabled ? 1 : 0.5
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: browseLabel.implicitWidth + 28
                        implicitHeight: browseLabel.implicitHeight + 10
                        radius: height / 2
                        color: Theme.controlBackground
                        border.width: 0.5
                        border.color: Theme.separator
                        property alias text: browseLabel.text
                        Text {
                            id: browseLabel
                            anchors.centerIn: parent
                            text: qsTr("Browse Files")
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: Theme.text
                        }
                        MouseArea {
                            anchors.fill: parent
                            enabled: browse.enabled
                            cursorShape: Qt.PointingHandCursor
                            onClicked: screen.showOpenPanel(root.Window.window)
                        }
                    }
                }
            }
        }

        // ---- messages ----
        Text {
            objectName: "errorMessage"
            visible: root.model !== null && root.model.errorMessage !== ""
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: root.model ? root.model.errorMessage : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.pixelSize: 11
            color: "red"
        }
        Text {
            objectName: "informationMessage"
            visible: root.model !== null && root.model.informationMessage !== ""
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: root.model ? root.model.informationMessage : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.pixelSize: 11
            color: "blue"
        }

        // ---- preparation ----
        ColumnLayout {
            objectName: "preparationProgress"
            visible: root.model !== null && root.model.isPreparingFile
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            spacing: 6
            ProgressBar {
                objectName: "remuxProgress"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 160
                from: 0
                to: 1
                indeterminate: root.model === null || root.model.remuxProgress === undefined
                value: indeterminate ? 0 : root.model.remuxProgress
            }
            Text {
                objectName: "statusMessage"
                visible: text !== ""
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: root.model ? root.model.statusMessage : ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 11
                color: Theme.secondary
            }
        }

        // ---- file controls ----
        ColumnLayout {
            objectName: "transportBlock"
            visible: root.showFileControls && root.showTransport
            Layout.fillWidth: true
            spacing: 2

            Slider {
                id: slider
                objectName: "positionSlider"
                visible: root.model !== null && root.model.sdkDuration > 0
                Layout.fillWidth: true
                from: 0
                to: 1
                value: root.sliderValue
                enabled: root.model !== null && root.model.isSeekAllowed
                onMoved: root.sliderValue = value
                onPressedChanged: if (!pressed) root.model.seek(root.sliderValue)
            }

            RowLayout {
                objectName: "transportControls"
                Layout.fillWidth: true
                spacing: 8

                Item {
                    objectName: "playPauseButton"
                    visible: root.showPlayPause
                    implicitWidth: 28
                    implicitHeight: 28
                    property string symbol: root.model && root.model.transportState === 1
                                            ? "pause.fill" : "play.fill"
                    Image {
                        anchors.fill: parent
                        anchors.margins: 4
                        sourceSize: Qt.size(56, 56)
                        source: assets.url(parent.symbol)
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.model.togglePlayPause()
                    }
                    Shortcut {
                        sequence: "Space"
                        enabled: parent.visible
                        onActivated: root.model.togglePlayPause()
                    }
                }
                Item {
                    objectName: "stopButton"
                    implicitWidth: 28
                    implicitHeight: 28
                    Image {
                        anchors.fill: parent
                        anchors.margins: 4
                        sourceSize: Qt.size(56, 56)
                        source: assets.url("stop.fill")
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.model.stopPlayback()
                    }
                }
                Item { Layout.fillWidth: true }
                Text {
                    objectName: "timeText"
                    visible: root.model !== null && root.model.sdkDuration > 0
                    text: root.model ? screen.formatTime(root.model.trackPosition) + " / "
                                       + screen.formatTime(root.model.sdkDuration) : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: Theme.secondary
                }
            }
        }

        Rectangle {
            id: playOnTV
            objectName: "playOnTV"
            visible: root.showFileControls && !root.showTransport
            enabled: screen.hasCurrentDevice
            opacity: enabled ? 1 : 0.5
            Layout.fillWidth: true
            implicitHeight: 38
            radius: 19
            color: Theme.brandColor
            property alias text: playOnTVLabel.text
            Text {
                id: playOnTVLabel
                objectName: "playOnTVLabel"
                anchors.centerIn: parent
                text: qsTr("Play on TV")
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 13
            }
            MouseArea {
                anchors.fill: parent
                enabled: playOnTV.enabled
                cursorShape: Qt.PointingHandCursor
                onClicked: root.model.togglePlayPause()
            }
        }

        Item { Layout.fillHeight: true }
    }

    // Escape stops the file; while it is prepared it abandons the preparation.
    Shortcut {
        sequence: "Escape"
        enabled: root.model !== null && (root.model.isPreparingFile
                                         || (root.showFileControls && root.showTransport))
        onActivated: root.model.stopPlayback()
    }
}
