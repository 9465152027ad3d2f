import QtQuick
import "."

PhoneAppScreen {
    objectName: "iOSVersion"
    android: false
}
