pragma Singleton
import QtQuick
import Varnel.Core

// The look in force: the palette of the theme mode (before the main frame,
// of the system's setting), the brand palette of the pages before the home
// frame, and the shared sizes.
QtObject {
    readonly property var provider: App.theme
    readonly property bool dark: provider ? provider.dark : App.systemDark
    readonly property ThemePalette colors: provider ? provider.colors
                                                    : (App.systemDark ? App.darkPalette : App.lightPalette)
    // The dark scheme of the seed 0xFF5BC2E7, which GradientScaffold pages
    // use whatever the mode.
    readonly property ThemePalette brand: App.darkPalette
    readonly property color brandBackground: "#0B1A2A"
    // The families of every text, named so that no generic family picks
    // another installed font (the application's font has the first one).
    readonly property string textFamily: App.textFamily
    readonly property string monoFamily: App.monoFamily

    readonly property int cardRadius: 16
    readonly property int fieldRadius: 12
    readonly property int buttonRadius: 12
    readonly property int buttonMinWidth: 140
    readonly property int buttonMinHeight: 48
    readonly property int wideLayoutWidth: 720
    readonly property int themeAnimationMs: 200

    // `colour` blended `amount` (0 to 1) towards `towards`.
    function blend(colour, towards, amount) {
        return Qt.rgba(colour.r + (towards.r - colour.r) * amount,
                       colour.g + (towards.g - colour.g) * amount,
                       colour.b + (towards.b - colour.b) * amount, 1)
    }
    function withAlpha(colour, alpha) {
        return Qt.rgba(colour.r, colour.g, colour.b, alpha)
    }
    // The relative luminance of an opaque colour, and the contrast ratio of
    // two (1 to 21).
    function luminance(colour) {
        function channel(v) { return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
        return 0.2126 * channel(colour.r) + 0.7152 * channel(colour.g) + 0.0722 * channel(colour.b)
    }
    function contrast(a, b) {
        const la = luminance(a), lb = luminance(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }
    // The ink for a fill that is no scheme role (an onboarding accent): the
    // brand's dark background colour or white, whichever reads better.
    function inkOn(fill) {
        const darkInk = Qt.color(brandBackground)
        return contrast(fill, darkInk) >= contrast(fill, Qt.color("white")) ? darkInk : Qt.color("white")
    }
}
