import QtQuick

// The background of the main tab pages and of the history and routing
// screens: a diagonal gradient from the surface colour through the surface
// blended 8 % towards primary to the surface blended 5 % towards tertiary.
Rectangle {
    id: scaffold
    default property alias content: inner.data

    color: Theme.colors.surface

    DiagonalGradient {
        anchors.fill: parent
        stops: [Theme.colors.surface,
                Theme.blend(Theme.colors.surface, Theme.colors.primary, 0.08),
                Theme.blend(Theme.colors.surface, Theme.colors.tertiary, 0.05)]
    }

    Item {
        id: inner
        anchors.fill: parent
    }
}
