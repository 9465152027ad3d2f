import QtQuick
import "."

PhoneAppScreen {
    objectName: "androidVersion"
    android: true
}
