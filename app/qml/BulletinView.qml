import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrovia 1.0 as K
import "."

// The bulletin page in the panel above a "Close" row; without a web view, the
// page's address and "Open in browser".
Item {
    id: root
    objectName: "bulletin"
    implicitWidth: navigator.screenWidth
    implicitHeight: navigator.screenHeight

    K.BulletinPage {
        id: page
        url: navigator.screenURL
    }

    Loader {
        id: webView
        objectName: "bulletinWebArea"
        anchors { left: parent.left; right: parent.right; top: parent.top; bottom: closeRow.top }
        active: page.hasWebView && page.url !== ""
        source: "BulletinWebView.qml"
    }

    ColumnLayout {
        visible: !page.hasWebView
        anchors { left: parent.left; right: parent.right; top: parent.top; bottom: closeRow.top }
        spacing: 12
        Item { Layout.fillHeight: true }
        Text {
            objectName: "bulletinURL"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            color: Theme.text
            text: navigator.screenURL
        }
        Button {
            objectName: "openInBrowser"
            Layout.alignment: Qt.AlignHCenter
            visible: page.url !== ""
            text: qsTr("Open in browser")
            onClicked: page.openLink(page.url)
        }
        Item { Layout.fillHeight: true }
    }

    RowLayout {
        id: closeRow
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        Item { Layout.fillWidth: true; Layout.topMargin: 4 }
        CloseButton { objectName: "bulletinClose" }
    }
}
