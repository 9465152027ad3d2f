import QtQuick
import QtTest

// The primary button as "Start Mirroring" shows it without a TV: paler, and
// clicks do nothing; enabled again it is opaque and answers.
Item {
    id: top
    width: 300
    height: 100

    SignalSpy {
        id: clicks
        signalName: "clicked"
    }

    TestCase {
        name: "PrimaryButton"
        when: windowShown

        property Component buttonComponent: Qt.createComponent("qrc:/qml/PrimaryButton.qml")

        function test_aDisabledButtonIsPalerAndIgnoresClicks() {
            compare(buttonComponent.status, Component.Ready, buttonComponent.errorString())
            const button = createTemporaryObject(buttonComponent, top,
                                                 { width: 200, text: "Start Mirroring", enabled: false })
            verify(button)
            clicks.target = button
            clicks.clear()
            compare(button.opacity, 0.4)
            mouseClick(button)
            compare(clicks.count, 0)

            button.enabled = true
            compare(button.opacity, 1.0)
            mouseClick(button)
            compare(clicks.count, 1)
        }
    }
}
