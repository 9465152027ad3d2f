import QtQuick
import QtQuick.Layouts
import "."

// The two-segment switch between mirroring the screen and playing a video
// file. It keeps no state: it reads and writes `property` of `target`.
Item {
    id: control
    objectName: "actionModeSwitch"
    property QtObject target
    property string property: "actionMode"
    readonly property int selection: target ? target[property] : 0
    readonly property var modes: [
        //: Title of the mode that mirrors the computer's screen
        qsTr("Mirror Mac Screen"),
        //: Title of the mode that plays a video file
        qsTr("Play Video File")
    ]

    implicitHeight: row.implicitHeight + 4

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Qt.rgba(0.557, 0.557, 0.576, 0.18)
    }

    // The selected segment's raised background; it glides to a new selection.
    Item {
        id: raised
        objectName: "raisedSegment"
        x: 2 + control.selection * (row.width / control.modes.length)
        y: 2
        width: row.width / control.modes.length
        height: row.height
        Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
        Rectangle {
            x: 0; y: 0.5; width: parent.width; height: parent.height
            radius: 6
            color: Qt.rgba(0, 0, 0, 0.12)
        }
        Rectangle {
            anchors.fill: parent
            radius: 6
            color: Theme.controlBackground
        }
    }

    RowLayout {
        id: row
        x: 2; y: 2
        width: control.width - 4
        spacing: 0
        Repeater {
            model: control.modes
            Item {
                objectName: "segment" + index
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: label.implicitHeight + 10
                Text {
                    id: label
                    anchors.fill: parent
                    anchors.topMargin: 5
                    anchors.bottomMargin: 5
                    text: modelData
                    color: Theme.text
                    font.pixelSize: 12
                    font.weight: control.selection === index ? Font.DemiBold : Font.Normal
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 9
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: if (control.target) control.target[control.property] = index
                }
            }
        }
    }
}
