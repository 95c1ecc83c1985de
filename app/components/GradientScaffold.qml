import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The page of the screens before the home frame (start-up, onboarding,
// login, sign-up): always the dark brand scheme, whatever the theme mode,
// over 0xFF0B1A2A covered by a diagonal gradient of the two gradient
// colours. The content goes inside; it takes its colours from
// `Theme.brand` (the controls in it follow by themselves).
Rectangle {
    id: scaffold
    default property alias content: inner.data
    property color gradientStart: "#1B4965"
    property color gradientEnd: "#0B1A2A"
    readonly property var colors: Theme.brand

    color: Theme.brandBackground
    Material.theme: Material.Dark
    Material.accent: Theme.brand.primary
    Material.primary: Theme.brand.primary
    Material.foreground: Theme.brand.onSurface
    Material.background: Theme.brandBackground

    DiagonalGradient {
        anchors.fill: parent
        stops: [scaffold.gradientStart, scaffold.gradientEnd]
    }

    Item {
        id: inner
        anchors.fill: parent
    }
}
