import QtQuick

// A translucent card: a box of the tint colour at the fill opacity with a
// one-pixel border in the outline-variant colour, corners of radius 16,
// the margin outside (the bottom one may differ) and the padding inside.
Item {
    id: card
    default property alias content: inner.data
    property real padding: 0
    property real margin: 0
    property real bottomMargin: margin
    property real radius: Theme.cardRadius
    // The strength of the blur of what lies behind the card (kept for the
    // callers; this build draws the card without it).
    property real blur: 14
    property real fillOpacity: 0.06
    property color tint: Theme.colors.surface
    property real borderOpacity: 0.1
    property color borderColor: Theme.colors.outlineVariant

    implicitWidth: inner.childrenRect.width + 2 * (padding + margin)
    implicitHeight: inner.childrenRect.height + 2 * padding + margin + bottomMargin

    Rectangle {
        id: box
        anchors.fill: parent
        anchors.margins: card.margin
        anchors.bottomMargin: card.bottomMargin
        radius: card.radius
        color: Theme.withAlpha(card.tint, card.fillOpacity)
        border.width: 1
        border.color: Theme.withAlpha(card.borderColor, card.borderOpacity)
        clip: true

        Item {
            id: inner
            anchors.fill: parent
            anchors.margins: card.padding
        }
    }
}
