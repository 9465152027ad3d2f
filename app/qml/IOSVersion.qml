import QtQuick
import QtQuick.Layouts
import "."

ColumnLayout {
    objectName: "iOSVersion"
    spacing: 12
    ScreenTitle { Layout.fillWidth: true; text: qsTr("%1 for iPhone and iPad").arg(navigator.applicationName) }
    Image {
        objectName: "qrCode"
        Layout.alignment: Qt.AlignHCenter
        source: assets.url("IOSAppQRCode")
        // Whole pixels per module keep the code readable by a camera.
        smooth: false
        fillMode: Image.PreserveAspectFit
        Layout.preferredWidth: 200
        Layout.preferredHeight: 200
    }
    CloseButton { Layout.alignment: Qt.AlignHCenter }
}
