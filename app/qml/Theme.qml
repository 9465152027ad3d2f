pragma Singleton
import QtQuick

// The colour assets and the panel's material.
QtObject {
    readonly property var colors: ({ "BrandColor": "#2f6bff" })
    function color(name) { return colors[name] }
    readonly property color brandColor: colors["BrandColor"]
    // The card's material: a light, slightly see-through fill.
    readonly property color material: Qt.rgba(0.949, 0.949, 0.961, 0.92)
    readonly property color secondary: "#6e6e73"
    readonly property color text: "#1d1d1f"
    // The system's control background and separator colours.
    readonly property color controlBackground: "#ffffff"
    readonly property color separator: Qt.rgba(0, 0, 0, 0.1)
    readonly property color systemBlue: "#007aff"
}
