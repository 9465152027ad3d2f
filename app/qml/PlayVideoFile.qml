import QtQuick
import "."

// The play-file mode's screen; its controls come later.
Item {
    objectName: "playVideoFile"
    property QtObject mainScreen
    implicitHeight: 60
}
