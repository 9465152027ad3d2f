import QtQuick
import QtQuick.Controls
import "."

// The Roku limited-access pages; their wording comes later. "Close" leaves them.
Column {
    objectName: "rokuLimitedInstructions"
    property QtObject mainScreen
    spacing: 12
    ScreenTitle { width: parent.width; text: qsTr("Allow network access on your Roku") }
    Button {
        text: qsTr("Close")
        onClicked: if (mainScreen) mainScreen.showRokuLimitedInstructions = false
    }
}
