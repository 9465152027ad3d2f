import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "."

// The panel's root view: the card, the current screen, the footer and the close button.
Item {
    id: root
    implicitWidth: navigator.screenWidth + 48
    implicitHeight: navigator.screenHeight + 32

    readonly property var screenFiles: ({
        "main": "MainScreen.qml", "support": "Support.qml", "iOSVersion": "IOSVersion.qml",
        "androidVersion": "AndroidVersion.qml", "about": "About.qml",
        "tvDetectionHelp": "TVDetectionHelp.qml", "bulletin": "BulletinView.qml"
    })
    property alias screenItem: screenLoader.item
    property alias appMenu: appMenu

    Rectangle {
        id: card
        objectName: "card"
        anchors.fill: parent
        radius: 24
        color: Theme.material
    }

    BusyIndicator {
        objectName: "spinner"
        visible: navigator.screen === ""
        running: visible
        x: 24; y: 16; width: 300; height: 300
    }

    ColumnLayout {
        id: content
        visible: navigator.screen !== ""
        x: 24; y: 16
        width: navigator.screenWidth; height: navigator.screenHeight
        spacing: 0

        readonly property bool fillsPanel: screenLoader.item ? screenLoader.item.fillsPanel === true
                                                             : false
        Item { Layout.fillHeight: !content.fillsPanel; Layout.minimumHeight: 0 }

        // A screen that fills the panel (the main screen) takes all the room
        // above the footer; the others keep their own height, at the bottom.
        Loader {
            id: screenLoader
            Layout.fillWidth: true
            Layout.fillHeight: content.fillsPanel
            Layout.preferredHeight: item ? item.implicitHeight : 0
            focus: true
        }

        RowLayout {
            id: footer
            objectName: "footer"
            Layout.fillWidth: true
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 0
            ToolButton {
                objectName: "aboutButton"
                icon.source: assets.url("info.circle")
                display: AbstractButton.IconOnly
                onClicked: navigator.show("about")
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                id: menuButton
                objectName: "menuButton"
                icon.source: assets.url("ellipsis.circle")
                display: AbstractButton.IconOnly
                onClicked: appMenu.popup(menuButton, 0, menuButton.height)
            }
        }
    }

    Menu {
        id: appMenu
        objectName: "appMenu"
        MenuItem {
            text: qsTr("Check for updates")
            enabled: navigator.isUpdateCheckAllowed && navigator.hasUpdateFeed
            onTriggered: navigator.checkForUpdates()
        }
        // Entries whose page the build does not name are left out (no height, no row).
        MenuItem {
            objectName: "supportPageItem"
            text: qsTr("Request support on Facebook")
            visible: navigator.hasSupportPage
            height: visible ? implicitHeight : 0
            onTriggered: navigator.requestSupport()
        }
        MenuItem { text: qsTr("Submit diagnostic information"); onTriggered: navigator.show("support") }
        MenuSeparator {
            visible: navigator.hasIOSApp || navigator.hasAndroidApp
            height: visible ? implicitHeight : 0
        }
        MenuItem {
            objectName: "iOSAppItem"
            text: qsTr("Do you have an iPhone or iPad?")
            visible: navigator.hasIOSApp
            height: visible ? implicitHeight : 0
            onTriggered: navigator.show("iOSVersion")
        }
        MenuItem {
            objectName: "androidAppItem"
            text: qsTr("Do you have an Android?")
            visible: navigator.hasAndroidApp
            height: visible ? implicitHeight : 0
            onTriggered: navigator.show("androidVersion")
        }
        MenuSeparator {}
        MenuItem {
            text: qsTr("Quit %1").arg(navigator.applicationName)
            onTriggered: navigator.quit()
        }
    }

    // The update check's outcome, over whatever screen shows.
    AlertDialog {
        id: updateDialog
        objectName: "updateDialog"
        readonly property var updater: navigator.updater
        readonly property string kind: updater ? updater.dialog : ""
        shown: kind !== ""
        title: kind === "update" ? qsTr("A new version is available")
             : kind === "upToDate" ? qsTr("You're up to date")
             : kind === "error" ? qsTr("Update check failed") : qsTr("Check for updates")
        message: updater ? updater.dialogMessage : ""
        primaryText: kind === "update" ? qsTr("Open release page")
                   : kind === "checking" ? qsTr("Cancel") : qsTr("OK")
        secondaryText: kind === "update" ? qsTr("Later") : ""
        onPrimary: kind === "update" ? updater.openReleasePage() : updater.closeDialog()
        onSecondary: updater.later()
    }

    ToolButton {
        objectName: "closeButton"
        x: 12; y: 12
        icon.source: assets.url("xmark.circle")
        icon.color: Theme.secondary
        display: AbstractButton.IconOnly
        onClicked: navigator.closePanel()
    }

    // A new screen value builds its view anew, also bulletin(A) → bulletin(B).
    function reload() {
        screenLoader.source = ""
        const file = screenFiles[navigator.screen]
        if (file) screenLoader.source = file
    }
    Connections {
        target: navigator
        function onScreenChanged() { root.reload() }
    }
    Component.onCompleted: reload()
}
