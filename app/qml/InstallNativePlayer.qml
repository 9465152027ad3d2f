import QtQuick
import QtQuick.Controls
import "."

// The receiver-app installation page; its wording comes later. "Close" leaves it.
Column {
    objectName: "installNativePlayer"
    property QtObject mainScreen
    spacing: 12
    ScreenTitle { width: parent.width; text: qsTr("Install the receiver app on your TV") }
    Button {
        text: qsTr("Close")
        onClicked: if (mainScreen) mainScreen.showInstallNativePlayer = false
    }
}
