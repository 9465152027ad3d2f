import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "."

// The three Roku limited-access pages: how to let mobile apps control the
// Roku, with "Previous", "Next" ("Done" on the last page) and "Cancel".
ColumnLayout {
    id: pages
    objectName: "rokuLimitedInstructions"
    property QtObject mainScreen
    readonly property int current: mainScreen ? mainScreen.rokuCurrentPage : 0
    readonly property var step: mainScreen ? mainScreen.rokuStep(current) : ({})
    readonly property bool last: current + 1 === 3
    spacing: 8

    // The walk always starts at step 1.
    Component.onCompleted: if (mainScreen) mainScreen.rokuPagesAppeared()

    Text {
        objectName: "rokuStepNumber"
        Layout.fillWidth: true
        text: pages.step.step || ""
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: 14
    }
    Text {
        objectName: "rokuStepTitle"
        Layout.fillWidth: true
        text: pages.step.title || ""
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: 20
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
    }
    Image {
        objectName: "rokuStepImage"
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 270
        Layout.maximumHeight: 170
        Layout.preferredWidth: 270
        Layout.preferredHeight: 170
        Layout.minimumHeight: 0
        source: pages.step.image ? assets.url(pages.step.image) : ""
        sourceSize: Qt.size(270, 170)
        fillMode: Image.PreserveAspectFit
    }
    // Escaped by the screen; only its own <b> tags are markup.
    component StepLine: Text {
        Layout.fillWidth: true
        textFormat: Text.StyledText
        color: Theme.text
        font.pixelSize: 14
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }
    StepLine { objectName: "rokuFirstLine"; text: pages.step.first || "" }
    StepLine { objectName: "rokuSecondLine"; text: pages.step.second || "" }
    Item { Layout.fillHeight: true; Layout.minimumHeight: 6 }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 16
        Rectangle {
            id: previous
            objectName: "rokuPrevious"
            enabled: pages.current > 0
            implicitWidth: 100
            implicitHeight: 32
            radius: 16
            color: enabled ? Theme.systemBlue : Qt.rgba(0.81, 0.81, 0.81, 1)
            Text {
                anchors.centerIn: parent
                text: qsTr("Previous")
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            MouseArea {
                anchors.fill: parent
                enabled: previous.enabled
                cursorShape: Qt.PointingHandCursor
                onClicked: pages.mainScreen.showPreviousRokuPage()
            }
        }
        Rectangle {
            objectName: "rokuNext"
            implicitWidth: 100
            implicitHeight: 32
            radius: 16
            color: Theme.systemBlue
            Text {
                objectName: "rokuNextLabel"
                anchors.centerIn: parent
                text: pages.last ? qsTr("Done") : qsTr("Next")
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: pages.mainScreen.showNextRokuPage()
            }
        }
    }
    LinkButton {
        objectName: "rokuCancel"
        Layout.alignment: Qt.AlignHCenter
        text: qsTr("Cancel")
        onClicked: pages.mainScreen.cancelRokuAccessPages()
    }
}
