import QtQuick

// The background of the main tab pages and of the history and routing
// screens: a diagonal gradient from the surface colour through the surface
// blended 8 % towards primary to the surface blended 5 % towards tertiary.
Rectangle {
    id: scaffold
    default property alias content: inner.data
    // The palette the gradient is made of; the theme's by default.
    property var colors: Theme.colors

    color: colors.surface

    DiagonalGradient {
        anchors.fill: parent
        stops: [scaffold.colors.surface,
                Theme.blend(scaffold.colors.surface, scaffold.colors.primary, 0.08),
                Theme.blend(scaffold.colors.surface, scaffold.colors.tertiary, 0.05)]
    }

    Item {
        id: inner
        anchors.fill: parent
    }
}
