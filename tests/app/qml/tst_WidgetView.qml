import QtQuick
import QtTest

// The panel's root view as the panel shows it: the real WidgetView.qml from the
// application's resources, driven through the real Navigator.
Item {
    id: top
    width: 600
    height: 600

    readonly property var fitted: ({
        "bulletin": [498, 402], "main": [348, 452], "support": [348, 402],
        "iOSVersion": [348, 482], "androidVersion": [348, 482], "about": [348, 372],
        "tvDetectionHelp": [348, 422]
    })

    TestCase {
        name: "WidgetView"
        when: windowShown

        property Component viewComponent: Qt.createComponent("qrc:/qml/WidgetView.qml")

        function init() {
            fixture.reset()
        }

        function makeView() {
            compare(viewComponent.status, Component.Ready, viewComponent.errorString())
            const view = createTemporaryObject(viewComponent, top)
            verify(view)
            view.width = Qt.binding(function() { return view.implicitWidth })
            view.height = Qt.binding(function() { return view.implicitHeight })
            return view
        }

        function test_spinnerWithoutFooterThenMain() {
            const view = makeView()
            const spinner = findChild(view, "spinner")
            const footer = findChild(view, "footer")
            verify(spinner.visible)
            verify(!footer.visible)
            compare(view.screenItem, null)
            compare(Qt.size(view.implicitWidth, view.implicitHeight), Qt.size(348, 332))

            navigator.show("main")
            verify(!spinner.visible)
            verify(footer.visible)
            compare(view.screenItem.objectName, "mainScreen")
            compare(Qt.size(view.implicitWidth, view.implicitHeight), Qt.size(348, 452))
        }

        function test_fittedSizes_data() {
            return Object.keys(top.fitted).map(function(name) {
                return { tag: name, screen: name, size: top.fitted[name] }
            })
        }
        function test_fittedSizes(data) {
            const view = makeView()
            navigator.show(data.screen, "https://a.example/")
            compare(view.screenItem.objectName, data.screen === "main" ? "mainScreen" : data.screen)
            compare(view.implicitWidth, data.size[0])
            compare(view.implicitHeight, data.size[1])
            // The screen's content fits its frame, so no screen is cut off.
            verify(view.screenItem.implicitHeight <= navigator.screenHeight,
                   view.screenItem.implicitHeight + " > " + navigator.screenHeight)
        }

        function test_bulletinBuildsAnewForANewValueOnly() {
            const view = makeView()
            navigator.show("bulletin", "https://a.example/1")
            compare(fixture.sizeChanges, 1)
            const first = view.screenItem
            compare(findChild(first, "bulletinURL").text, "https://a.example/1")

            navigator.show("bulletin", "https://b.example/2")
            compare(fixture.sizeChanges, 2)
            verify(view.screenItem !== first)
            const second = view.screenItem
            compare(findChild(second, "bulletinURL").text, "https://b.example/2")

            navigator.show("bulletin", "https://b.example/2")
            compare(fixture.sizeChanges, 2)
            verify(view.screenItem === second)
        }

        function test_showScreenNotificationShowsAbout() {
            const view = makeView()
            navigator.show("main")
            fixture.postShowScreen("about")
            tryCompare(navigator, "screen", "about")
            compare(view.screenItem.objectName, "about")
            compare(Qt.size(view.implicitWidth, view.implicitHeight), Qt.size(348, 372))
        }

        // Every screen (and none) × engine state 1–4 × transport state 0–7, as
        // the menu's "Check for updates" item shows it.
        function test_updateCheckAllowedTable() {
            const view = makeView()
            const checkItem = view.appMenu.itemAt(0)
            compare(checkItem.text, "Check for updates")
            const screens = [""].concat(Object.keys(top.fitted))
            for (const screen of screens) {
                if (screen === "")
                    fixture.reset()
                else
                    navigator.show(screen, "https://a.example/")
                for (let engine = 1; engine <= 4; ++engine) {
                    for (let transport = 0; transport <= 7; ++transport) {
                        fixture.setStates(engine, transport)
                        const busyTV = [1, 2, 4, 6].indexOf(transport) >= 0
                        const expected = screen !== "main" || (engine === 1 && !busyTV)
                        compare(checkItem.enabled, expected,
                                (screen || "none") + " engine " + engine + " transport " + transport)
                    }
                }
            }
        }

        function test_menuOrder() {
            const view = makeView()
            const menu = view.appMenu
            const expected = ["Check for updates", "Request support on Facebook",
                              "Submit diagnostic information", null,
                              "Do you have an iPhone or iPad?", "Do you have an Android?", null,
                              "Quit " + navigator.applicationName]
            compare(menu.count, expected.length)
            for (let i = 0; i < expected.length; ++i) {
                const item = menu.itemAt(i)
                if (expected[i] === null)
                    verify(item.text === undefined, "item " + i + " is a separator")
                else
                    compare(item.text, expected[i])
            }
        }

        // An entry whose page the build does not name is left out: hidden, no room
        // taken (the separator above the phones goes with them); the others show.
        function test_entriesWithoutTheirPageAreLeftOut() {
            const view = makeView()
            const menu = view.appMenu
            const shown = [true, navigator.hasSupportPage, true,
                           navigator.hasIOSApp || navigator.hasAndroidApp,
                           navigator.hasIOSApp, navigator.hasAndroidApp, true, true]
            compare(menu.count, shown.length)
            menu.open()
            tryVerify(function() { return menu.opened })
            for (let i = 0; i < shown.length; ++i) {
                const item = menu.itemAt(i)
                compare(item.visible, shown[i], "item " + i)
                if (!shown[i])
                    compare(item.height, 0, "item " + i)
                else
                    verify(item.height > 0, "item " + i)
            }
            menu.close()
        }

        // The card's corners let the desktop through; inside is the card's colour.
        function test_grabbedPixels() {
            const view = makeView()
            navigator.show("main")
            waitForRendering(view)
            // The grab lives only as long as its callback: read it there.
            let grab = null
            verify(view.grabToImage(function(result) {
                grab = {
                    size: fixture.imageSize(result),
                    topLeft: fixture.pixel(result, 1, 1),
                    bottomRight: fixture.pixel(result, 346, 450),
                    card: fixture.pixel(result, 60, 80)
                }
            }))
            tryVerify(function() { return grab !== null })
            compare(grab.size, Qt.size(348, 452))
            compare(grab.topLeft.a, 0)
            compare(grab.bottomRight.a, 0)
            const card = grab.card
            fuzzyCompare(card.a, 0.92, 0.01)
            fuzzyCompare(card.r, 0.949, 0.01)
            fuzzyCompare(card.b, 0.961, 0.01)
            verify(card.b > card.r, "the card's grey is a touch blue")
        }
    }
}
