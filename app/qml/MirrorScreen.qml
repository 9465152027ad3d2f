import QtQuick
import "."

// The mirror mode's screen; its controls come later.
Item {
    objectName: "mirrorScreen"
    property QtObject mainScreen
    implicitHeight: 60
}
