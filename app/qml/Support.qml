import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrovia 1.0 as K
import "."

// The support and diagnostics form: e-mail, description, the message row and
// Submit; after a successful upload only the title, the message and Close.
Item {
    id: root
    objectName: "support"
    implicitWidth: navigator.screenWidth
    implicitHeight: navigator.screenHeight - 70  // the root view's footer takes the rest
    property alias form: supportForm

    K.SupportFormModel {
        id: supportForm
        onFocusedFieldChanged: root.applyFocus()
    }

    function applyFocus() {
        if (supportForm.focusedField === K.SupportFormModel.EmailField) emailField.forceActiveFocus()
        else if (supportForm.focusedField === K.SupportFormModel.DescriptionField)
            descriptionEditor.forceActiveFocus()
    }

    // Return submits everywhere but in the editor, which takes it as a new line.
    Keys.onReturnPressed: supportForm.submit()
    Keys.onEnterPressed: supportForm.submit()

    Component.onCompleted: {
        supportForm.appeared()
        applyFocus()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        Text {
            objectName: "title"
            Layout.fillWidth: true
            text: qsTr("Submit diagnostic information")
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 14
            font.weight: Font.DemiBold
            wrapMode: Text.WordWrap
        }

        Text {
            objectName: "emailLabel"
            visible: !supportForm.isSubmitted
            Layout.fillWidth: true
            text: qsTr("Please enter your e-mail to identify the data:")
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        TextField {
            id: emailField
            objectName: "email"
            visible: !supportForm.isSubmitted
            Layout.fillWidth: true
            font.pixelSize: 12
            text: supportForm.email
            onTextEdited: supportForm.email = text
            onActiveFocusChanged: if (activeFocus) supportForm.focusedField = K.SupportFormModel.EmailField
            onAccepted: supportForm.submit()
        }
        Text {
            objectName: "descriptionLabel"
            visible: !supportForm.isSubmitted
            Layout.fillWidth: true
            text: qsTr("Please describe the issue in detail:")
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        ScrollView {
            visible: !supportForm.isSubmitted
            Layout.fillWidth: true
            Layout.preferredHeight: 80
            TextArea {
                id: descriptionEditor
                objectName: "description"
                font.pixelSize: 12
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                text: supportForm.issueDescription
                onTextChanged: if (text !== supportForm.issueDescription) supportForm.issueDescription = text
                onActiveFocusChanged: if (activeFocus) supportForm.focusedField = K.SupportFormModel.DescriptionField
                background: Rectangle {
                    color: Theme.controlBackground
                    radius: 4
                    border.width: 1
                    border.color: Theme.separator
                }
            }
        }

        Text {
            objectName: "message"
            Layout.fillWidth: true
            text: supportForm.feedbackMessage !== "" ? supportForm.feedbackMessage : supportForm.contactHint
            textFormat: Text.PlainText
            color: supportForm.feedbackMessage !== "" && supportForm.feedbackIsError ? "#d70015" : Theme.secondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }

        Item { Layout.fillHeight: true; Layout.minimumHeight: 0 }

        RowLayout {
            Layout.fillWidth: true
            LinkButton {
                objectName: "contactSupport"
                visible: !supportForm.isSubmitted && supportForm.hasSupportPage
                // Takes the row's leftover width and wraps there.
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                wrapMode: Text.WordWrap
                text: qsTr("Contact support on Facebook")
                font.pixelSize: 12
                font.weight: Font.DemiBold
                onClicked: supportForm.openSupportPage()
            }
            Item {
                visible: supportForm.isSubmitted || !supportForm.hasSupportPage
                Layout.fillWidth: true
            }
            CloseButton { objectName: "close" }
            BusyIndicator {
                objectName: "submitting"
                visible: !supportForm.isSubmitted && supportForm.isSubmitting
                running: visible
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
            }
            Button {
                objectName: "submit"
                visible: !supportForm.isSubmitted && !supportForm.isSubmitting
                highlighted: true
                text: qsTr("Submit")
                onClicked: supportForm.submit()
            }
        }
    }
}
