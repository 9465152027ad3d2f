import QtQuick
import QtQuick.Layouts
import Kestrovia 1.0 as K
import "."

// A companion phone app: title, the download page's QR code, how to scan it.
Item {
    property alias android: phone.android
    implicitWidth: navigator.screenWidth
    implicitHeight: navigator.screenHeight - 70  // the root view's footer takes the rest
    K.PhoneAppScreen { id: phone }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Text {
            objectName: "title"
            Layout.fillWidth: true
            Layout.bottomMargin: 12
            text: phone.title
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 16
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Image {
            objectName: "qrCode"
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: assets.url(phone.qrCodeImageName)
            // No interpolation: the code's modules stay sharp at any size.
            smooth: false
            mipmap: false
            fillMode: Image.PreserveAspectFit
        }
        Text {
            objectName: "instruction"
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: phone.instruction
            textFormat: Text.PlainText
            color: Theme.secondary
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: 12; Layout.maximumHeight: 12 }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            CloseButton { objectName: "close" }
            Item { Layout.fillWidth: true }
        }
    }
}
