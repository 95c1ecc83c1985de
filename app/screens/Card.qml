import QtQuick

// A rounded card of the screens: a lightly tinted fill with a thin border.
Rectangle {
    id: card
    property ScreenColors pal
    property real padding: 16
    default property alias content: inner.data
    property color tint: pal ? pal.card : "white"
    property real fillOpacity: 0.85

    implicitHeight: inner.childrenRect.height + 2 * padding
    radius: 16
    color: Qt.rgba(tint.r, tint.g, tint.b, fillOpacity)
    border.width: 1
    border.color: pal ? pal.outline : "#c0c8cc"

    Item {
        id: inner
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        height: childrenRect.height
    }
}
