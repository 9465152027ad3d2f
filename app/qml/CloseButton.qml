import QtQuick
import QtQuick.Controls

// "Close" (Escape) returns to the main screen.
Button {
    text: qsTr("Close")
    onClicked: navigator.show("main")
    Shortcut {
        sequences: ["Escape"]
        onActivated: navigator.show("main")
    }
}
