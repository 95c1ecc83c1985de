import QtQuick

// The colours of the screens in the light and the dark theme.
QtObject {
    property bool dark: false

    readonly property color background: dark ? "#0B1A2A" : "#F5FAFC"
    readonly property color card: dark ? "#15273A" : "#FFFFFF"
    readonly property color field: dark ? "#1E3247" : "#E3EEF2"
    readonly property color onSurface: dark ? "#E0E8EC" : "#171C1F"
    readonly property color muted: dark ? "#A8B8C1" : "#40484C"
    readonly property color outline: dark ? "#3C4C58" : "#C0C8CC"
    readonly property color primary: dark ? "#5BC2E7" : "#00687D"
    readonly property color onPrimary: dark ? "#003544" : "#FFFFFF"
    readonly property color secondary: dark ? "#B2CAD4" : "#4B6269"
    readonly property color tertiary: dark ? "#C3C3EB" : "#585C7E"
    readonly property color error: dark ? "#FFB4AB" : "#BA1A1A"
    readonly property color onError: dark ? "#690005" : "#FFFFFF"
    readonly property color errorContainer: dark ? "#93000A" : "#FFDAD6"
    readonly property color onErrorContainer: dark ? "#FFDAD6" : "#410002"
    readonly property color tertiaryContainer: dark ? "#424465" : "#DFE0FF"
    readonly property color onTertiaryContainer: dark ? "#DFE0FF" : "#151937"
    readonly property color green: dark ? "#66BB6A" : "#388E3C"
    readonly property color amber: dark ? "#FFCA28" : "#A67C00"
    readonly property color redAccent: "#FF5252"
}
