import QtQuick
import Varnel.Core

// The colours of the screens in the light or the dark theme: the roles of
// the scheme generated from the theme's seed (on-colours included), and the
// few fixed colours the screens name.
QtObject {
    property bool dark: false
    readonly property ThemePalette scheme: dark ? App.darkPalette : App.lightPalette

    readonly property color background: scheme.pageBackground
    readonly property color surface: scheme.surface
    readonly property color card: scheme.surfaceContainerLow
    readonly property color field: scheme.surfaceContainerHighest
    readonly property color onSurface: scheme.onSurface
    readonly property color muted: scheme.onSurfaceVariant
    readonly property color outline: scheme.outlineVariant
    readonly property color primary: scheme.primary
    readonly property color onPrimary: scheme.onPrimary
    readonly property color primaryContainer: scheme.primaryContainer
    readonly property color onPrimaryContainer: scheme.onPrimaryContainer
    readonly property color secondary: scheme.secondary
    readonly property color secondaryContainer: scheme.secondaryContainer
    readonly property color onSecondaryContainer: scheme.onSecondaryContainer
    readonly property color tertiary: scheme.tertiary
    readonly property color tertiaryContainer: scheme.tertiaryContainer
    readonly property color onTertiaryContainer: scheme.onTertiaryContainer
    readonly property color error: scheme.error
    readonly property color onError: scheme.onError
    readonly property color errorContainer: scheme.errorContainer
    readonly property color onErrorContainer: scheme.onErrorContainer
    readonly property color inverseSurface: scheme.inverseSurface
    readonly property color inverseOnSurface: scheme.inverseOnSurface
    readonly property color inversePrimary: scheme.inversePrimary
    readonly property color scrim: scheme.scrim
    // The connected state's green; the history's check mark is darker on a
    // light page, where 0xFF66BB6A would not stand out from the background.
    readonly property color green: dark ? "#66BB6A" : "#388E3C"
    readonly property color checkGreen: dark ? "#66BB6A" : "#2E7D32"
    // The dark yellow of a connect in progress.
    readonly property color amber: dark ? "#FFCA28" : "#8A6A00"
    readonly property color redAccent: "#FF5252"
}
